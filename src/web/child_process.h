// Shell commands run as child processes of the web thread without blocking it: the command is
// started with posix_spawn ("/bin/sh -c <command>", in a process group of its own, no inherited
// descriptors beyond the standard three) and its end is awaited on the event loop, so requests and
// the packet feed are served meanwhile. Its standard error is kept (up to a bound) to tell why it
// failed; its standard output goes to the process's own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace tavrin::web {

// A command still running after this long is killed (its whole process group, SIGKILL).
constexpr std::chrono::seconds kCommandTimeLimit{30};
// Environment variable that replaces kCommandTimeLimit for the console's commands (a whole number
// of milliseconds above 0), read once. For tests; another value is ignored with one log line.
inline constexpr const char* kCommandTimeLimitVariable = "TAVRIN_COMMAND_TIME_LIMIT_MS";
// Commands running at once; one more is refused at once (as if the shell could not start).
constexpr std::size_t kMaxRunningCommands = 4;
// Bytes of a command's standard error that are kept; the rest is read and dropped, so that a
// chatty command never waits for us.
constexpr std::size_t kCommandErrorTextLimit = 1024;

struct CommandResult {
    // The raw wait status, as `system()` gives it: -1 when the shell could not be started (or too
    // many commands are running), otherwise what waitpid reports (a command killed at the time
    // limit ended by SIGKILL).
    int status = -1;
    // The first kCommandErrorTextLimit bytes the command wrote to its standard error, as written.
    std::string errorText;
    // How many more bytes it wrote there (read and dropped).
    std::size_t errorBytesDropped = 0;
};

// Runs the command and completes with its status and standard error. Each refusal and each kill is
// logged.
boost::asio::awaitable<CommandResult> runShellCommand(std::string command,
                                                      std::chrono::milliseconds timeLimit = kCommandTimeLimit);

// A command's standard error as one line for a message: lines trimmed and joined with "; ", empty
// lines left out, other control characters shown as spaces, and " [N more bytes not shown]" after a
// text that was cut. Empty when the command wrote nothing but white space.
std::string errorTextLine(const CommandResult& result);

}  // namespace tavrin::web
