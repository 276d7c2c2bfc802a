/*
 * Runs programs as child processes for tests. spawn builds the environment and arguments, then
 * forks; the child reads /dev/null and writes to pipes, or its stdout goes to a file.
 * RunningProcess reads both pipes without blocking in pump, reaps the child with a nonblocking
 * waitpid in running, and waits with deadlines by alternating the two. A child still unreaped when
 * the object is destroyed is killed with SIGKILL. runProcess runs a program to its end, and the
 * remaining functions are file, directory and environment helpers for tests.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

using namespace tavrin::utils;

// The parent's environment, read while building the child's.
extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

int spawn(const std::string& program, const ProcessOptions& options, int& outFd, int& errFd) {
    int outPipe[2];
    int errPipe[2];
    // O_CLOEXEC keeps these ends out of the executed program; the copies made by dup2 onto 1 and 2
    // lack the flag and so survive exec.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (!options.outputFile.empty()) {
        // The file takes the place of the pipe's writing end; the reading end then sees nothing.
        int file = ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file < 0) throw std::runtime_error("cannot open " + options.outputFile);
        ::close(outPipe[1]);
        outPipe[1] = file;
    }

    // Build the environment before forking.
    std::map<std::string, std::string> env;
    // Entries without '=' are dropped, and `options.env` overrides by name: a parent PATH=/bin
    // with option PATH=/x passes PATH=/x.
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // Pointers into `envStrings` and `argStrings`, built before the fork so the child only calls
    // dup2, chdir and execve.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A new session leaves the child without a controlling terminal.
        if (options.noTerminal) ::setsid();
        // A child that reads stdin gets end of file at once.
        int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // Exit 126 means the working directory could not be entered, and 127 means execve failed;
        // decodeStatus reports both as plain exit codes.
        if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd = outPipe[0];
    errFd = errPipe[0];
    ::fcntl(outFd, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd, F_SETFL, O_NONBLOCK);
    return pid;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // E.g. exit(3) gives 3, and death by signal 9 gives 137; a child that is stopped, not ended,
    // gives -1.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

RunningProcess::RunningProcess(const std::string& program, const ProcessOptions& options)
    : outputFile_(options.outputFile) {
    pid_ = spawn(program, options, outFd_, errFd_);
    // Output goes to the file, and out() reads it from there.
    if (!outputFile_.empty()) {
        ::close(outFd_);  // nothing comes through it
        outFd_ = -1;
    }
}

RunningProcess::~RunningProcess() {
    // Kills and waits for a child that is still running, so none outlives the object unreaped.
    if (!exited_) stop(SIGKILL);
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

void RunningProcess::pump(std::chrono::milliseconds wait) {
    // poll skips negative descriptors, so a pipe already closed as -1 is left out.
    pollfd fds[2] = {{outputHeld_ ? -1 : outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(wait.count()));
    // A timeout or a poll error; nothing is read.
    if (n <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP is included so the final end of file is read and the pipe closed.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        for (;;) {
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got == 0) {
                // The writing end is gone for good: a pipe that is never read again cannot make
                // the next poll return at once.
                ::close(fds[i].fd);
                (i == 0 ? outFd_ : errFd_) = -1;
            }
            if (got <= 0) break;
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
        }
    }
}

// Once the child is reaped, its status is kept and `exited_` prevents any further waitpid on that
// pid. One last pump keeps output written just before exit.
bool RunningProcess::running() {
    if (exited_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        status_ = decodeStatus(status);
        pump(std::chrono::milliseconds(0));
        return false;
    }
    return true;
}

bool RunningProcess::waitForText(const std::string& needle, std::chrono::milliseconds timeout, bool error) {
    const auto deadline = Clock::now() + timeout;
    auto holds = [&] { return (error ? err() : out()).find(needle) != std::string::npos; };
    for (;;) {
        // The text is checked before the exit test and once more after it, because it may arrive
        // with the child's last output.
        if (holds()) return true;
        if (!running()) return holds();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Wakes up as soon as the process writes (a file is read again every few milliseconds).
        pump(std::min(left, std::chrono::milliseconds(outputFile_.empty() || error ? 50 : 5)));
    }
}

// True once the child is reaped; false if it is still running at the deadline.
bool RunningProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Its pipes end when it does (unless a child of its own holds them): woken at once.
        pump(std::min(left, std::chrono::milliseconds(20)));
    }
    return true;
}

bool RunningProcess::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
    return waitForText(needle, timeout, false);
}

bool RunningProcess::waitForError(const std::string& needle, std::chrono::milliseconds timeout) {
    return waitForText(needle, timeout, true);
}

void RunningProcess::drain() { pump(std::chrono::milliseconds(0)); }

// With an output file, the whole file is read again on every call.
std::string RunningProcess::out() {
    pump(std::chrono::milliseconds(0));
    if (!outputFile_.empty()) return readFile(outputFile_);
    return out_;
}

bool RunningProcess::outputHas(const std::string& needle) {
    pump(std::chrono::milliseconds(0));
    if (!outputFile_.empty()) return readFile(outputFile_).find(needle) != std::string::npos;
    return out_.find(needle) != std::string::npos;
}

std::string RunningProcess::err() {
    pump(std::chrono::milliseconds(0));
    return err_;
}

int RunningProcess::stop(int signal, std::chrono::milliseconds timeout) {
    // An already reaped child is not signalled; its stored status is returned.
    if (exited_) return status_;
    ::kill(pid_, signal);
    auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            // After the grace period SIGKILL is sent, and another 5 s deadline begins; the loop
            // continues until the child is reaped.
            deadline = Clock::now() + std::chrono::seconds(5);
        }
        pump(std::chrono::milliseconds(5));
    }
    return status_;
}

ProcessResult runProcess(const std::string& program, const ProcessOptions& options, std::chrono::milliseconds timeout) {
    RunningProcess p(program, options);
    ProcessResult result;
    if (!p.waitExit(timeout)) {
        result.timedOut = true;
        p.stop(SIGKILL);
    }
    // By now the child has been reaped by waitExit or stop(SIGKILL), so this only reads the stored
    // status.
    result.exitStatus = p.stop();
    result.out = p.out();
    result.err = p.err();
    return result;
}

std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The `<=` lets the entry after the last colon be tried too: "/usr/bin:/bin" tries
    // "/usr/bin/node" and then "/bin/node". The result is "" when no candidate is executable.
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

std::string tavrinBinary() { return TAVRIN_BINARY; }

Json exampleConf() { return parseJson(readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json")); }

std::string asanOptionsWith(const std::string& extra) {
    const char* own = std::getenv("ASAN_OPTIONS");
    // Keeps the caller's own settings: own "a=1" and extra "b=2" give "a=1:b=2"; an unset or empty
    // ASAN_OPTIONS gives just "b=2".
    return own != nullptr && *own != '\0' ? std::string(own) + ":" + extra : extra;
}

std::string makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void removeTree(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports failures in `ec` instead of throwing, and `ec` is not
    // checked.
    std::filesystem::remove_all(path, ec);
}

void writeFile(const std::string& path, const std::string& content) {
    // Truncates any existing file and writes the bytes unchanged.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // Copies the whole stream buffer, so the file's bytes come back unchanged.
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace testsupport
