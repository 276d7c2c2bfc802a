#include "worker/expire_hash_set.h"

#include "utils/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>

using namespace tavrin::utils;
using namespace tavrin::worker;

namespace {

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kExpire = 180 * kSecond;

// A clock the test moves by hand.
struct ManualClock {
    std::int64_t now = 1600000000 * kSecond;
    bool broken = false;
    ExpireHashSet::Clock clock() {
        return [this] {
            if (broken) throw std::runtime_error("clock_gettime failed");
            return now;
        };
    }
};

}  // namespace

TEST(ExpireHashSet, EveryValueIsFoundWithinTheFirstPeriod) {
    ManualClock c;
    ExpireHashSet set(kExpire, c.clock());
    EXPECT_EQ(set.windowStart(), c.now);
    for (std::int64_t h = 0; h < 100; ++h) {
        EXPECT_FALSE(set.contains(h));
        set.incl(h);
        c.now += kSecond;  // 100 s in all
    }
    c.now += 79 * kSecond;  // just below one period since the start
    for (std::int64_t h = 0; h < 100; ++h) EXPECT_TRUE(set.contains(h)) << h;
    EXPECT_FALSE(set.contains(100));
}

TEST(ExpireHashSet, GenerationsRetireOneAtATime) {
    ManualClock c;
    ExpireHashSet set(kExpire, c.clock());
    set.incl(1);
    c.now += kExpire;  // rotation: 1 is now in the previous generation
    EXPECT_TRUE(set.contains(1));
    EXPECT_TRUE(set.contains(1));  // looking it up does not move it back
    set.incl(2);
    c.now += kExpire;  // second rotation: 1 goes, 2 stays
    EXPECT_FALSE(set.contains(1));
    EXPECT_TRUE(set.contains(2));
    c.now += 2 * kExpire;  // two periods of silence empty both generations
    EXPECT_FALSE(set.contains(2));
    set.incl(3);  // a new window started with the clear
    c.now += kExpire - 1;
    EXPECT_TRUE(set.contains(3));
}

TEST(ExpireHashSet, AValueIsSeenForAFullPeriodWheneverItArrives) {
    // The duplicate window holds at any time after the start: values included late in a window
    // survive the next rotation.
    ManualClock c;
    ExpireHashSet set(kExpire, c.clock());
    const std::int64_t start = c.now;
    for (std::int64_t offset = 0; offset < 10 * kExpire; offset += 7 * kSecond) {
        c.now = start + offset;
        std::int64_t h = offset;
        set.incl(h);
        c.now += kExpire - 1;
        ASSERT_TRUE(set.contains(h)) << offset / kSecond;
    }
}

TEST(ExpireHashSet, AValueIsForgottenOnceTwoPeriodsHavePassedHoweverLateTheRotation) {
    // A value included anywhere in a window, with the rotation run by a look anywhere in the next
    // period: two periods after the window began it is gone. A window that restarted at the late
    // rotation would keep it for almost three.
    for (std::int64_t included : {std::int64_t{0}, kExpire / 2, kExpire - 1}) {
        for (std::int64_t rotated : {kExpire, 3 * kExpire / 2, 2 * kExpire - 1}) {
            SCOPED_TRACE(testing::Message() << "included at " << included << " ns, rotated at " << rotated << " ns");
            ManualClock c;
            const std::int64_t start = c.now;
            ExpireHashSet set(kExpire, c.clock());
            c.now = start + included;
            set.incl(1);
            c.now = start + rotated;
            EXPECT_FALSE(set.contains(2));  // the look that rotates
            if (rotated < included + kExpire) {
                EXPECT_TRUE(set.contains(1));  // not a period old yet
            }
            c.now = start + 2 * kExpire;
            EXPECT_FALSE(set.contains(1));
        }
    }
}

TEST(ExpireHashSet, ClockGoingBackwardsKeepsTheGenerations) {
    ManualClock c;
    ExpireHashSet set(kExpire, c.clock());
    set.incl(7);
    c.now -= 3600 * kSecond;
    EXPECT_TRUE(set.contains(7));
    set.incl(8);
    c.now += 3600 * kSecond + kExpire - 1;
    EXPECT_TRUE(set.contains(7));
    EXPECT_TRUE(set.contains(8));
}

