// The per-address throttle of wrong passwords and the whole console's budget of checks, on a clock
// of our own.
#include "web/login_throttle.h"

#include "support/stdout_capture.h"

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
    std::string out = testsupport::capturedStdout();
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
    std::string out = testsupport::capturedStdout();
    EXPECT_EQ(throttle.addresses(), kMaxThrottledAddresses);
    EXPECT_EQ(throttle.admit("first", now).notBefore, now);  // forgotten
    EXPECT_EQ(out.substr(out.find("login throttle:")),
              "login throttle: 4096 addresses with failed passwords; forgetting the oldest\n");
}


TEST(LoginThrottle, AddressesCountByTheirKey) {
    struct Case {
        const char* address;
        const char* key;
    };
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"::ffff:10.0.0.1", "10.0.0.1"},  // a client of a dual-stack socket
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"not an address", "not an address"},
    };
    for (const Case& c : cases) EXPECT_EQ(throttleKey(c.address), c.key) << c.address;

    // Five wrong passwords from five addresses of one /64 throttle the whole /64.
    testing::internal::CaptureStdout();
    LoginThrottle throttle;
    Clock::time_point now = t0;
    for (int i = 1; i <= 5; ++i) {
        std::string key = throttleKey("2001:db8:1:2::" + std::to_string(i));
        ASSERT_FALSE(throttle.admit(key, now).refused);
        throttle.failed(key, now);
    }
    EXPECT_GT(throttle.admit(throttleKey("2001:db8:1:2::99"), now).notBefore, now);
    EXPECT_EQ(throttle.admit(throttleKey("2001:db8:1:3::1"), now).notBefore, now);
    EXPECT_NE(testsupport::capturedStdout().find("login from 2001:db8:1:2::/64 throttled"), std::string::npos);
}

TEST(LoginThrottle, MissesCountWrongPasswordsAndRefusalsUntilARightPasswordOrAQuietMinute) {
    LoginThrottle throttle;
    EXPECT_EQ(throttle.misses("a", t0), 0u);
    throttle.failed("a", t0);
    throttle.missed("a", t0 + 1s);
    throttle.missed("a", t0 + 2s);
    EXPECT_EQ(throttle.misses("a", t0 + 2s), 3u);
    EXPECT_EQ(throttle.misses("b", t0 + 2s), 0u);
    EXPECT_EQ(throttle.misses("a", t0 + 62s - 1ms), 3u);
    EXPECT_EQ(throttle.misses("a", t0 + 62s), 0u);
    throttle.missed("a", t0 + 70s);
    EXPECT_EQ(throttle.misses("a", t0 + 70s), 1u);
    throttle.succeeded("a");
    EXPECT_EQ(throttle.misses("a", t0 + 70s), 0u);
}

TEST(LoginThrottle, ATrustedClientHasFiveWrongPasswordsOfItsOwnOutsideItsAddress) {
    testing::internal::CaptureStdout();
    LoginThrottle throttle;
    Clock::time_point now = t0;
    // Behind one proxy: the shared address is throttled and has an attempt waiting.
    failInTurn(throttle, "127.0.0.1", now, 5);
    ASSERT_FALSE(throttle.admit("127.0.0.1", now).refused);
    for (unsigned i = 0; i < kTrustedMisses; ++i) {
        EXPECT_TRUE(throttle.trust("owner", now)) << i;
        EXPECT_FALSE(throttle.trust("owner", now)) << i;  // one attempt at a time
        throttle.trustedFailed("owner");
    }
    EXPECT_EQ(throttle.trustedMisses("owner"), kTrustedMisses);
    EXPECT_FALSE(throttle.trust("owner", now + 24h));  // spent, for good
    EXPECT_EQ(testsupport::capturedStdout(),
              "login from 127.0.0.1 throttled: 5 wrong passwords within 60 s; each further attempt waits, from 1 s up "
              "to 60 s\n"
              "login: a trusted client gave 5 wrong passwords; its attempts now come under the address and "
              "whole-console limits\n");
    // None of it touched the address: its waiting attempt still holds it.
    EXPECT_TRUE(throttle.admit("127.0.0.1", now).refused);
    EXPECT_EQ(throttle.misses("127.0.0.1", now), 5u);

    // A right password wipes the slate; an attempt that never checked leaves nothing behind.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(throttle.trust("other", now));
        throttle.trustedFailed("other");
    }
    ASSERT_TRUE(throttle.trust("other", now));
    throttle.trustedSucceeded("other");
    EXPECT_EQ(throttle.trustedMisses("other"), 0u);
    ASSERT_TRUE(throttle.trust("passer-by", now));
    throttle.trustedRelease("passer-by");
    EXPECT_EQ(throttle.trustedClients(), 1u);  // the spent one only
}

