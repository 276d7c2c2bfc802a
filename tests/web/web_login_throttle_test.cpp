// The per-address throttle of wrong passwords, on a clock of our own.
#include "web/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin::web;

namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

// Attempts that fail at once when admitted, returning how long each had to wait.
std::vector<Clock::duration> failInTurn(LoginThrottle& throttle, const std::string& address, Clock::time_point& now,
                                        int n) {
    std::vector<Clock::duration> waits;
    for (int i = 0; i < n; ++i) {
        auto admission = throttle.admit(address, now);
        EXPECT_FALSE(admission.refused);
        waits.push_back(admission.notBefore - now);
        now = admission.notBefore;
        throttle.failed(address, now);
        now += 10ms;
    }
    return waits;
}

TEST(LoginThrottle, FiveFailuresWithinAMinuteThenADoublingDelayUpToAMinute) {
    testing::internal::CaptureStdout();
    LoginThrottle throttle;
    Clock::time_point now = t0;
    auto waits = failInTurn(throttle, "10.0.0.1", now, 14);
    std::string out = testing::internal::GetCapturedStdout();
    const std::vector<Clock::duration> expected = {0s, 0s, 0s, 0s, 0s,  // free
                                                   1s - 10ms, 2s - 10ms, 4s - 10ms, 8s - 10ms, 16s - 10ms,
                                                   32s - 10ms, 60s - 10ms, 60s - 10ms, 60s - 10ms};
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(out, "login from 10.0.0.1 throttled: 5 wrong passwords within 60 s; each further attempt waits, "
                   "from 1 s up to 60 s\n");
    // Another address is not affected.
    EXPECT_EQ(throttle.admit("10.0.0.2", now).notBefore, now);
}

TEST(LoginThrottle, FailuresSpreadOverMoreThanAMinuteAreNotThrottled) {
    LoginThrottle throttle;
    Clock::time_point now = t0;
    for (int i = 0; i < 20; ++i) {
        auto admission = throttle.admit("a", now);
        EXPECT_EQ(admission.notBefore, now) << i;
        throttle.failed("a", now);
        now += 15s + 1ms;  // five failures span just over a minute
    }
}

TEST(LoginThrottle, ARightPasswordOrAQuietMinuteEndsIt) {
    LoginThrottle throttle;
    Clock::time_point now = t0;
    failInTurn(throttle, "a", now, 7);  // throttled, next delay 4 s
    auto admission = throttle.admit("a", now);
    EXPECT_GT(admission.notBefore, now);
    throttle.succeeded("a");
    EXPECT_EQ(throttle.addresses(), 0u);
    auto waits = failInTurn(throttle, "a", now, 6);
    EXPECT_EQ(waits.back(), 1s - 10ms);

    // The delay is now 2 s after the last failure; forgiven a minute after that delay passed, not before.
    Clock::time_point last = now - 10ms;
    EXPECT_FALSE(throttle.admit("a", last + 62s - 1ms).refused);
    EXPECT_TRUE(throttle.admit("a", last + 62s - 1ms).refused);  // still throttled: one at a time
    throttle.release("a");
    EXPECT_FALSE(throttle.admit("a", last + 62s).refused);
    EXPECT_FALSE(throttle.admit("a", last + 62s).refused);  // no longer throttled
}

TEST(LoginThrottle, OnlyOneAttemptOfAThrottledAddressWaits) {
    LoginThrottle throttle;
    Clock::time_point now = t0;
    failInTurn(throttle, "a", now, 5);
    auto first = throttle.admit("a", now);
    EXPECT_FALSE(first.refused);
    EXPECT_TRUE(throttle.admit("a", now).refused);
    EXPECT_TRUE(throttle.admit("a", first.notBefore).refused);
    EXPECT_FALSE(throttle.admit("b", now).refused);
    // The waiting one reports; the next one gets its turn after the longer delay.
    throttle.failed("a", first.notBefore);
    auto second = throttle.admit("a", first.notBefore);
    EXPECT_FALSE(second.refused);
    EXPECT_EQ(second.notBefore, first.notBefore + 2s);
    // An attempt that never checked (its client went away) gives its turn back.
    throttle.release("a");
    EXPECT_FALSE(throttle.admit("a", second.notBefore).refused);
}

TEST(LoginThrottle, TheTableForgetsTheOldestAddressWhenFull) {
    testing::internal::CaptureStdout();
    LoginThrottle throttle;
    Clock::time_point now = t0;
    failInTurn(throttle, "first", now, 5);
    for (std::size_t i = 0; i < kMaxThrottledAddresses + 10; ++i) {
        throttle.failed("10." + std::to_string(i), now);
        now += 1ms;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(throttle.addresses(), kMaxThrottledAddresses);
    EXPECT_EQ(throttle.admit("first", now).notBefore, now);  // forgotten
    EXPECT_EQ(out.substr(out.find("login throttle:")),
              "login throttle: 4096 addresses with failed passwords; forgetting the oldest\n");
}

}  // namespace
