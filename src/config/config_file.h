// The configuration file as start-up reads it: the whole document, parsed, with errors that name
// the place of the fault.
#pragma once

#include "utils/json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::config {

// The JSON document of the file at `path` (comments allowed). Fails with ValueError "cannot read
// <path>: <the system's reason>" or, for text that is not JSON, "invalid JSON format at
// <path>:<line>:<column>: <the reader's reason>".
utils::Json readConfigFile(const std::string& path);

// Line and column (both from 1, the column in bytes) of the `byte`-th byte of `text` (from 1, as
// the JSON reader counts; one past the end stands just behind the last byte).
struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};
TextPosition textPosition(std::string_view text, std::size_t byte);

}  // namespace tavrin::config
