// Log lines on standard output: one write per line, so lines of different threads never mix.
#pragma once

#include <string_view>

namespace tavrin::utils {

void writeLogLine(std::string_view text);

// The operating system's id of the calling thread.
long currentThreadId();

}  // namespace tavrin::utils
