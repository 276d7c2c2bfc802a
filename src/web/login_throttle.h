// Slowing down password guessing, per remote address and for the whole console.
//
// Per address: an address with kFreeLoginFailures wrong passwords within kLoginFailureWindow is
// throttled: each further attempt from it is checked only kFirstLoginDelay after its previous
// failure, a delay that doubles with every further failure up to kMaxLoginDelay; while one
// attempt of a throttled address waits, another one from the same address is refused at once. A
// right password ends the throttling of its address; so does a quiet minute after the current
// delay has passed. Other addresses are not affected. The table holds at most
// kMaxThrottledAddresses addresses; beyond that the one seen least recently is forgotten. An IPv6
// client counts by its /64, which one host or network has to itself (throttleKey).
//
// Whole console: at most kWrongPasswordsPerSecond password checks a second whatever the
// addresses, a right password giving its check back (CheckBudget). An attempt beyond that waits
// its turn in a short line, where the addresses with the fewest recent misses (wrong passwords and
// attempts refused unchecked) go first, so that the owner coming from an address of their own is
// checked next even while many addresses are guessing; when the line is full it is refused
// unchecked, and the caller answers it like a wrong password.
//
// Everything runs on the web thread; the waits are timers on its event loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin::web {

constexpr std::size_t kFreeLoginFailures = 5;
constexpr std::chrono::seconds kLoginFailureWindow{60};
constexpr std::chrono::seconds kFirstLoginDelay{1};
constexpr std::chrono::seconds kMaxLoginDelay{60};
constexpr std::size_t kMaxThrottledAddresses = 4096;
constexpr unsigned kWrongPasswordsPerSecond = 10;
// Attempts waiting for a check at once: a second's worth.
constexpr std::size_t kMaxWaitingChecks = kWrongPasswordsPerSecond;
// While the whole console's limit is reached, what it did is logged once per this period.
constexpr std::chrono::seconds kCheckLimitReportPeriod{10};

// What an address counts as: an IPv4 address (also written IPv4-mapped, "::ffff:10.0.0.1") as
// itself, an IPv6 address by its /64 ("2001:db8:0:1::/64"); any other text as it is.
std::string throttleKey(const std::string& address);

// The whole console's budget of password checks, on a clock given by the caller: at most
// kWrongPasswordsPerSecond a second, as many at once after a quiet second. An attempt that finds
// none left waits in a line of at most kMaxWaitingChecks, one attempt per key; the line is served
// fewest misses first (as they stand now, not as they stood when the attempt came), then in the
// order of arrival. When the line is full, a newcomer with fewer
// misses than the last in line takes its place, and that one is refused; any other newcomer is
// refused at once, as is one whose key has an attempt waiting already.
class CheckBudget {
public:
    using Clock = std::chrono::steady_clock;
    using Ticket = std::uint64_t;
    enum class Outcome { Check, Wait, Refused };
    struct Arrival {
        Outcome outcome = Outcome::Refused;
        Ticket ticket = 0;                // of an attempt that waits
        std::optional<Ticket> displaced;  // a waiting attempt refused to make room for this one
    };

    Arrival arrive(const std::string& key, unsigned misses, Clock::time_point now);
    // The waiting attempts whose check has come by `now`, in the order they are served.
    std::vector<Ticket> serve(Clock::time_point now);
    // When the first in line will be served; none when nobody waits.
    std::optional<Clock::time_point> nextServing() const;
    // A checked password was right: that check does not count.
    void giveBack();
    // A waiting attempt that is not to be checked after all.
    void leave(Ticket ticket);
    // The misses of `key` changed while an attempt of it waits (others of it were refused
    // meanwhile): its place in the line follows.
    void update(const std::string& key, unsigned misses);
    std::size_t waiting() const { return line_.size(); }

private:
    struct Waiter {
        Ticket ticket;
        std::string key;
        unsigned misses;
    };
    static constexpr Clock::duration kInterval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / kWrongPasswordsPerSecond;
    bool mayCheck(Clock::time_point now) const;
    void take(Clock::time_point now);

    // The moment by which every check taken so far would have been paid back at the allowed pace.
    Clock::time_point paidBy_{};
    std::vector<Waiter> line_;  // in order of arrival
    Ticket nextTicket_ = 1;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    LoginThrottle();
    ~LoginThrottle();
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;
    // Attempts still waiting for the one moved over are dropped with it.
    LoginThrottle(LoginThrottle&&) = default;
    LoginThrottle& operator=(LoginThrottle&&) = default;

    struct Admission {
        bool refused = false;        // another attempt of the address is waiting already
        Clock::time_point notBefore;  // when the password may be checked
    };

    // The per-address rule, for a key of throttleKey. An attempt from `key` begins. Unless
    // refused, the caller checks the password at `notBefore` and then reports failed() or
    // succeeded(), or release() when it never checked.
    Admission admit(const std::string& key, Clock::time_point now);
    void failed(const std::string& key, Clock::time_point now);
    void succeeded(const std::string& key);
    void release(const std::string& key);
    // An attempt of `key` answered without a check.
    void missed(const std::string& key, Clock::time_point now);
    // Wrong passwords and attempts answered without a check of `key` within kLoginFailureWindow
    // of the last one (0 after a right password).
    unsigned misses(const std::string& key, Clock::time_point now) const;

    std::size_t addresses() const { return table_.size(); }

    // The whole-console rule: waits until a password of `key` may be checked; false when the
    // attempt is refused unchecked. After a check that found the right password, checkWasRight().
    boost::asio::awaitable<bool> checkTurn(const std::string& key);
    void checkWasRight();

private:
    struct Entry {
        std::deque<Clock::time_point> recent;  // the last failures before throttling began
        bool throttled = false;
        unsigned further = 0;                  // failures since throttling began
        Clock::time_point lastFailure;
        bool waiting = false;                  // an admitted attempt has not reported yet
        unsigned misses = 0;
        Clock::time_point lastMiss;
        std::list<std::string>::iterator age;  // position in `byAge_`
    };
    struct Line;  // the attempts waiting for the whole console's budget, on the event loop

    Entry& entry(const std::string& key, Clock::time_point now);
    static Clock::duration delay(const Entry& e);
    void countMiss(const std::string& key, Entry& e, Clock::time_point now);

    std::unordered_map<std::string, Entry> table_;
    std::list<std::string> byAge_;  // least recently seen first
    Clock::time_point lastFullNotice_{};
    std::shared_ptr<Line> line_;
};

// One password check under both rules, for the routes: wait for the turn, check, report.
class LoginAttempt {
public:
    // `address` is the client's address as the server gives it.
    LoginAttempt(LoginThrottle& throttle, const std::string& address)
        : throttle_(throttle), key_(throttleKey(address)) {}
    ~LoginAttempt();
    LoginAttempt(const LoginAttempt&) = delete;
    LoginAttempt& operator=(const LoginAttempt&) = delete;

    // Waits until the password of this attempt may be checked; false when the attempt is refused.
    boost::asio::awaitable<bool> turn();
    void failed();
    void succeeded();

private:
    LoginThrottle& throttle_;
    std::string key_;
    bool admitted_ = false;
};

}  // namespace tavrin::web
