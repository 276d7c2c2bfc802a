// Log lines on standard output: one write per line, so lines of different threads never mix.
//
// A thread that writes lines for every frame of a burst may gather them instead (`LogGathering`):
// they then go out together, in writes of whole lines of at most kLogWriteSize bytes (what a pipe
// takes in one piece), so they still never mix with other threads' lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin::utils {

void writeLogLine(std::string_view text);

// The operating system's id of the calling thread.
long currentThreadId();

// The longest write of gathered lines (a longer line is written alone, as without a gathering).
inline constexpr std::size_t kLogWriteSize = 4096;
// Gathered text beyond this is written at once, whether or not the gathering's owner flushed.
inline constexpr std::size_t kMaxGatheredLog = 64 * 1024;

// Lines kept to be written together: while a `Scope` of it lives, the lines that the thread which
// made the scope writes go into it, in order, until `flush` writes them. `onFirstLine` is called
// when a line comes into an empty gathering, so that its owner can arrange the flush. A gathering
// belongs to one thread; it writes what it still holds when it goes.
class LogGathering {
public:
    explicit LogGathering(std::function<void()> onFirstLine);
    ~LogGathering();
    LogGathering(const LogGathering&) = delete;
    LogGathering& operator=(const LogGathering&) = delete;

    // Sends the calling thread's lines to `gathering` while it lives (scopes nest).
    class Scope {
    public:
        explicit Scope(LogGathering& gathering);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        LogGathering* previous_;
    };

    void add(std::string_view line);
    void flush();
    bool empty() const { return text_.empty(); }

private:
    std::function<void()> onFirstLine_;
    std::string text_;
};

}  // namespace tavrin::utils
