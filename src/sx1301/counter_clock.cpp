/*
 * Places the concentrator's wrapping microsecond count on the steady clock from frame reads, and
 * tells which run a send's count answers. frameRead keeps one reading per slot within memory_ and
 * sets zero_ to their earliest drift-raised zero. timeOf needs zero_, so after forget a frameRead
 * must come first.
 */
#include "sx1301/counter_clock.h"

#include <algorithm>

namespace tavrin::sx1301 {

void CounterClock::forget() {
    readings_.clear();
    zero_.reset();
}

CounterClock::Clock::time_point CounterClock::zeroAt(const Reading& r, Clock::time_point at) {
    return r.zero + (at - r.readAt) / kDriftDivisor;
}

void CounterClock::frameRead(uint32_t count, Clock::time_point readAt) {
    // Before any mapping the raw count is taken as is: a first frame stamped 5,000,000 and read at
    // T puts zero at T - 5 s.
    const Clock::time_point stamped =
        readAt - std::chrono::microseconds(zero_ ? extended(count, readAt) : static_cast<int64_t>(count));
    const Reading reading{readAt, readAt, stamped};
    if (readings_.empty() || readAt - readings_.back().slot >= kSlot) {
        readings_.push_back(reading);
    } else if (stamped < zeroAt(readings_.back(), readAt)) {
        readings_.back() = Reading{readings_.back().slot, readAt, stamped};
    }
    while (readAt - readings_.front().slot > memory_) readings_.pop_front();
    Clock::time_point earliest = stamped;
    for (const Reading& r : readings_) earliest = std::min(earliest, zeroAt(r, readAt));
    zero_ = earliest;
}

CounterClock::Clock::time_point CounterClock::timeOf(uint32_t count, Clock::time_point now) const {
    return *zero_ + std::chrono::microseconds(extended(count, now));
}

int64_t CounterClock::extended(uint32_t count, Clock::time_point near) const {
    const int64_t predicted = std::chrono::duration_cast<std::chrono::microseconds>(near - *zero_).count();
    // The signed 32-bit difference picks the value within 2^31 µs of the prediction: a prediction
    // of 2^32 + 10 with count 5 gives 2^32 + 5.
    return predicted + static_cast<int32_t>(count - static_cast<uint32_t>(predicted));
}

bool RecentRequests::remember(uint32_t count, uint64_t run, Clock::time_point readAt) {
    forgetOlderThan(readAt - kWindow);
    const bool wasFull = full_;
    full_ = requests_.size() >= kMaxRequests;
    if (full_) requests_.pop_front();
    requests_.push_back(Request{count, run, readAt});
    return full_ && !wasFull;
}

CountOrigin RecentRequests::originOf(uint32_t count, uint64_t currentRun, Clock::time_point now) {
    forgetOlderThan(now - kWindow);
    constexpr uint32_t second = 1'000'000;
    constexpr auto latest = static_cast<uint32_t>(std::chrono::microseconds(kLatestAnswer).count());
    bool current = false;
    for (const Request& r : requests_) {
        const uint32_t after = count - r.count;  // modulo 2^32, like the counter
        if (after < second || after > latest || after % second != 0) continue;
        // A match in an earlier run wins at once, even when a request of the current run also
        // matches.
        if (r.run != currentRun) return CountOrigin::EARLIER_RUN;
        current = true;
    }
    return current ? CountOrigin::CURRENT_RUN : CountOrigin::UNKNOWN;
}

void RecentRequests::forgetOlderThan(Clock::time_point limit) {
    while (!requests_.empty() && requests_.front().readAt < limit) requests_.pop_front();
}

}  // namespace tavrin::sx1301
