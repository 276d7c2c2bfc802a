// The concentrator's 32-bit microsecond counter as the LoRa thread sees it: where a count falls on
// the thread's steady clock, and in which run of the concentrator (the counter starts again with
// every start) the frame that a timestamped send answers was received.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace tavrin::sx1301 {

// A LoRaWAN receive window opens a whole number of seconds, at most this many, after the end of the
// frame it answers.
inline constexpr std::chrono::seconds kLatestAnswer{7};

// The counter of one run on the steady clock. A frame's count was stamped no later than the frame
// was read, so each frame read gives a latest possible mapping; the earliest of those of the last
// kMemory is kept, so that a frame that waited in the concentrator before it was read never moves
// the mapping later, while a frame with a wrong count (one that would place the counter seconds
// earlier than the other frames do) misplaces it for kMemory at most. To follow a counter that
// runs slower than the steady clock, each frame's mapping may rise by one part in kDriftDivisor of
// the time since it was read: 100 ppm, more than the two crystals and the kernel's usual frequency
// corrections together.
class CounterClock {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t kDriftDivisor = 10'000;
    static constexpr std::chrono::seconds kMemory{60};
    // The frames of each kSlot keep one mapping, their earliest: at most kMemory / kSlot + 1 are kept.
    static constexpr std::chrono::seconds kSlot{1};

    // `memory` in place of kMemory (tests).
    explicit CounterClock(std::chrono::milliseconds memory = kMemory) : memory_(memory) {}

    bool known() const { return zero_.has_value(); }
    // A new run: nothing is known until its first frame.
    void forget();
    // A frame stamped `count` was read at `readAt` (frames are given in the order they were read).
    void frameRead(uint32_t count, Clock::time_point readAt);
    // When the counter reaches `count`, taken within about 35 minutes of `now`. Needs `known()`.
    Clock::time_point timeOf(uint32_t count, Clock::time_point now) const;

private:
    // The count as microseconds since the mapping's zero: of the values it stands for (the counter
    // wraps every 2^32 µs), the one nearest to the moment `near`.
    int64_t extended(uint32_t count, Clock::time_point near) const;

    // The earliest mapping the frames of one slot gave: when the counter read 0, as of `readAt`.
    struct Reading {
        Clock::time_point slot;    // when the slot began
        Clock::time_point readAt;  // when its frame was read
        Clock::time_point zero;
    };
    // When the counter read 0 by `r`, allowed to have risen by the drift until `at`.
    static Clock::time_point zeroAt(const Reading& r, Clock::time_point at);

    std::chrono::milliseconds memory_;
    std::deque<Reading> readings_;           // oldest first, the last `memory_`
    std::optional<Clock::time_point> zero_;  // when the counter read 0, counted across its wraps
};

// Where the frame that a count answers was received.
enum class CountOrigin { CURRENT_RUN, EARLIER_RUN, UNKNOWN };

// The join requests read in the last kWindow, with the run of the concentrator each came in: the
// frames that timestamped sends answer. Counts of two runs may be equal, so a count is placed on
// the counter only when the frame it answers is known to be of the current run. At most
// kMaxRequests are kept; beyond them the oldest are forgotten.
class RecentRequests {
public:
    using Clock = std::chrono::steady_clock;
    // An answer is due at most kLatestAnswer after its frame: a frame read longer ago has none left.
    static constexpr std::chrono::seconds kWindow{8};
    static constexpr std::size_t kMaxRequests = 1024;

    // Remembers a join request; true when it is the first to find the memory full, so that it
    // forgot a request younger than kWindow (one report for each flood).
    bool remember(uint32_t count, uint64_t run, Clock::time_point readAt);
    // The remembered request that `count` answers, a whole number of seconds from 1 to
    // kLatestAnswer after it: of `currentRun`, of an earlier run (also when both have one), or none.
    CountOrigin originOf(uint32_t count, uint64_t currentRun, Clock::time_point now);
    std::size_t size() const { return requests_.size(); }

private:
    struct Request {
        uint32_t count;
        uint64_t run;
        Clock::time_point readAt;
    };

    void forgetOlderThan(Clock::time_point limit);

    std::deque<Request> requests_;
    bool full_ = false;  // the last request found the memory full
};

}  // namespace tavrin::sx1301
