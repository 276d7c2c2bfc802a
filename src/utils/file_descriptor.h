// The system's file calls as the gateway makes them: a descriptor closed on every path, and the
// exception of a call that failed.
#pragma once

namespace tavrin::utils {

// Raises std::system_error with the system's error `error` (errno after the failed call).
[[noreturn]] void raiseSystemError(int error);

// An open descriptor (or -1), closed when the holder goes. To close it by hand and see the
// result, take `fd` and set it to -1 first.
struct FileDescriptor {
    int fd = -1;

    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
};

}  // namespace tavrin::utils
