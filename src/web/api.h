// Work of the web console that reaches outside the process: reading and rewriting the
// configuration file (with a patch merged in) and running commands of the service manager.
#pragma once

#include "utils/errors.h"
#include "utils/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

struct Context;

// Base error of this module; never raised itself.
TAVRIN_ERROR_KIND(TavrinError, CatchableError);

// A command that did not succeed: "Non-zero exit code".
struct ExecError : TavrinError {
    ExecError(std::string command, std::int64_t status, std::string output = {})
        : TavrinError("Non-zero exit code"), command(std::move(command)), status(status), output(std::move(output)) {}
    const char* kind() const noexcept override { return "ExecError"; }

    std::string command;  // the command line as run
    std::int64_t status;  // -1: the shell did not start; 128 + n: ended by signal n; else the exit status
    std::string output;   // always empty: output is not captured
};

namespace api {

// The configuration file at ctx.configPath, parsed (comments allowed). A missing or unreadable
// file raises std::system_error with the system's text; text that is not JSON raises the parser's
// error.
boost::asio::awaitable<Json> getForwarderConfig(Context& ctx);

// Reads the file as getForwarderConfig does, merges the patch in and replaces the file with the
// merged document (two-space indentation, no final line break) and completes with it. The new text
// goes to a temporary file in the same folder with the old file's permission bits, which is then
// renamed over the old one: on any failure the old file stays as it was. Reading, merging and
// replacing happen without suspending, so two patches never interleave.
boost::asio::awaitable<Json> updateForwarderConfig(Context& ctx, std::optional<Json> patch);

// Runs a shell command line; completes with the raw status of `system()` (a wait status, or -1).
using CommandRunner = std::function<boost::asio::awaitable<int>(const std::string& command)>;
// The runner `run` uses (by default a child process awaited on the event loop, killed after
// kCommandTimeLimit, see child_process.h); returns the previous one. For tests.
CommandRunner setCommandRunner(CommandRunner runner);

// Runs the command as a child process and awaits its end without blocking the thread. Raises
// ExecError unless its status is 0 (a command killed at the time limit: status 137).
boost::asio::awaitable<void> run(std::string command);

// "systemctl start|enable|stop|disable <unit>". The unit must be a plain unit name (letters,
// digits and ":_.@-\", not starting with "-"); anything else raises ValueError before the shell
// sees it, so no caller's text can change the command.
boost::asio::awaitable<void> start(std::string unit);
boost::asio::awaitable<void> enable(std::string unit);
boost::asio::awaitable<void> stop(std::string unit);
boost::asio::awaitable<void> disable(std::string unit);

}  // namespace api
