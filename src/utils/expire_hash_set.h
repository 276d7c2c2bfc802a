// Remembers hash values for a limited time (the worker's duplicate filter). Instead of a time per
// entry it keeps two generations and retires a whole generation at a time against one window start.
#pragma once

#include "timestamp/timestamp.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

class ExpireHashSet {
public:
    using Clock = std::function<Timestamp()>;

    // `expire` in nanoseconds; the window starts at `clock()` now.
    explicit ExpireHashSet(std::int64_t expire, Clock clock = defaultNow);

    // The rotation step, run first by `contains` and `incl`: once the time since the window start
    // reaches `expire`, the current generation becomes the previous one and a new window starts;
    // once it reaches twice `expire`, both generations are emptied. A clock that fails (or an
    // overflow) leaves the set unchanged and throws.
    void check();
    // True when the value is in the current or the previous generation.
    bool contains(std::int64_t hash);
    // Adds the value to the current generation.
    void incl(std::int64_t hash);

    std::int64_t expire() const { return expire_; }
    Timestamp windowStart() const { return windowStart_; }

    static Timestamp defaultNow() { return systemRealTime(); }

private:
    std::int64_t expire_;
    Timestamp windowStart_;
    std::unordered_set<std::int64_t> current_;
    std::unordered_set<std::int64_t> previous_;
    Clock clock_;
};

std::shared_ptr<ExpireHashSet> newExpireHashSet(std::int64_t expire);
std::shared_ptr<ExpireHashSet> newExpireHashSet(std::int64_t expire, ExpireHashSet::Clock clock);
