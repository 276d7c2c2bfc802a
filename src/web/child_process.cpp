#include "web/child_process.h"

#include "utils/asio.h"
#include "utils/log.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

using tavrin::utils::writeLogLine;

extern char** environ;

namespace tavrin::web {

namespace {

// How often a running child is looked at (waitpid without waiting; no SIGCHLD handler, which would
// concern the whole process).
constexpr std::chrono::milliseconds kExitPollInterval{20};

std::size_t& runningCommands() {
    static thread_local std::size_t running = 0;
    return running;
}

struct Running {
    Running() { ++runningCommands(); }
    ~Running() { --runningCommands(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

// The child, in a group of its own, with default signal handling and nothing of ours open.
pid_t spawnShell(const std::string& command) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string shell = "sh", flag = "-c", text = command;
    char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// The exit status once the child has ended, or -1 while it runs.
int reaped(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) return status;
    if (r < 0) return 0x7f00;  // not our child any more: report a failure (exit status 127)
    return -1;
}

}  // namespace

asio::awaitable<int> runShellCommand(std::string command, std::chrono::milliseconds timeLimit) {
    if (runningCommands() >= kMaxRunningCommands) {
        writeLogLine("command refused, " + std::to_string(kMaxRunningCommands) + " still running: " + command);
        co_return -1;
    }
    Running counted;
    pid_t pid = spawnShell(command);
    if (pid < 0) co_return -1;

    auto executor = co_await asio::this_coro::executor;
    // Kills the group at the time limit; shared with the timer's handler, which may outlive us.
    auto killed = std::make_shared<bool>(false);
    asio::steady_timer limit(executor, timeLimit);
    limit.async_wait([pid, killed, command, timeLimit](boost::system::error_code ec) {
        if (ec) return;
        *killed = true;
        ::kill(-pid, SIGKILL);
        writeLogLine("command still running after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeLimit).count()) +
                     " s, killed: " + command);
    });

    int status = -1;
    asio::steady_timer poll(executor);
    while ((status = reaped(pid)) < 0) {
        poll.expires_after(kExitPollInterval);
        boost::system::error_code ec;
        co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    limit.cancel();
    co_return status;
}

}  // namespace tavrin::web
