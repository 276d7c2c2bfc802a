// Log lines of the thread procedures: one write per line on standard output, so lines of
// different threads never mix.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

inline void writeLogLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The operating system's id of the calling thread.
inline long currentThreadId() { return static_cast<long>(::gettid()); }