TEST(ExpireHashSet, FailingClockAndOverflowLeaveTheSetUnchanged) {
    ManualClock c;
    ExpireHashSet set(kExpire, c.clock());
    set.incl(1);
    c.broken = true;
    c.now += 3 * kExpire;
    EXPECT_THROW(set.contains(1), std::runtime_error);
    EXPECT_THROW(set.incl(2), std::runtime_error);
    c.broken = false;
    c.now -= 3 * kExpire;
    EXPECT_TRUE(set.contains(1));
    EXPECT_FALSE(set.contains(2));

    ExpireHashSet huge(std::numeric_limits<std::int64_t>::max(), c.clock());
    EXPECT_THROW(huge.incl(1), OverflowError);

    c.now = std::numeric_limits<std::int64_t>::min();
    ExpireHashSet early(kExpire, c.clock());
    c.now = std::numeric_limits<std::int64_t>::max();
    EXPECT_THROW(early.contains(1), OverflowError);
}

TEST(ExpireHashSet, DefaultClockIsTheSteadyClock) {
    auto set = newExpireHashSet(kExpire);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    EXPECT_LE(now - set->windowStart(), 10 * kSecond);
    EXPECT_GE(now - set->windowStart(), 0);
    set->incl(42);
    EXPECT_TRUE(set->contains(42));
}

TEST(ExpireHashSet, AFullGenerationIsRetiredEarlyAndTheWindowRestarts) {
    ManualClock c;
    ExpireHashSet set(kExpire, c.clock(), 4);
    for (std::int64_t h = 1; h <= 4; ++h) set.incl(h);
    set.incl(3);  // already there: no room needed
    EXPECT_FALSE(set.full());
    EXPECT_EQ(set.size(), 4u);

    c.now += 10 * kSecond;
    set.incl(5);  // the fifth: 1..4 become the previous generation before their time
    EXPECT_TRUE(set.full());
    EXPECT_EQ(set.windowStart(), c.now);
    for (std::int64_t h = 1; h <= 5; ++h) EXPECT_TRUE(set.contains(h)) << h;

    for (std::int64_t h = 6; h <= 9; ++h) set.incl(h);  // fills 5..8, then 9 retires them
    EXPECT_EQ(set.size(), 5u);
    for (std::int64_t h = 1; h <= 4; ++h) EXPECT_FALSE(set.contains(h)) << h;
    for (std::int64_t h = 5; h <= 9; ++h) EXPECT_TRUE(set.contains(h)) << h;

    // The restarted window still lasts a whole period: nothing goes by time before it is up.
    c.now += kExpire - 1;
    for (std::int64_t h = 5; h <= 9; ++h) EXPECT_TRUE(set.contains(h)) << h;
    EXPECT_TRUE(set.full());
    // A generation that lasts its period ends the shortened window.
    c.now += 1;
    EXPECT_TRUE(set.contains(9));
    EXPECT_FALSE(set.full());
    EXPECT_FALSE(set.contains(5));
}

TEST(ExpireHashSet, AFloodNeverHoldsMoreThanTwoGenerations) {
    // Every value stays known while fewer than a generation of newer ones arrived, so duplicates
    // close together are still caught during the flood.
    ManualClock c;
    constexpr std::size_t kBound = 1000;
    ExpireHashSet set(kExpire, c.clock(), kBound);
    std::size_t fills = 0;
    for (std::int64_t h = 0; h < 50 * static_cast<std::int64_t>(kBound); ++h) {
        bool wasFull = set.full();
        ASSERT_FALSE(set.contains(h));
        set.incl(h);
        if (set.full() && !wasFull) ++fills;
        ASSERT_LE(set.size(), 2 * kBound);
        const std::int64_t older = h - static_cast<std::int64_t>(kBound);
        if (older >= 0) {
            ASSERT_TRUE(set.contains(older)) << h;
        }
        c.now += 1000;  // 1 µs a value: the flood never lasts a period
    }
    EXPECT_EQ(fills, 1u);  // one flood, one episode
    // A period of silence empties what the flood left; nothing of it is held for ever.
    c.now += 2 * kExpire;
    EXPECT_FALSE(set.contains(50 * kBound - 1));
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.full());
}

TEST(ExpireHashSet, TheWorkerBoundIsTheDefault) {
    ManualClock c;
    ExpireHashSet set(kExpire, c.clock());
    EXPECT_EQ(set.maxGeneration(), ExpireHashSet::kMaxGeneration);
    for (std::int64_t h = 0; h < static_cast<std::int64_t>(ExpireHashSet::kMaxGeneration); ++h) set.incl(h);
    EXPECT_FALSE(set.full());
    set.incl(-1);
    EXPECT_TRUE(set.full());
    EXPECT_EQ(set.size(), ExpireHashSet::kMaxGeneration + 1);
}
