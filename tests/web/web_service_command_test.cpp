// Service-manager commands: the command lines, the status of a command, and the child processes
// that run them on the event loop without holding it up, killed at the time limit.
#include "web/service_control.h"
#include "web/child_process.h"

#include "support/wait.h"
#include "support/stdout_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin::utils;
using namespace tavrin::web;

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the coroutine on a fresh io_context until the loop has no work left, then hands back its
// value. A use_future future rethrows whatever the coroutine threw, which is how EXPECT_THROW and
// the catch blocks below see ValueError and ExecError.
template <class T>
T runLoop(asio::awaitable<T> work) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return future.get();
}

// Records the commands and answers each with a chosen raw status.
struct RecordingRunner {
    // Every command line handed to the runner, in the order the calls made them.
    std::vector<std::string> commands;
    // The raw status each recorded command answers with, in wait() encoding: 5 << 8 is exit code
    // 5, and -1 is a shell that could not start.
    int status = 0;
    // The runner that was installed before this one, kept so that the destructor can put it back.
    api::CommandRunner previous;

    RecordingRunner() {
        // setCommandRunner returns the runner it replaces. The lambda captures this, so the object
        // must stay where it is for as long as it is installed.
        previous = api::setCommandRunner([this](const std::string& c) -> asio::awaitable<CommandResult> {
            commands.push_back(c);
            co_return CommandResult{.status = status};
        });
    }
    // Restoring the previous runner keeps the recording one from answering commands in later
    // tests.
    ~RecordingRunner() { api::setCommandRunner(previous); }
};

// Issues the four verbs in sequence, then a unit whose name has '@', '-' and '.', to show that
// such names pass the check.
asio::awaitable<void> allServiceCommands() {
    co_await api::start("ssh");
    co_await api::enable("ssh");
    co_await api::stop("ssh");
    co_await api::disable("ssh");
    co_await api::start("serial-getty@ttyS0.service");
}

TEST(ServiceControl, CommandLines) {
    RecordingRunner runner;
    runLoop(allServiceCommands());
    EXPECT_EQ(runner.commands, (std::vector<std::string>{"systemctl start ssh", "systemctl enable ssh",
                                                        "systemctl stop ssh", "systemctl disable ssh",
                                                        "systemctl start serial-getty@ttyS0.service"}));
}

// Each name is empty or holds shell metacharacters, a space, a leading dash, a newline, quotes or
// a glob. Both start and disable must refuse each one.
TEST(ServiceControl, UnitNamesThatTheShellWouldActOnAreRefused) {
    RecordingRunner runner;
    for (const char* unit : {"", "ssh; reboot", "ssh && id", "$(id)", "`id`", "ssh id", "-H host", "ssh\n",
                             "a|b", "a>b", "'ssh'", "ssh*"}) {
        EXPECT_THROW(runLoop(api::start(unit)), ValueError) << unit;
        EXPECT_THROW(runLoop(api::disable(unit)), ValueError) << unit;
    }
    // An empty record shows that the unit name is checked before anything reaches the runner.
    EXPECT_TRUE(runner.commands.empty());
}

TEST(ServiceControl, StatusAndStandardErrorOfARealCommand) {
    struct Case {
        const char* command;
        std::int64_t status;  // 0: no error
        const char* output;   // what it said on its standard error, as one line
    };
    // A signal shows as 128 plus its number: TERM (15) gives 143 and KILL (9) gives 137. In the
    // last case the lines are trimmed and the blank one dropped, so "first\n\n  second  \n"
    // becomes "first; second".
    const Case cases[] = {
        {"exit 0", 0, ""},
        {"echo fine >&2", 0, ""},
        {"exit 3", 3, ""},
        {"kill -TERM $$", 143, ""},
        {"kill -KILL $$", 137, ""},
        {"echo 'Failed to stop ssh.service: Unit ssh.service not loaded.' >&2; exit 5", 5,
         "Failed to stop ssh.service: Unit ssh.service not loaded."},
        // Its standard output is not the reason.
        {"echo stopping; printf 'first\\n\\n  second  \\n' >&2; exit 1", 1, "first; second"},
    };
    for (const auto& c : cases) {
        try {
            // A zero status returns normally, so this line fails any case that expected a non-zero
            // status but got no exception.
            runLoop(api::run(c.command));
            EXPECT_EQ(c.status, 0) << c.command;
        } catch (const ExecError& e) {
            EXPECT_EQ(e.status, c.status) << c.command;
            EXPECT_STREQ(e.what(), "Non-zero exit code");
            EXPECT_EQ(e.command, c.command);
            EXPECT_EQ(e.output, c.output) << c.command;
            EXPECT_STREQ(e.kind(), "ExecError");
            // what() gives the same fixed text through a base-class reference; the status, command
            // and reason live in the fields.
            const TavrinError& base = e;
            EXPECT_STREQ(base.what(), "Non-zero exit code");
        }
    }
}

