#include "utils/log.h"

#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

namespace tavrin::utils {

namespace {

thread_local LogGathering* gathering = nullptr;

void writeAll(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void writeLogLine(std::string_view text) {
    if (gathering != nullptr) {
        gathering->add(text);
        return;
    }
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    writeAll(line.data(), line.size());
}

long currentThreadId() { return static_cast<long>(::gettid()); }

LogGathering::LogGathering(std::function<void()> onFirstLine) : onFirstLine_(std::move(onFirstLine)) {}

LogGathering::~LogGathering() { flush(); }

LogGathering::Scope::Scope(LogGathering& g) : previous_(gathering) { gathering = &g; }

LogGathering::Scope::~Scope() { gathering = previous_; }

void LogGathering::add(std::string_view line) {
    const bool first = text_.empty();
    text_.append(line).push_back('\n');
    if (text_.size() >= kMaxGatheredLog) {
        flush();
    } else if (first && onFirstLine_) {
        onFirstLine_();
    }
}

void LogGathering::flush() {
    // Whole lines, as many as fit one write; a line longer than that goes alone.
    const char* data = text_.data();
    const std::size_t size = text_.size();
    std::size_t start = 0;
    while (start < size) {
        std::size_t end = start;
        for (;;) {
            const std::size_t next = text_.find('\n', end) + 1;  // every line ends with one
            if (end != start && next - start > kLogWriteSize) break;
            end = next;
            if (end == size || end - start >= kLogWriteSize) break;
        }
        writeAll(data + start, end - start);
        start = end;
    }
    text_.clear();
}

}  // namespace tavrin::utils
