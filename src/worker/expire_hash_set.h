// Remembers hash values for a limited time (the worker's duplicate filter). Instead of a time per
// entry it keeps two generations and retires a whole generation at a time against one window start.
// A generation also has a size bound, so that a flood of distinct values cannot make the set grow
// with the rate: a full current generation is retired early, and the window shrinks while the
// flood lasts.
//
// Time is read from the steady clock, which only goes forward: a step of the wall clock (an NTP
// correction, a date set by hand) changes nothing the set decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tavrin::worker {

class ExpireHashSet {
public:
    // Nanoseconds on a clock that never goes back; the steady clock by default.
    using Clock = std::function<std::int64_t()>;

    // Values one generation holds at most, so at most twice this many in the set: 2 MB (each
    // generation a table of 131,072 slots of 8 bytes at most), whatever the rate. The worker
    // reaches it only when more than 364 good frames a second arrive over its 180 s window, beyond
    // what a concentrator receives.
    static constexpr std::size_t kMaxGeneration = 65536;

    // `expire` in nanoseconds; the window starts at `clock()` now. `maxGeneration` (at least 1)
    // replaces the size bound.
    explicit ExpireHashSet(std::int64_t expire, Clock clock = defaultNow, std::size_t maxGeneration = kMaxGeneration);

    // The rotation step, run first by `contains` and `incl`. Once the time since the window start
    // reaches `expire`, the current generation becomes the previous one and the next window starts
    // one period after the last; once it reaches twice `expire`, both generations are emptied and a
    // window starts now. A value is thus known from its inclusion for at least `expire` and at most
    // twice that (180 to 360 s for the worker), whenever the set is looked at in between. A clock
    // that fails (or an overflow) leaves the set unchanged and throws.
    void check();
    // True when the value is in the current or the previous generation.
    bool contains(std::int64_t hash);
    // Adds the value to the current generation. When that generation already holds
    // `maxGeneration` other values it is retired first, as if its time were up: the previous one
    // is dropped and a new window starts now. A value thus stays known for its expiry period or
    // until more than `maxGeneration` newer values have been added, whichever comes first.
    void incl(std::int64_t hash);

    std::int64_t expire() const { return expire_; }
    // The start of the current window, on the set's clock.
    std::int64_t windowStart() const { return windowStart_; }
    std::size_t maxGeneration() const { return maxGeneration_; }
    std::size_t size() const { return current_.size() + previous_.size(); }
    // Whether the window is shortened: true from a generation retired for its size until one is
    // retired (or the set emptied) for its time again.
    bool full() const { return full_; }

    // The steady clock in nanoseconds.
    static std::int64_t defaultNow();

private:
    // One generation's values in a table of their own (open addressing, linear probing): a look-up
    // touches one place in memory, and adding a value allocates nothing once the table has grown.
    // It doubles while more than half full and keeps its size when emptied.
    class Generation {
    public:
        bool contains(std::int64_t value) const;
        void insert(std::int64_t value);
        void clear();
        std::size_t size() const { return size_; }

    private:
        std::size_t firstSlot(std::int64_t value) const;
        void grow();

        std::vector<std::int64_t> slots_;  // 0 marks a free slot
        bool zero_ = false;                // the value 0, which has no slot
        std::size_t size_ = 0;
    };

    // The rotation step; returns the clock reading it used.
    std::int64_t rotate();
    // The current generation becomes the previous one; the next one starts empty.
    void retire();

    std::int64_t expire_;
    std::int64_t windowStart_;
    Generation current_;
    Generation previous_;
    Clock clock_;
    std::size_t maxGeneration_;
    bool full_ = false;
};

std::shared_ptr<ExpireHashSet> newExpireHashSet(std::int64_t expire);
std::shared_ptr<ExpireHashSet> newExpireHashSet(std::int64_t expire, ExpireHashSet::Clock clock);

}  // namespace tavrin::worker
