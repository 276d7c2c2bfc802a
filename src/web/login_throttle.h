// Slowing down password guessing, per remote address and for the whole console, without locking
// the owner out.
//
// Per address: an address with kFreeLoginFailures wrong passwords within kLoginFailureWindow is
// throttled: each further attempt from it is checked only kFirstLoginDelay after its previous
// failure, a delay that doubles with every further failure up to kMaxLoginDelay; while one
// attempt of a throttled address waits, another one from the same address is refused unchecked.
// A right password ends the throttling of its address; so does a quiet minute after the current
// delay has passed. Other addresses are not affected. The table holds at most
// kMaxThrottledAddresses addresses; beyond that the one seen least recently is forgotten. An IPv6
// client counts by its /64, which one host or network has to itself (throttleKey).
//
// Whole console: at most kWrongPasswordsPerSecond password checks a second whatever the
// addresses, a right password giving its check back (CheckBudget). An attempt beyond that waits
// its turn in a short line, where the addresses with the fewest recent misses (wrong passwords and
// attempts refused unchecked) go first, so that the owner coming from an address of their own is
// checked next even while many addresses are guessing; when the line is full it is refused
// unchecked.
//
// Trusted clients: an attempt that proves the client got in before (a device cookie at login, the
// login token at a password change) is checked outside both rules: its address's state is neither
// consulted nor changed, and it takes the next check of the whole console's budget ahead of the
// line, never refused. Its own bound: after kTrustedMisses wrong passwords it is trusted no more
// and comes under the ordinary rules; a right password wipes its slate. Behind a proxy every
// client shares the proxy's address, and guessers can hold fresh addresses without end: the owner
// still gets in.
//
// An attempt refused unchecked learns when to try again (retry-after, whole seconds), for the
// caller's answer.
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
// Wrong passwords a trusted client may give before it is trusted no more.
constexpr unsigned kTrustedMisses = 5;
// Trusted clients remembered at once (those with misses or an attempt under way); beyond that the
// one seen least recently is forgotten. The environment variable TAVRIN_LOGIN_TRUSTED_CLIENTS
// may lower it (tests reach it that way).
constexpr std::size_t kMaxTrustedClients = 1024;

// What an address counts as: an IPv4 address (also written IPv4-mapped, "::ffff:10.0.0.1") as
// itself, an IPv6 address by its /64 ("2001:db8:0:1::/64"); any other text as it is.
std::string throttleKey(const std::string& address);

// The whole console's budget of password checks, on a clock given by the caller: at most
// kWrongPasswordsPerSecond a second, as many at once after a quiet second. An attempt that finds
// none left waits in a line of at most kMaxWaitingChecks, one attempt per key; the line is served
// fewest misses first (as they stand now, not as they stood when the attempt came), then in the
// order of arrival. When the line is full, a newcomer with fewer
// misses than the last in line takes its place, and that one is refused; any other newcomer is
// refused at once, as is one whose key has an attempt waiting already. A trusted attempt is
// served before every other one that waits (trusted ones in their order of arrival), never
// refused nor displaced, and does not count towards the line's length; its numbers are bounded by
// the trusted clients (kMaxTrustedClients).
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

    Arrival arrive(const std::string& key, unsigned misses, Clock::time_point now, bool trusted = false);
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
    // How long from `now` until an attempt that came now would be checked, were nobody else to
    // come: zero when it would be at once.
    Clock::duration clearIn(Clock::time_point now) const;

