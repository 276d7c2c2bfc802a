// Standard output (or error) of the test process redirected into a file while the capture lives:
// the production line writer is what gets checked, and every log line of every thread lands there
// whole. What the capture reads includes every line logged before the read. A capture that ends while the test has failed shows what it caught.
#pragma once

#include "support/process.h"
#include "utils/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

class OutputCapture {
public:
    // `fd`: STDOUT_FILENO or STDERR_FILENO. `path`: the file that takes the output (kept); empty:
    // a temporary file, removed with the capture.
    explicit OutputCapture(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {
        flush();
        int file = -1;
        if (path_.empty()) {
            std::string name = "/tmp/tavrin-capture-XXXXXX";
            file = ::mkstemp(name.data());
            path_ = name;
            removeAtEnd_ = true;
        } else {
            file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        }
        if (file < 0) throw std::runtime_error("cannot open " + path_);
        saved_ = ::dup(fd_);
        ::dup2(file, fd_);
        ::close(file);
    }
    ~OutputCapture() {
        restore();
        if (removeAtEnd_) ::unlink(path_.c_str());
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // What was written so far; the capture goes on.
    std::string text() const {
        if (saved_ >= 0) flush();
        return readFile(path_);
    }
    // The lines written so far (without newlines); the capture goes on.
    std::vector<std::string> peek() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Ends the capture and returns every line written during it.
    std::vector<std::string> lines() {
        restore();
        return peek();
    }
    // Ends the capture and returns everything written during it.
    std::string finish() {
        restore();
        return text();
    }
    // Ends the capture (again: nothing happens).
    void restore() {
        if (saved_ < 0) return;
        flush();
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
        if (::testing::Test::HasFailure()) {
            const std::string caught = readFile(path_);
            std::fprintf(stderr, "--- captured %s ---\n%s---\n", fd_ == STDERR_FILENO ? "standard error" : "standard output",
                         caught.c_str());
        }
    }

private:
    // The lines logged so far reach the output first (they are written by a thread of their own).
    void flush() const {
        tavrin::utils::flushLogOutput();
        std::fflush(fd_ == STDERR_FILENO ? stderr : stdout);
    }

    int fd_;
    std::string path_;
    bool removeAtEnd_ = false;
    int saved_ = -1;
};

struct StdoutCapture : OutputCapture {
    explicit StdoutCapture(std::string path = {}) : OutputCapture(STDOUT_FILENO, std::move(path)) {}
};

struct StderrCapture : OutputCapture {
    StderrCapture() : OutputCapture(STDERR_FILENO) {}
};

// What GoogleTest's capture of standard output (or error) caught, the lines logged before the call
// included: they are written by a thread of their own, which the capture waits for first.
inline std::string capturedStdout() {
    tavrin::utils::flushLogOutput();
    return testing::internal::GetCapturedStdout();
}
inline std::string capturedStderr() {
    tavrin::utils::flushLogOutput();
    return testing::internal::GetCapturedStderr();
}

}  // namespace testsupport
