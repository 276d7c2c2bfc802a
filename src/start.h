// The `start` subcommand: loads the configuration and runs the gateway's threads for ever.
#pragma once

#include <string>

// Never returns; fails with ValueError "cannot read global_conf.json" or "invalid JSON format".
[[noreturn]] void start(const std::string& confPath);
