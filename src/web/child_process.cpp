#include "web/child_process.h"

#include "utils/asio.h"
#include "utils/file_descriptor.h"
#include "utils/log.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

using tavrin::utils::FileDescriptor;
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

// The child, in a group of its own, with default signal handling and nothing of ours open; its
// standard error goes into `errorWrite`.
pid_t spawnShell(const std::string& command, int errorWrite) {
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
    if (errorWrite >= 0) posix_spawn_file_actions_adddup2(&actions, errorWrite, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string shell = "sh", flag = "-c", text = command;
    char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Reads what the pipe holds now (it never waits): the first kCommandErrorTextLimit bytes are kept,
// the rest counted.
void drainErrors(int fd, CommandResult& result) {
    if (fd < 0) return;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nothing more now, the end, or an error: what was read stays
        std::size_t got = static_cast<std::size_t>(n);
        std::size_t room = kCommandErrorTextLimit - result.errorText.size();
        std::size_t kept = got < room ? got : room;
        result.errorText.append(chunk, kept);
        result.errorBytesDropped += got - kept;
    }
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

// The length of the well-formed UTF-8 sequence at the start of `text` (no overlong forms, no
// surrogates, at most U+10FFFF), or 0.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// The text with control characters as spaces and bytes that are no UTF-8 as '?': fit for a log
// line and for a JSON message.
std::string printableText(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        std::size_t length = utf8SequenceLength(text);
        if (length == 0) {
            out += '?';
            length = 1;
        } else if (length == 1) {
            const unsigned char c = static_cast<unsigned char>(text[0]);
            out += (c < 0x20 || c == 0x7f) ? ' ' : text[0];
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

}  // namespace

asio::awaitable<CommandResult> runShellCommand(std::string command, std::chrono::milliseconds timeLimit) {
    CommandResult result;
    if (runningCommands() >= kMaxRunningCommands) {
        writeLogLine("command refused, " + std::to_string(kMaxRunningCommands) + " still running: " + command);
        co_return result;
    }
    Running counted;
    // Without the pipe the command still runs; its standard error then goes to ours.
    FileDescriptor errors;  // the read end, closed with the run
    int ends[2];
    int errorWrite = -1;
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        // Only our end never waits: the command writes as to any pipe, waiting while it is full.
        errors.fd = ends[0];
        errorWrite = ends[1];
        ::fcntl(errors.fd, F_SETFL, ::fcntl(errors.fd, F_GETFL) | O_NONBLOCK);
    }
    pid_t pid = spawnShell(command, errorWrite);
    if (errorWrite >= 0) ::close(errorWrite);
    if (pid < 0) co_return result;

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
        drainErrors(errors.fd, result);
        poll.expires_after(kExitPollInterval);
        boost::system::error_code ec;
        co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    limit.cancel();
    // What the command wrote before it ended (a child it left behind may still hold the pipe: only
    // what is there now is taken).
    drainErrors(errors.fd, result);
    result.status = status;
    co_return result;
}

std::string errorTextLine(const CommandResult& result) {
    std::string line;
    std::string_view rest = result.errorText;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string cleaned = printableText(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t first = cleaned.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        cleaned = cleaned.substr(first, cleaned.find_last_not_of(' ') - first + 1);
        if (!line.empty()) line += "; ";
        line += cleaned;
    }
    if (result.errorBytesDropped > 0) {
        if (!line.empty()) line += ' ';
        line += "[" + std::to_string(result.errorBytesDropped) + " more bytes not shown]";
    }
    return line;
}

}  // namespace tavrin::web