// With -1 the error keeps -1 unchanged. With a raw status of 5 << 8 = 1280 it is decoded to exit
// code 5.
TEST(ServiceControl, ShellThatCannotStartAndFailingServiceCommand) {
    RecordingRunner runner;
    runner.status = -1;
    try {
        runLoop(api::stop("ssh"));
        // Reached only when stop returned without throwing.
        ADD_FAILURE() << "no error";
    } catch (const ExecError& e) {
        EXPECT_EQ(e.status, -1);
        EXPECT_EQ(e.command, "systemctl stop ssh");
    }
    runner.status = 5 << 8;  // exit status 5
    try {
        runLoop(api::enable("ssh"));
        ADD_FAILURE() << "no error";
    } catch (const ExecError& e) {
        EXPECT_EQ(e.status, 5);
    }
}

// A timer ticks on the same loop while a command sleeps: the loop is not held up.
asio::awaitable<std::pair<int, int>> ticksDuring(std::string command) {
    // The counter, the flag and the timer are shared pointers so that a pending timer handler
    // still has valid objects to touch.
    auto executor = co_await asio::this_coro::executor;
    auto ticks = std::make_shared<int>(0);
    auto done = std::make_shared<bool>(false);
    auto ticker = std::make_shared<asio::steady_timer>(executor);
    // Re-arms the timer every 20 ms. The handler returns before using tick once the wait is
    // cancelled or done is set, which ends the chain.
    std::function<void()> tick = [ticker, ticks, done, &tick] {
        ticker->expires_after(20ms);
        ticker->async_wait([ticks, done, &tick](boost::system::error_code ec) {
            if (ec || *done) return;
            ++*ticks;
            tick();
        });
    };
    tick();
    // This is the raw wait status from runShellCommand, not a decoded exit code.
    int status = (co_await runShellCommand(command)).status;
    *done = true;
    // The count is read before the timer is cancelled, so it holds only the ticks that ran while
    // the command was running.
    int seen = *ticks;
    ticker->cancel();
    co_return std::make_pair(status, seen);
}

// A one-second sleep leaves room for dozens of 20 ms ticks, but the test only requires at least
// one. WIFEXITED and WEXITSTATUS decode the raw status.
TEST(ChildProcess, RunsWithoutHoldingUpTheLoop) {
    auto [status, ticks] = runLoop(ticksDuring("sleep 1; exit 4"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    EXPECT_GT(ticks, 0);
}

// The shell puts a 30 s sleep in the background, writes its pid to a file and waits. At the 1 s
// limit the shell is killed with SIGKILL, and the background sleep must die with it.
TEST(ChildProcess, KilledWithItsGroupAtTheTimeLimit) {
    char dir[] = "/tmp/child-process-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string pidFile = std::string(dir) + "/pid";
    const std::string command = "sleep 30 & echo $! > " + pidFile + "; wait";
    // The kill notice goes to standard output, so it is captured there.
    testing::internal::CaptureStdout();
    int status = runLoop(runShellCommand(command, 1s)).status;
    std::string out = testsupport::capturedStdout();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(out, "command still running after 1 s, killed: " + command + "\n");
    // The shell's own child went with it (gone, or a zombie waiting for its new parent).
    int background = 0;
    // If the pid file was never written, background stays 0 and the next assertion stops the test.
    std::ifstream(pidFile) >> background;
    ASSERT_GT(background, 0);
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            // The third field of /proc/<pid>/stat is the state. If the file is missing or cannot
            // be read, the process is gone.
            std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
            std::string pid, name, state;
            return !(stat >> pid >> name >> state) || state == "Z";
        },
        5s, 20ms));
    std::remove(pidFile.c_str());
    ::rmdir(dir);
}

