// The concentrator's counter on the steady clock (late reads, drift, wraps) and the join requests
// whose answers are placed on it (whole seconds, runs of the concentrator, the window and the bound).
#include "sx1301/counter_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tavrin::sx1301;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const Clock::time_point t0 = Clock::now();

Clock::time_point at(std::chrono::microseconds sinceT0) { return t0 + sinceT0; }

// Signed difference in microseconds.
int64_t microsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::microseconds>(a - b).count();
}

}  // namespace

// The counter read 0 at t0 in every case; each frame is read some time after it was stamped.
TEST(CounterClock, FrameReadLateNeverMovesTheMappingLater) {
    struct Read {
        uint32_t count;
        std::chrono::microseconds delay;  // between stamping and reading
    };
    struct Case {
        std::string name;
        std::vector<Read> reads;
        int64_t lateUs;  // how much later than the truth the mapping may place a count
    } cases[] = {
        {"read at once", {{1'000'000, 0us}}, 0},
        {"the first read late, the next at once", {{1'000'000, 10ms}, {2'000'000, 0us}}, 0},
        // 2.9 s behind a long emission: the first frame still holds (plus the drift allowance).
        {"the next read late", {{1'000'000, 1ms}, {2'000'000, 2900ms}}, 1'000 + 391},
        {"every frame read late, one less", {{1'000'000, 40ms}, {3'000'000, 7ms}, {4'000'000, 30ms}}, 7'000 + 103},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CounterClock counter;
        EXPECT_FALSE(counter.known());
        Clock::time_point last;
        for (const Read& r : c.reads) {
            last = at(std::chrono::microseconds(r.count) + r.delay);
            counter.frameRead(r.count, last);
        }
        ASSERT_TRUE(counter.known());
        const int64_t late = microsBetween(counter.timeOf(5'000'000, last), at(5s));
        EXPECT_GE(late, 0);
        EXPECT_LE(late, c.lateUs);
    }
}

// A counter 50 ppm slower or faster than the steady clock, read for an hour with a few
// milliseconds of delay: the mapping follows it. Kept at its earliest, it would be 180 ms early
// after the hour with the slow counter.
TEST(CounterClock, FollowsACounterThatDriftsFromTheClock) {
    for (int ppm : {-50, 50}) {
        SCOPED_TRACE(ppm);
        CounterClock counter;
        // The counter reads `count` at t0 + count * (1 + ppm/1e6) µs.
        auto trueTime = [&](int64_t count) { return at(std::chrono::microseconds(count + count * ppm / 1'000'000)); };
        Clock::time_point last;
        for (int64_t second = 1; second <= 3600; ++second) {
            const int64_t count = second * 1'000'000 + 123;
            last = trueTime(count) + std::chrono::microseconds(500 + (second * 7919) % 2500);
            counter.frameRead(static_cast<uint32_t>(count), last);
        }
        const int64_t next = 3601LL * 1'000'000;
        const int64_t error = microsBetween(counter.timeOf(static_cast<uint32_t>(next), last), trueTime(next));
        EXPECT_GE(error, -1'000);
        EXPECT_LE(error, 3'000);
    }
}

// The counter wraps every 2^32 µs (about 71.6 minutes): counts are placed across the wrap, and a
// frame after a silence longer than half a wrap is still placed on the right turn.
TEST(CounterClock, PlacesCountsAcrossWrapsAndLongSilences) {
    CounterClock counter;
    const uint32_t start = 4'294'967'295u - 1'500'000;  // 1.5 s before the wrap
    counter.frameRead(start, at(1ms));
    // 2 s later the count has wrapped.
    EXPECT_EQ(microsBetween(counter.timeOf(start + 2'000'000, at(2ms)), at(1ms)), 2'000'000);
    // 50 minutes of silence, then a frame: 3,000,000,000 µs on, modulo 2^32.
    const auto silence = std::chrono::microseconds(3'000'000'000LL);
    counter.frameRead(start + 3'000'000'000u, at(1ms) + silence);
    EXPECT_EQ(microsBetween(counter.timeOf(start + 3'001'000'000u, at(1ms) + silence), at(1ms) + silence), 1'000'000);
    // A count already passed stays in the past, not an hour ahead.
    EXPECT_LT(microsBetween(counter.timeOf(start + 2'999'000'000u, at(1ms) + silence), at(1ms) + silence), 0);
}

// One frame stamped with a wrong count, 21 s ahead of the counter (as a frame of the run before a
// restart would be), among frames read every 100 ms: it places the counter 21 s early, so that
// every answer would look already due, but for a minute at most; then the frames around it place
// the counter right again. Whether it is the run's first frame or comes later makes no difference.
TEST(CounterClock, FrameWithAWrongCountMisplacesTheCounterForAMinuteAtMost) {
    for (int wrongAt : {0, 50}) {
        SCOPED_TRACE(wrongAt);
        CounterClock counter;
        Clock::time_point last;
        int64_t worst = 0;  // the largest error seen after the wrong frame's minute
        for (int n = 0; n < 1500; ++n) {
            const auto stamped = std::chrono::microseconds(1'000'000 + n * 100'000);
            last = at(stamped + 2ms);
            const bool wrong = n == wrongAt;
            counter.frameRead(static_cast<uint32_t>((stamped + (wrong ? 21s : 0s)).count()), last);
            const Clock::time_point wrongRead = at(std::chrono::microseconds(1'000'000 + wrongAt * 100'000) + 2ms);
            if (last - wrongRead <= CounterClock::kMemory) continue;
            const auto due = std::chrono::microseconds(stamped + 5s);
            worst = std::max(worst, std::abs(microsBetween(counter.timeOf(static_cast<uint32_t>(due.count()), last),
                                                           at(due))));
        }
        EXPECT_LE(worst, 2'000 + 200);  // the 2 ms of each read, and the drift allowance
    }
}

TEST(RecentRequests, AnswerIsAWholeNumberOfSecondsAfterARequestOfTheRun) {
    RecentRequests requests;
    const uint32_t request = 4'294'967'295u - 2'000'000;  // its answers fall after the wrap
    requests.remember(request, 1, at(0s));
    struct Case {
        uint32_t count;
        CountOrigin origin;
    } cases[] = {
        {request + 1'000'000, CountOrigin::CURRENT_RUN},  {request + 5'000'000, CountOrigin::CURRENT_RUN},
        {request + 7'000'000, CountOrigin::CURRENT_RUN},  {request + 8'000'000, CountOrigin::UNKNOWN},
        {request + 5'000'001, CountOrigin::UNKNOWN},      {request, CountOrigin::UNKNOWN},
        {request - 5'000'000, CountOrigin::UNKNOWN},
    };
    for (const Case& c : cases) EXPECT_EQ(requests.originOf(c.count, 1, at(1s)), c.origin) << c.count - request;
}

// The counter starts again with each run, so counts of two runs overlap: an answer to a request
// of an earlier run is told apart by its exact count, and one that could answer requests of two
// runs is taken as the earlier run's.
TEST(RecentRequests, TellsTheRunOfTheRequestAnswered) {
    RecentRequests requests;
    requests.remember(1'200'000, 1, at(0s));
    requests.remember(1'700'000, 2, at(2s));
    EXPECT_EQ(requests.originOf(6'200'000, 2, at(4s)), CountOrigin::EARLIER_RUN);
    EXPECT_EQ(requests.originOf(6'700'000, 2, at(4s)), CountOrigin::CURRENT_RUN);
    requests.remember(200'000, 2, at(3s));  // 6,200,000 answers it too
    EXPECT_EQ(requests.originOf(6'200'000, 2, at(4s)), CountOrigin::EARLIER_RUN);
    // Eight seconds after the first run's request, it is forgotten; later, the others too.
    EXPECT_EQ(requests.originOf(6'200'000, 2, at(8s) + 1ms), CountOrigin::CURRENT_RUN);
    EXPECT_EQ(requests.originOf(6'700'000, 2, at(11s) + 1ms), CountOrigin::UNKNOWN);
    EXPECT_EQ(requests.size(), 0u);
}

// At most kMaxRequests are kept: the oldest is forgotten, and the first request of a flood to find
// the memory full says so, once.
TEST(RecentRequests, FloodForgetsTheOldestAndIsReportedOnce) {
    RecentRequests requests;
    std::vector<int> reported;
    for (int n = 0; n <= static_cast<int>(RecentRequests::kMaxRequests) + 10; ++n)
        if (requests.remember(static_cast<uint32_t>(n) * 10, 1, at(1ms))) reported.push_back(n);
    EXPECT_EQ(reported, std::vector<int>{static_cast<int>(RecentRequests::kMaxRequests)});
    EXPECT_EQ(requests.size(), RecentRequests::kMaxRequests);
    EXPECT_EQ(requests.originOf(5'000'000, 1, at(2ms)), CountOrigin::UNKNOWN);  // answers request 0
    EXPECT_EQ(requests.originOf(5'000'000 + 10'000, 1, at(2ms)), CountOrigin::CURRENT_RUN);
    // Once the window has passed, the next flood is reported again.
    EXPECT_FALSE(requests.remember(1, 1, at(9s)));
    for (std::size_t n = 1; n < RecentRequests::kMaxRequests; ++n) requests.remember(1, 1, at(9s));
    EXPECT_TRUE(requests.remember(1, 1, at(9s)));
}
