// The `start` subcommand: loads the configuration and runs the gateway's threads for ever.
#pragma once

#include "threadproxy/thread_proxy.h"
#include "utils/json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin {

// Never returns. Fails with ValueError "cannot read <path>: <the system's reason>" or, for text
// that is not JSON, "invalid JSON format at <path>:<line>:<column>: <the reader's reason>".
[[noreturn]] void start(const std::string& confPath);

// Line and column (both from 1, the column in bytes) of the `byte`-th byte of `text` (from 1, as
// the JSON reader counts; one past the end stands just behind the last byte).
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};
TextPosition textPosition(std::string_view text, std::size_t byte);

// The handler of the main thread's action "conf": every answer is a copy of `conf`.
threadproxy::ThreadActionHandler mainConfHandler(utils::Json conf);

}  // namespace tavrin
