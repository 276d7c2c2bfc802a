/*
 * Reads a file's whole content into a string in 64 KiB chunks, raising a system error with errno
 * for a failed open, stat or read, and with EISDIR for a directory.
 */
#include "utils/read_file.h"

#include "utils/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::utils {

std::string readWholeFile(const std::string& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) raiseSystemError(errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) raiseSystemError(errno);
    // Opening a directory read-only succeeds, so it is refused here before any read.
    if (S_ISDIR(info.st_mode)) raiseSystemError(EISDIR);
    std::string content;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) raiseSystemError(errno);
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace tavrin::utils
