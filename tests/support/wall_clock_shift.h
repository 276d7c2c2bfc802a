// Moving the wall clock of a process the test starts, and nothing else, while it runs: the
// preloaded shim of tests/support/wall_clock_shift.c reads its offset from a file that an object
// of this class maps and writes. Steady clocks, timers and event loops of the process are not
// touched. Give `env()` to the process (it adds to the environment), then `set` the offset at will.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

class WallClockShift {
public:
    // The offset starts at 0.
    WallClockShift();
    ~WallClockShift();
    WallClockShift(const WallClockShift&) = delete;
    WallClockShift& operator=(const WallClockShift&) = delete;

    // LD_PRELOAD of the shim, WALL_CLOCK_SHIFT_FILE, and ASAN_OPTIONS (this process's, with the
    // preload allowed before the sanitizer's runtime).
    std::map<std::string, std::string> env() const;
    // The process's wall clock reads this much later (earlier when negative) than the real one,
    // from the next reading on.
    void set(std::chrono::nanoseconds offset);

private:
    std::string dir_;
    std::string file_;
    long long* offset_ = nullptr;  // the file, mapped shared
};

// How far the time at the start of the first line of `output` that contains `needle` and begins
// with a time in the gateway's form ("2024-05-01T12:00:00.123456789Z ...") is ahead of this
// process's wall clock now, to the second; none when there is no such line.
std::optional<std::chrono::seconds> loggedAhead(const std::string& output, const std::string& needle);

}  // namespace testsupport
