#include "utils/expire_hash_set.h"

#include "utils/errors.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tavrin::utils {

ExpireHashSet::ExpireHashSet(std::int64_t expire, Clock clock, std::size_t maxGeneration)
    : expire_(expire), clock_(std::move(clock)), maxGeneration_(std::max<std::size_t>(maxGeneration, 1)) {
    windowStart_ = clock_();
}

std::int64_t ExpireHashSet::defaultNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t ExpireHashSet::rotate() {
    const std::int64_t now = clock_();
    std::int64_t elapsed, twice;
    if (__builtin_sub_overflow(now, windowStart_, &elapsed) || __builtin_mul_overflow(expire_, std::int64_t{2}, &twice))
        throw OverflowError("over- or underflow");
    if (elapsed >= twice) {
        previous_.clear();
        current_.clear();
        windowStart_ = now;
        full_ = false;
    } else if (elapsed >= expire_) {
        previous_ = std::move(current_);
        current_.clear();
        // One period on, not now: what the retired generation holds came within the last two
        // periods, so nothing stays known for longer than two, however late the rotation runs.
        windowStart_ += expire_;
        full_ = false;
    }
    return now;
}

void ExpireHashSet::check() { rotate(); }

bool ExpireHashSet::contains(std::int64_t hash) {
    check();
    return current_.count(hash) != 0 || previous_.count(hash) != 0;
}

void ExpireHashSet::incl(std::int64_t hash) {
    const std::int64_t now = rotate();
    if (current_.size() >= maxGeneration_ && current_.count(hash) == 0) {
        // Retired early: what was previous goes before its time, the window restarts now.
        previous_ = std::move(current_);
        current_.clear();
        windowStart_ = now;
        full_ = true;
    }
    current_.insert(hash);
}

std::shared_ptr<ExpireHashSet> newExpireHashSet(std::int64_t expire) {
    return std::make_shared<ExpireHashSet>(expire);
}

std::shared_ptr<ExpireHashSet> newExpireHashSet(std::int64_t expire, ExpireHashSet::Clock clock) {
    return std::make_shared<ExpireHashSet>(expire, std::move(clock));
}

}  // namespace tavrin::utils
