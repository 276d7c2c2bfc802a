// A stand-in for the kernel's GPIO folder in tests of the concentrator's reset line.
#pragma once

#include "support/process.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// A stand-in for the kernel's GPIO folder: "export", "unexport" and "gpio<pin>/{direction,value}"
// are named pipes, held open for reading, so that everything written into each one is kept in
// order; an inotify watch records the order in which the files were closed after writing.
class FakeGpioDir {
public:
    explicit FakeGpioDir(int64_t pin, bool withPinDir = true) : pinDir_(dir + "/gpio" + std::to_string(pin)) {
        watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        addPipe(dir + "/export");
        addPipe(dir + "/unexport");
        ::inotify_add_watch(watch_, dir.c_str(), IN_CLOSE_WRITE);
        if (withPinDir) {
            std::filesystem::create_directory(pinDir_);
            addPipe(pinDir_ + "/direction");
            addPipe(pinDir_ + "/value");
            ::inotify_add_watch(watch_, pinDir_.c_str(), IN_CLOSE_WRITE);
        }
    }
    ~FakeGpioDir() {
        for (auto& [path, fd] : pipes_) ::close(fd);
        ::close(watch_);
        testsupport::removeTree(dir);
    }
    FakeGpioDir(const FakeGpioDir&) = delete;
    FakeGpioDir& operator=(const FakeGpioDir&) = delete;

    // Replaces a pipe by another kind of file (a directory, a link to /dev/full, ...).
    void replace(const std::string& relative, const std::function<void(const std::string&)>& make) {
        std::string path = dir + "/" + relative;
        ::close(pipes_.at(path));
        pipes_.erase(path);
        std::filesystem::remove(path);
        make(path);
    }

    // Everything written into the pipe so far.
    std::string written(const std::string& relative) {
        int fd = pipes_.at(dir + "/" + relative);
        std::string& text = seen_[relative];
        char buf[256];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        return text;
    }

    // The files closed after writing, in order, as paths relative to the folder.
    std::vector<std::string> closedAfterWriting() {
        std::vector<std::string> names;
        alignas(inotify_event) char buf[8192];
        for (ssize_t n; (n = ::read(watch_, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                std::string name = ev->len > 0 ? ev->name : "";
                names.push_back(ev->wd == 1 ? name : std::filesystem::path(pinDir_).filename().string() + "/" + name);
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return names;
    }

    const std::string dir = testsupport::makeTempDir();

private:
    void addPipe(const std::string& path) {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        pipes_[path] = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    std::string pinDir_;
    int watch_ = -1;
    std::map<std::string, int> pipes_;
    std::map<std::string, std::string> seen_;
};

}  // namespace testsupport
