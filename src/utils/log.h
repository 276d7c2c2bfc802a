// Log lines on standard output (and the few on standard error), written by a thread of their own
// from a bounded buffer: a thread that logs never waits for the output. A log collector that stops
// reading holds up nothing but its own lines: while the buffer is full, lines are dropped and
// counted, and once the output has taken what was waiting, one line says how many were lost:
// "<n> log lines dropped: output blocked". Lines stay whole and in order; they go out in writes of
// whole lines of at most kLogWriteSize bytes (what a pipe takes in one piece), so they never mix
// with other writers' lines. A line logged while nothing waits and the output has room is written
// at once by the thread that logs it, so it is out before whatever that thread does next.
//
// A thread that writes lines for every frame of a burst may gather them instead (`LogGathering`):
// they then go to the buffer together, at the end of the burst.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tavrin::utils {

// One line (the line break is added) on standard output, or on standard error.
void writeLogLine(std::string_view text);
void writeErrorLine(std::string_view text);

// The operating system's id of the calling thread.
long currentThreadId();

// The longest write of several lines (a longer line is written alone).
inline constexpr std::size_t kLogWriteSize = 4096;
// Bytes of lines waiting for each output; a line that finds no room is dropped and counted.
inline constexpr std::size_t kLogBufferSize = 1024 * 1024;
// Gathered text beyond this goes to the buffer at once, whether or not the gathering's owner flushed.
inline constexpr std::size_t kMaxGatheredLog = 64 * 1024;
// How long the process, when it ends, waits for its last lines to be written.
inline constexpr std::chrono::milliseconds kLogDrainAtExit{2000};

// Waits until the lines logged before the call (on both outputs) are written, at most `limit`;
// false when time ran out first (an output that does not take them). The process does this when
// it exits; tests do it before they read what was written.
bool flushLogOutput(std::chrono::milliseconds limit = kLogDrainAtExit);

// The same for a signal handler that ends the process (only calls a handler may make): waits up to
// kLogDrainAtExit for the lines logged before the signal. At exit, lines that the output has still
// not taken then are given up, said in one line on standard error: "<n> bytes of log lines not
// written at exit: output blocked".
void drainLogOutputInSignalHandler();

// Lines kept to be written together: while a `Scope` of it lives, the lines that the thread which
// made the scope writes go into it, in order, until `flush` hands them on. `onFirstLine` is called
// when a line comes into an empty gathering, so that its owner can arrange the flush. A gathering
// belongs to one thread; it hands on what it still holds when it goes.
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
