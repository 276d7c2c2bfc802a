/*
 * Throws system errors by number and closes an owned descriptor on destruction, ignoring what
 * close returns.
 */
#include "utils/file_descriptor.h"

#include <unistd.h>

#include <system_error>

namespace tavrin::utils {

void raiseSystemError(int error) { throw std::system_error(error, std::system_category()); }

FileDescriptor::~FileDescriptor() {
    if (fd >= 0) ::close(fd);
}

}  // namespace tavrin::utils
