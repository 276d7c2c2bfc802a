#include "utils/expire_hash_set.h"

#include <algorithm>
#include <utility>

using namespace tavrin::timestamp;

namespace tavrin::utils {

ExpireHashSet::ExpireHashSet(std::int64_t expire, Clock clock, std::size_t maxGeneration)
    : expire_(expire), clock_(std::move(clock)), maxGeneration_(std::max<std::size_t>(maxGeneration, 1)) {
    windowStart_ = clock_();
}

Timestamp ExpireHashSet::rotate() {
    Timestamp now = clock_();
    std::int64_t elapsed = now - windowStart_;
    std::int64_t twice;
    if (__builtin_mul_overflow(expire_, std::int64_t{2}, &twice)) throw OverflowError("over- or underflow");
    if (elapsed >= twice) {
        previous_.clear();
        current_.clear();
        windowStart_ = now;
        full_ = false;
    } else if (elapsed >= expire_) {
        previous_ = std::move(current_);
        current_.clear();
        // The new window starts now, so a value stays known for at least one expiry period after
        // it was included, whenever the rotation happens.
        windowStart_ = now;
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
    Timestamp now = rotate();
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
