// The `start` subcommand: loads the configuration and runs the gateway's threads for ever.
#pragma once

#include "threadproxy/thread_proxy.h"
#include "utils/json.h"

#include <string>

// The configuration path that `start` was given (and read); "global_conf.json" before it ran.
// Set once, before any thread is made. The web console edits this file.
const std::string& startConfPath();

// Never returns; fails with ValueError "cannot read global_conf.json" or "invalid JSON format".
[[noreturn]] void start(const std::string& confPath);

// The handler of the main thread's action "conf": every answer is a copy of `conf`.
tavrin::threadproxy::ThreadActionHandler mainConfHandler(tavrin::utils::Json conf);
