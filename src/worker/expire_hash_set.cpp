/*
 * Remembers 64-bit hashes for one to two expiry periods in two generations, current and previous,
 * and looks a hash up in both. Every contains and incl first rotates: after one period the current
 * generation becomes the previous one, and after two both are emptied. Once current holds
 * maxGeneration distinct values, incl retires it early, so at most two generations are ever kept,
 * at the cost of forgetting sooner. A generation is a table with linear probing where 0 marks an
 * empty slot, so the value 0 is tracked by a separate flag. Time comes from the clock, in the same
 * units as expire.
 */
#include "worker/expire_hash_set.h"

#include "utils/errors.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <utility>

namespace tavrin::worker {

// A maxGeneration of 0 is raised to 1, so current can always take at least one value.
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
    // An overflow in either the elapsed time or twice the period throws OverflowError instead of
    // wrapping.
    if (__builtin_sub_overflow(now, windowStart_, &elapsed) || __builtin_mul_overflow(expire_, std::int64_t{2}, &twice))
        throw utils::OverflowError("over- or underflow");
    // With expire 10: after 25 elapsed both generations are emptied and the window restarts now;
    // after 13, current is retired and windowStart moves on by 10, so the new window began 3 ago.
    if (elapsed >= twice) {
        previous_.clear();
        current_.clear();
        windowStart_ = now;
        full_ = false;
    } else if (elapsed >= expire_) {
        retire();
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
    return current_.contains(hash) || previous_.contains(hash);
}

void ExpireHashSet::incl(std::int64_t hash) {
    const std::int64_t now = rotate();
    // Only a value that is not already in current triggers this, so adding a known hash to a full
    // generation changes nothing.
    if (current_.size() >= maxGeneration_ && !current_.contains(hash)) {
        // Retired early: what was previous goes before its time, the window restarts now.
        retire();
        windowStart_ = now;
        full_ = true;
    }
    current_.insert(hash);
}

void ExpireHashSet::retire() {
    // The swap followed by clear reuses the old previous table's storage for the new current one.
    std::swap(previous_, current_);
    current_.clear();
}

std::size_t ExpireHashSet::Generation::firstSlot(std::int64_t value) const {
    // Fibonacci hashing: the top bits of the product, as many as the table has slots.
    const auto mixed = static_cast<std::uint64_t>(value) * 0x9E3779B97F4A7C15ull;
    // The slot count is a power of two, so countr_zero gives its log2: with 16 slots the shift is
    // 60, which keeps the top 4 bits.
    return static_cast<std::size_t>(mixed >> (64 - std::countr_zero(slots_.size())));
}

bool ExpireHashSet::Generation::contains(std::int64_t value) const {
    if (value == 0) return zero_;
    if (slots_.empty()) return false;
    const std::size_t mask = slots_.size() - 1;
    // The loop always ends, because insert keeps at least half of the slots empty.
    for (std::size_t i = firstSlot(value);; i = (i + 1) & mask) {
        if (slots_[i] == value) return true;
        if (slots_[i] == 0) return false;
    }
}

void ExpireHashSet::Generation::insert(std::int64_t value) {
    if (value == 0) {
        size_ += zero_ ? 0 : 1;
        zero_ = true;
        return;
    }
    // A table of 16 slots holding 8 values gives 2 * 9 = 18 > 16, so it grows to 32 before the
    // insert.
    if (2 * (size_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = firstSlot(value);; i = (i + 1) & mask) {
        if (slots_[i] == value) return;
        if (slots_[i] == 0) {
            slots_[i] = value;
            ++size_;
            return;
        }
    }
}

void ExpireHashSet::Generation::clear() {
    // The capacity is kept: the slots are zeroed, not freed.
    std::fill(slots_.begin(), slots_.end(), 0);
    zero_ = false;
    size_ = 0;
}

void ExpireHashSet::Generation::grow() {
    // After the swap, slots_ is the larger empty table and old holds the values to place again;
    // since they are distinct, no equality check is needed.
    std::vector<std::int64_t> old(std::max<std::size_t>(16, 2 * slots_.size()), 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (std::int64_t value : old) {
        if (value == 0) continue;
        std::size_t i = firstSlot(value);
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = value;
    }
}

std::shared_ptr<ExpireHashSet> newExpireHashSet(std::int64_t expire) {
    return std::make_shared<ExpireHashSet>(expire);
}

std::shared_ptr<ExpireHashSet> newExpireHashSet(std::int64_t expire, ExpireHashSet::Clock clock) {
    return std::make_shared<ExpireHashSet>(expire, std::move(clock));
}

}  // namespace tavrin::worker