private:
    struct Waiter {
        Ticket ticket;
        std::string key;
        unsigned misses;
        bool trusted;
    };
    static constexpr Clock::duration kInterval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / kWrongPasswordsPerSecond;
    bool mayCheck(Clock::time_point now) const;
    void take(Clock::time_point now);
    std::vector<Waiter>::iterator next();

    // The moment by which every check taken so far would have been paid back at the allowed pace.
    Clock::time_point paidBy_{};
    std::vector<Waiter> line_;  // in order of arrival
    Ticket nextTicket_ = 1;
};

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // At most kMaxTrustedClients trusted clients, or fewer as the environment says.
    LoginThrottle();
    explicit LoginThrottle(std::size_t maxTrustedClients);
    ~LoginThrottle();
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;
    // Attempts still waiting for the one moved over are dropped with it.
    LoginThrottle(LoginThrottle&&) = default;
    LoginThrottle& operator=(LoginThrottle&&) = default;

    struct Admission {
        bool refused = false;        // another attempt of the address is waiting already
        // When the password may be checked; of a refused attempt, when the waiting one will be.
        Clock::time_point notBefore;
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

    // Trusted clients, by an id of the caller's (a key of their own, apart from the addresses'). An
    // attempt of `id` begins: true when it is trusted (fewer than kTrustedMisses wrong passwords,
    // and no other attempt of it under way); the caller then checks the password and reports
    // trustedFailed() or trustedSucceeded(), or trustedRelease() when it never checked.
    bool trust(const std::string& id, Clock::time_point now);
    void trustedFailed(const std::string& id);
    void trustedSucceeded(const std::string& id);
    void trustedRelease(const std::string& id);
    // The wrong passwords on record for `id`.
    unsigned trustedMisses(const std::string& id) const;
    std::size_t trustedClients() const { return trusted_.size(); }

    // The whole-console rule: waits until a password of `key` may be checked; false when the
    // attempt is refused unchecked (never for a trusted one). After a check that found the right
    // password, checkWasRight().
    boost::asio::awaitable<bool> checkTurn(const std::string& key, bool trusted = false);
    void checkWasRight();
    // Until an attempt that came now would be checked by the whole console's rule.
    Clock::duration checksClearIn(Clock::time_point now) const;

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
    struct Trusted {
        unsigned misses = 0;
        bool busy = false;                     // an attempt of it is under way
        std::list<std::string>::iterator age;  // position in `trustedByAge_`
    };

    Entry& entry(const std::string& key, Clock::time_point now);
    static Clock::duration delay(const Entry& e);
    void countMiss(const std::string& key, Entry& e, Clock::time_point now);

    std::unordered_map<std::string, Entry> table_;
    std::list<std::string> byAge_;  // least recently seen first
    Clock::time_point lastFullNotice_{};
    std::unordered_map<std::string, Trusted> trusted_;
    std::list<std::string> trustedByAge_;  // least recently seen first
    std::size_t maxTrusted_;
    Clock::time_point lastTrustedFullNotice_{};
    std::shared_ptr<Line> line_;
};

// One password check under the rules, for the routes: wait for the turn, check, report.
class LoginAttempt {
public:
    // `address` is the client's address as the server gives it; `trustedId`, when the client
    // proved that it got in before, what identifies that proof.
    LoginAttempt(LoginThrottle& throttle, const std::string& address, std::optional<std::string> trustedId = std::nullopt)
        : throttle_(throttle), key_(throttleKey(address)), trustedId_(std::move(trustedId)) {}
    ~LoginAttempt();
    LoginAttempt(const LoginAttempt&) = delete;
    LoginAttempt& operator=(const LoginAttempt&) = delete;

    // Waits until the password of this attempt may be checked; false when the attempt is refused
    // unchecked.
    boost::asio::awaitable<bool> turn();
    // Of an attempt refused unchecked: after how many whole seconds (at least 1) one may be
    // checked again.
    std::chrono::seconds retryAfter() const { return retryAfter_; }
    // Whether the attempt was checked as a trusted client's.
    bool trusted() const { return state_ == State::Trusted; }
    void failed();
    void succeeded();

private:
    enum class State { Idle, Admitted, Trusted };
    LoginThrottle& throttle_;
    std::string key_;
    std::optional<std::string> trustedId_;
    State state_ = State::Idle;
    std::chrono::seconds retryAfter_{0};
};

}  // namespace tavrin::web