TEST(LoginThrottle, TheTrustedTableForgetsTheOldestIdleClientWhenFull) {
    testing::internal::CaptureStdout();
    LoginThrottle throttle;
    // The oldest two: one spent, one with an attempt under way.
    for (unsigned i = 0; i < kTrustedMisses; ++i) {
        ASSERT_TRUE(throttle.trust("spent", t0));
        throttle.trustedFailed("spent");
    }
    ASSERT_TRUE(throttle.trust("busy", t0));
    for (std::size_t i = 2; i < kMaxTrustedClients; ++i) {
        const std::string id = "c" + std::to_string(i);
        ASSERT_TRUE(throttle.trust(id, t0));
        throttle.trustedFailed(id);
    }
    EXPECT_EQ(throttle.trustedClients(), kMaxTrustedClients);
    EXPECT_FALSE(throttle.trust("spent", t0));
    // A newcomer makes room: the spent one was seen just now and the busy one cannot go, so the
    // least recently seen idle one, c2, is forgotten.
    ASSERT_TRUE(throttle.trust("newcomer", t0));
    EXPECT_EQ(throttle.trustedClients(), kMaxTrustedClients);
    EXPECT_EQ(throttle.trustedMisses("c2"), 0u);
    EXPECT_EQ(throttle.trustedMisses("spent"), kTrustedMisses);
    EXPECT_FALSE(throttle.trust("busy", t0));  // still under way, still remembered
    std::string out = testsupport::capturedStdout();
    EXPECT_EQ(out.substr(out.find("login: 1024")),
              "login: 1024 trusted clients with wrong passwords or attempts under way; forgetting the oldest\n");
}

// The whole console's budget.

using Outcome = CheckBudget::Outcome;

TEST(CheckBudget, TenChecksAtOnceThenOneEveryTenthOfASecond) {
    CheckBudget budget;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(budget.arrive("k" + std::to_string(i), 0, t0).outcome, Outcome::Check) << i;
    }
    auto waiting = budget.arrive("late", 0, t0);
    EXPECT_EQ(waiting.outcome, Outcome::Wait);
    EXPECT_EQ(budget.nextServing(), t0 + 100ms);
    EXPECT_TRUE(budget.serve(t0 + 100ms - 1us).empty());
    EXPECT_EQ(budget.serve(t0 + 100ms), std::vector<CheckBudget::Ticket>{waiting.ticket});
    EXPECT_EQ(budget.nextServing(), std::nullopt);

    // Asked for every millisecond of the next ten seconds: a hundred checks, not one more.
    int checked = 0;
    for (Clock::time_point now = t0 + 101ms; now <= t0 + 10s + 100ms; now += 1ms) {
        auto arrival = budget.arrive("steady", 0, now);
        if (arrival.outcome == Outcome::Check) ++checked;
        if (arrival.outcome == Outcome::Wait) budget.leave(arrival.ticket);
    }
    EXPECT_EQ(checked, 100);

    // A right password gives its check back: the next one needs no wait.
    CheckBudget fresh;
    for (int i = 0; i < 10; ++i) fresh.arrive("k" + std::to_string(i), 0, t0);
    fresh.giveBack();
    EXPECT_EQ(fresh.arrive("owner", 0, t0).outcome, Outcome::Check);
}

