// The `start` subcommand: loads the configuration and runs the gateway's threads for ever.
#pragma once

#include "threadproxy/thread_proxy.h"
#include "utils/json.h"

#include <string>

namespace tavrin {

// Never returns. Fails with the errors of config::readConfigFile.
[[noreturn]] void start(const std::string& confPath);

// The handler of the main thread's action "conf": every answer is a copy of `conf`.
threadproxy::ThreadActionHandler mainConfHandler(utils::Json conf);

}  // namespace tavrin
