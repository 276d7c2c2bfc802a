#include "utils/expire_hash_set.h"

#include <utility>

ExpireHashSet::ExpireHashSet(std::int64_t expire, Clock clock) : expire_(expire), clock_(std::move(clock)) {
    windowStart_ = clock_();
}

void ExpireHashSet::check() {
    Timestamp now = clock_();
    std::int64_t elapsed = now - windowStart_;
    std::int64_t twice;
    if (__builtin_mul_overflow(expire_, std::int64_t{2}, &twice)) throw OverflowError("over- or underflow");
    if (elapsed >= twice) {
        previous_.clear();
        current_.clear();
        windowStart_ = now;
    } else if (elapsed >= expire_) {
        previous_ = std::move(current_);
        current_.clear();
        // The new window starts now, so a value stays known for at least one expiry period after
        // it was included, whenever the rotation happens.
        windowStart_ = now;
    }
}

bool ExpireHashSet::contains(std::int64_t hash) {
    check();
    return current_.count(hash) != 0 || previous_.count(hash) != 0;
}

void ExpireHashSet::incl(std::int64_t hash) {
    check();
    current_.insert(hash);
}

std::shared_ptr<ExpireHashSet> newExpireHashSet(std::int64_t expire) {
    return std::make_shared<ExpireHashSet>(expire);
}

std::shared_ptr<ExpireHashSet> newExpireHashSet(std::int64_t expire, ExpireHashSet::Clock clock) {
    return std::make_shared<ExpireHashSet>(expire, std::move(clock));
}
