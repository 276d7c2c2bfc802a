// The descriptor holder closes what it holds, once, and nothing it was told to let go.
#include "utils/file_descriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

using namespace tavrin::utils;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(FileDescriptor, ClosesWhatItHoldsWhenItGoes) {
    int held = -1;
    {
        FileDescriptor file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(file.fd, 0);
        held = file.fd;
        EXPECT_TRUE(isOpen(held));
    }
    EXPECT_FALSE(isOpen(held));

    // Taken over: closed by hand, and the holder leaves it alone.
    int taken = -1;
    {
        FileDescriptor file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        taken = file.fd;
        file.fd = -1;
    }
    EXPECT_TRUE(isOpen(taken));
    EXPECT_EQ(::close(taken), 0);

    // Nothing held (a failed open, or none yet): nothing to close.
    { FileDescriptor none; }
    { FileDescriptor failed(::open("/nonexistent/file", O_RDONLY | O_CLOEXEC)); }
}

TEST(FileDescriptor, ASystemErrorCarriesTheErrorNumber) {
    try {
        raiseSystemError(ENOENT);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
    }
}
