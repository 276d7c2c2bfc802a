// Reading a whole file at once (the configuration file).
#pragma once

#include <string>

namespace tavrin::utils {

// The file's bytes. Raises std::system_error with the system's error when it cannot be opened or
// read; a folder raises it with EISDIR.
std::string readWholeFile(const std::string& path);

}  // namespace tavrin::utils
