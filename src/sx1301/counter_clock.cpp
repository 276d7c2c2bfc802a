#include "sx1301/counter_clock.h"

#include <algorithm>

namespace tavrin::sx1301 {

void CounterClock::frameRead(uint32_t count, Clock::time_point readAt) {
    if (!zero_) {
        zero_ = readAt - std::chrono::microseconds(count);
    } else {
        const Clock::time_point stampedZero = readAt - std::chrono::microseconds(extended(count, readAt));
        zero_ = std::min(stampedZero, *zero_ + (readAt - lastRead_) / kDriftDivisor);
    }
    lastRead_ = readAt;
}

CounterClock::Clock::time_point CounterClock::timeOf(uint32_t count, Clock::time_point now) const {
    return *zero_ + std::chrono::microseconds(extended(count, now));
}

int64_t CounterClock::extended(uint32_t count, Clock::time_point near) const {
    const int64_t predicted = std::chrono::duration_cast<std::chrono::microseconds>(near - *zero_).count();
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
        if (r.run != currentRun) return CountOrigin::EARLIER_RUN;
        current = true;
    }
    return current ? CountOrigin::CURRENT_RUN : CountOrigin::UNKNOWN;
}

void RecentRequests::forgetOlderThan(Clock::time_point limit) {
    while (!requests_.empty() && requests_.front().readAt < limit) requests_.pop_front();
}

}  // namespace tavrin::sx1301
