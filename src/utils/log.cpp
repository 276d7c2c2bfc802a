#include "utils/log.h"

#include <unistd.h>

#include <cstddef>
#include <string>

namespace tavrin::utils {

void writeLogLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

long currentThreadId() { return static_cast<long>(::gettid()); }

}  // namespace tavrin::utils
