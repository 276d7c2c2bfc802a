/*
 * Runs the service manager's commands through a replaceable runner. start, enable, stop and
 * disable check the unit name, build a "systemctl" line and pass it to run. run takes the current
 * runner, awaits its result and turns the raw wait status into a plain number, raising ExecError
 * unless that number is 0. The runner lives in one function-local static that setCommandRunner
 * swaps.
 */
#include "web/service_control.h"

#include "utils/env_limit.h"
#include "utils/errors.h"

#include <sys/wait.h>

#include <chrono>

using tavrin::utils::ValueError;
using tavrin::utils::limitFromEnvironment;

namespace tavrin::web {

namespace api {

namespace {

boost::asio::awaitable<CommandResult> childRunner(const std::string& command) {
    // Read once, at the first command run by the default runner; later changes to the environment
    // variable have no effect.
    static const std::chrono::milliseconds limit =
        limitFromEnvironment(kCommandTimeLimitVariable, kCommandTimeLimit, "service commands");
    return runShellCommand(command, limit);
}

CommandRunner& currentRunner() {
    // A function-local static, so it is initialized on first use rather than at program start.
    static CommandRunner runner = childRunner;
    return runner;
}

// A unit name as the service manager writes them; nothing a shell would act on.
void checkUnitName(const std::string& unit) {
    // The first character may not be "-", so the name cannot be taken as an option. The loop keeps
    // checking after a failure, and the result only turns false.
    bool ok = !unit.empty() && unit.front() != '-';
    for (char c : unit) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                     c == '_' || c == '.' || c == '@' || c == '-' || c == '\\';
        ok = ok && plain;
    }
    if (!ok) throw ValueError("invalid unit name: " + unit);
}

boost::asio::awaitable<void> serviceCommand(const char* verb, std::string unit) {
    checkUnitName(unit);
    co_await run(std::string("systemctl ") + verb + " " + unit);
}

}  // namespace

CommandRunner setCommandRunner(CommandRunner runner) {
    CommandRunner previous = std::move(currentRunner());
    // An empty runner puts the default child-process runner back, so run never calls an empty
    // function.
    currentRunner() = runner ? std::move(runner) : CommandRunner(childRunner);
    return previous;
}

boost::asio::awaitable<void> run(std::string command) {
    // The runner is kept here while its command runs, even if another one is set meanwhile.
    CommandRunner runner = currentRunner();
    CommandResult result = co_await runner(command);
    const int raw = result.status;
    std::int64_t status;
    // Examples: a child killed by signal 9 gives 128 + 9 = 137, exit(3) gives 3, and -1 from the
    // runner stays -1. A status that is neither an exit nor a signal also counts as -1.
    if (raw == -1)
        status = -1;
    else if (WIFSIGNALED(raw))
        status = 128 + WTERMSIG(raw);
    else if (WIFEXITED(raw))
        status = WEXITSTATUS(raw);
    else
        status = -1;
    if (status != 0) throw ExecError(command, status, errorTextLine(result));
}

boost::asio::awaitable<void> start(std::string unit) { return serviceCommand("start", std::move(unit)); }
boost::asio::awaitable<void> enable(std::string unit) { return serviceCommand("enable", std::move(unit)); }
boost::asio::awaitable<void> stop(std::string unit) { return serviceCommand("stop", std::move(unit)); }
boost::asio::awaitable<void> disable(std::string unit) { return serviceCommand("disable", std::move(unit)); }

}  // namespace api

}  // namespace tavrin::web
