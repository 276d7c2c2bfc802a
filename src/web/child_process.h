// Shell commands run as child processes of the web thread without blocking it: the command is
// started with posix_spawn ("/bin/sh -c <command>", in a process group of its own, no inherited
// descriptors beyond the standard three) and its end is awaited on the event loop, so requests and
// the packet feed are served meanwhile.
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

// Runs the command and completes with its raw wait status, as `system()` gives it: -1 when the
// shell could not be started (or too many commands are running), otherwise the status that
// waitpid reports (a command killed at the time limit ended by SIGKILL). Each refusal and each
// kill is logged.
boost::asio::awaitable<int> runShellCommand(std::string command,
                                            std::chrono::milliseconds timeLimit = kCommandTimeLimit);

}  // namespace tavrin::web
