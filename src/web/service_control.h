// The service manager's commands of the web console ("systemctl start ssh", ...), each run as a
// child process that the web thread awaits without blocking (child_process.h).
#pragma once

#include "web/child_process.h"
#include "web/web_error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace tavrin::web {

// A command that did not succeed: "Non-zero exit code".
struct ExecError : TavrinError {
    ExecError(std::string command, std::int64_t status, std::string output = {})
        : TavrinError("Non-zero exit code"), command(std::move(command)), status(status), output(std::move(output)) {}
    const char* kind() const noexcept override { return "ExecError"; }

    std::string command;  // the command line as run
    std::int64_t status;  // -1: the shell did not start; 128 + n: ended by signal n; else the exit status
    std::string output;   // its standard error as one line (errorTextLine), "" when it wrote none
};

namespace api {

// Runs a shell command line; completes with the raw status of `system()` (a wait status, or -1)
// and what the command wrote to its standard error.
using CommandRunner = std::function<boost::asio::awaitable<CommandResult>(const std::string& command)>;
// The runner `run` uses (by default a child process awaited on the event loop, killed after
// kCommandTimeLimit, see child_process.h); returns the previous one. For tests.
CommandRunner setCommandRunner(CommandRunner runner);

// Runs the command as a child process and awaits its end without blocking the thread. Raises
// ExecError unless its status is 0 (a command killed at the time limit: status 137), with the
// command's standard error as its `output`.
boost::asio::awaitable<void> run(std::string command);

// "systemctl start|enable|stop|disable <unit>". The unit must be a plain unit name (letters,
// digits and ":_.@-\", not starting with "-"); anything else raises ValueError before the shell
// sees it, so no caller's text can change the command.
boost::asio::awaitable<void> start(std::string unit);
boost::asio::awaitable<void> enable(std::string unit);
boost::asio::awaitable<void> stop(std::string unit);
boost::asio::awaitable<void> disable(std::string unit);

}  // namespace api

}  // namespace tavrin::web