TEST(CheckBudget, TheLineIsServedFewestMissesFirstAndAFullLineMakesRoomOnlyForFewerMisses) {
    CheckBudget budget;
    for (int i = 0; i < 10; ++i) budget.arrive("spent" + std::to_string(i), 0, t0);
    // Ten guessers with misses on record fill the line.
    std::vector<CheckBudget::Ticket> guessers;
    for (int i = 0; i < 10; ++i) {
        auto arrival = budget.arrive("g" + std::to_string(i), 4 + static_cast<unsigned>(i % 2), t0);
        ASSERT_EQ(arrival.outcome, Outcome::Wait) << i;
        guessers.push_back(arrival.ticket);
    }
    struct Case {
        const char* key;
        unsigned misses;
        Outcome outcome;
        bool displaces;
    };
    const Case cases[] = {
        {"g0", 0, Outcome::Refused, false},         // one attempt per key waits
        {"another guesser", 5, Outcome::Refused, false},  // no fewer misses than the last in line
        {"owner", 0, Outcome::Wait, true},
    };
    CheckBudget::Ticket owner = 0;
    for (const Case& c : cases) {
        auto arrival = budget.arrive(c.key, c.misses, t0);
        EXPECT_EQ(arrival.outcome, c.outcome) << c.key;
        EXPECT_EQ(arrival.displaced.has_value(), c.displaces) << c.key;
        if (c.displaces) {
            // The last in line: the latest of those with the most misses.
            EXPECT_EQ(*arrival.displaced, guessers[9]);
            owner = arrival.ticket;
        }
    }
    EXPECT_EQ(budget.waiting(), 10u);
    // A guesser whose further attempts were refused while it waited loses its place.
    budget.update("g0", 9);
    // The owner goes first, then the guessers with 4 misses in their order, then those with 5.
    std::vector<CheckBudget::Ticket> order;
    for (Clock::time_point now = t0; order.size() < 10; now += 100ms) {
        for (auto ticket : budget.serve(now)) order.push_back(ticket);
    }
    const std::vector<CheckBudget::Ticket> expected = {owner,       guessers[2], guessers[4], guessers[6],
                                                       guessers[8], guessers[1], guessers[3], guessers[5],
                                                       guessers[7], guessers[0]};
    EXPECT_EQ(order, expected);
}

TEST(CheckBudget, TrustedAttemptsGoFirstAndAreNeverRefused) {
    CheckBudget budget;
    EXPECT_EQ(budget.clearIn(t0), Clock::duration::zero());
    for (int i = 0; i < 10; ++i) budget.arrive("spent" + std::to_string(i), 0, t0);
    EXPECT_EQ(budget.clearIn(t0), 100ms);
    // Guessers on fresh addresses fill the line; the owner on a fresh address ties with them and
    // is refused...
    std::vector<CheckBudget::Ticket> guessers;
    for (int i = 0; i < 10; ++i) guessers.push_back(budget.arrive("g" + std::to_string(i), 0, t0).ticket);
    EXPECT_EQ(budget.arrive("owner's address", 0, t0).outcome, Outcome::Refused);
    EXPECT_EQ(budget.clearIn(t0), 1100ms);
    // ... unless trusted: it waits whatever the line, displacing nobody, and so does a second one.
    const auto first = budget.arrive("trusted owner", 0, t0, true);
    const auto second = budget.arrive("trusted other", 9, t0, true);
    for (const auto& trusted : {first, second}) {
        EXPECT_EQ(trusted.outcome, Outcome::Wait);
        EXPECT_FALSE(trusted.displaced.has_value());
    }
    EXPECT_EQ(budget.waiting(), 12u);
    EXPECT_EQ(budget.arrive("g10", 0, t0).outcome, Outcome::Refused);  // the line is still full for the others
    // Trusted ones first in their order, then the line; still ten checks a second.
    std::vector<CheckBudget::Ticket> order;
    for (Clock::time_point now = t0; order.size() < 12; now += 100ms) {
        const auto served = budget.serve(now);
        EXPECT_LE(served.size(), 1u);
        for (auto ticket : served) order.push_back(ticket);
    }
    std::vector<CheckBudget::Ticket> expected = {first.ticket, second.ticket};
    expected.insert(expected.end(), guessers.begin(), guessers.end());
    EXPECT_EQ(order, expected);

    // A trusted attempt that finds a check free takes it at once, ahead of those still waiting.
    CheckBudget ahead;
    for (int i = 0; i < 10; ++i) ahead.arrive("spent" + std::to_string(i), 0, t0);
    ASSERT_EQ(ahead.arrive("waiting", 0, t0).outcome, Outcome::Wait);
    EXPECT_EQ(ahead.arrive("trusted", 0, t0 + 100ms, true).outcome, Outcome::Check);
    EXPECT_TRUE(ahead.serve(t0 + 100ms).empty());
}

}  // namespace