// Starts n commands at once on the same executor, then collects their statuses in start order.
asio::awaitable<std::vector<int>> manyAtOnce(int n, std::string command) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::future<CommandResult>> results;
    for (int i = 0; i < n; ++i) results.push_back(asio::co_spawn(executor, runShellCommand(command), asio::use_future));
    // The refusal comes at once; the others end with their command.
    asio::steady_timer wait(executor, 3s);
    std::vector<int> statuses;
    for (auto& r : results) {
        // wait_for(0s) only checks readiness and never blocks.
        while (r.wait_for(0s) != std::future_status::ready) {
            wait.expires_after(20ms);
            co_await wait.async_wait(asio::use_awaitable);
        }
        statuses.push_back(r.get().status);
    }
    co_return statuses;
}

// The first kMaxRunningCommands commands run to status 0. The extra one is refused at once with
// -1, and the notice names the four still running.
TEST(ChildProcess, OneMoreThanTheLimitIsRefused) {
    testing::internal::CaptureStdout();
    std::vector<int> statuses = runLoop(manyAtOnce(static_cast<int>(kMaxRunningCommands) + 1, "sleep 1"));
    std::string out = testsupport::capturedStdout();
    ASSERT_EQ(statuses.size(), kMaxRunningCommands + 1);
    for (std::size_t i = 0; i < kMaxRunningCommands; ++i) EXPECT_EQ(statuses[i], 0) << i;
    EXPECT_EQ(statuses.back(), -1);
    EXPECT_EQ(out, "command refused, 4 still running: sleep 1\n");
    // Once they ended, commands run again.
    EXPECT_EQ(runLoop(runShellCommand("exit 0")).status, 0);
}

// A command that writes far more to its standard error than is kept is never held up by it: the
// first bytes are kept, the rest counted.
TEST(ChildProcess, StandardErrorIsKeptUpToItsBound) {
    // Writes 300000 'x' bytes to standard error and exits with 2. The 20 s limit allows for the
    // whole stream to be read.
    CommandResult result = runLoop(runShellCommand("head -c 300000 /dev/zero | tr '\\0' x >&2; exit 2", 20s));
    ASSERT_TRUE(WIFEXITED(result.status));
    EXPECT_EQ(WEXITSTATUS(result.status), 2);
    // Only the first kCommandErrorTextLimit bytes are kept; the rest show up in errorBytesDropped.
    EXPECT_EQ(result.errorText, std::string(kCommandErrorTextLimit, 'x'));
    EXPECT_EQ(result.errorBytesDropped, 300000 - kCommandErrorTextLimit);
    EXPECT_EQ(errorTextLine(result),
              std::string(kCommandErrorTextLimit, 'x') + " [" + std::to_string(300000 - kCommandErrorTextLimit) +
                  " more bytes not shown]");
}

TEST(ChildProcess, ErrorTextLine) {
    struct Case {
        std::string errorText;
        std::size_t dropped;
        std::string line;
    };
    const Case cases[] = {
        {"", 0, ""},
        {" \n\t\n", 0, ""},
        {"Unit ssh.service not loaded.\n", 0, "Unit ssh.service not loaded."},
        {"a\r\n\nb\tc\x1b[0m\n", 0, "a; b c [0m"},
        // Bytes that are no UTF-8 (a stray byte, a sequence cut at the bound) cannot break the reply.
        {"caf\xc3\xa9 \xff\xfe end \xe2\x82", 7, "caf\xc3\xa9 ?? end ?? [7 more bytes not shown]"},
        {"", 3, "[3 more bytes not shown]"},
    };
    for (const Case& c : cases) {
        // A status of 256 is a raw wait status for exit code 1.
        EXPECT_EQ(errorTextLine(CommandResult{.status = 256, .errorText = c.errorText, .errorBytesDropped = c.dropped}),
                  c.line)
            << c.errorText;
    }
}

TEST(ChildProcess, InheritsNoDescriptorOfOurs) {
    // The pipe is opened here so that both of its descriptors are open while the child starts.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec, as Asio's sockets are
    char dir[] = "/tmp/child-process-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string listing = std::string(dir) + "/fds";
    // $$ is the shell's own pid, so the listing holds the descriptors the child actually has.
    EXPECT_EQ(runLoop(runShellCommand("ls /proc/$$/fd > " + listing)).status, 0);
    std::ifstream in(listing);
    std::vector<int> open;
    for (int fd; in >> fd;) open.push_back(fd);
    // A non-empty listing shows that the command really ran and wrote its output.
    EXPECT_FALSE(open.empty());
    for (int fd : open) {
        EXPECT_NE(fd, fds[0]);
        EXPECT_NE(fd, fds[1]);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    std::remove(listing.c_str());
    ::rmdir(dir);
}

}  // namespace
