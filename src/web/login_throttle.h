// Slowing down password guessing, per remote address. An address with kFreeLoginFailures wrong
// passwords within kLoginFailureWindow is throttled: each further attempt from it is checked only
// kFirstLoginDelay after its previous failure, a delay that doubles with every further failure up
// to kMaxLoginDelay; while one attempt of a throttled address waits, another one from the same
// address is refused at once. A right password ends the throttling of its address; so does a quiet
// minute after the current delay has passed. Other addresses are not affected. The table holds at
// most kMaxThrottledAddresses addresses; beyond that the one seen least recently is forgotten.
//
// Everything runs on the web thread; the waits are timers on its event loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>

namespace tavrin::web {

constexpr std::size_t kFreeLoginFailures = 5;
constexpr std::chrono::seconds kLoginFailureWindow{60};
constexpr std::chrono::seconds kFirstLoginDelay{1};
constexpr std::chrono::seconds kMaxLoginDelay{60};
constexpr std::size_t kMaxThrottledAddresses = 4096;

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    struct Admission {
        bool refused = false;        // another attempt of the address is waiting already
        Clock::time_point notBefore;  // when the password may be checked
    };

    // An attempt from `address` begins. Unless refused, the caller checks the password at
    // `notBefore` and then reports failed() or succeeded(), or release() when it never checked.
    Admission admit(const std::string& address, Clock::time_point now);
    void failed(const std::string& address, Clock::time_point now);
    void succeeded(const std::string& address);
    void release(const std::string& address);

    std::size_t addresses() const { return table_.size(); }

private:
    struct Entry {
        std::deque<Clock::time_point> recent;  // the last failures before throttling began
        bool throttled = false;
        unsigned further = 0;                  // failures since throttling began
        Clock::time_point lastFailure;
        bool waiting = false;                  // an admitted attempt has not reported yet
        std::list<std::string>::iterator age;  // position in `byAge_`
    };

    Entry& entry(const std::string& address, Clock::time_point now);
    static Clock::duration delay(const Entry& e);

    std::unordered_map<std::string, Entry> table_;
    std::list<std::string> byAge_;  // least recently seen first
    Clock::time_point lastFullNotice_{};
};

// One password check under the throttle, for the routes: wait for the turn, check, report.
class LoginAttempt {
public:
    LoginAttempt(LoginThrottle& throttle, std::string address) : throttle_(throttle), address_(std::move(address)) {}
    ~LoginAttempt();
    LoginAttempt(const LoginAttempt&) = delete;
    LoginAttempt& operator=(const LoginAttempt&) = delete;

    // Waits until the password of this attempt may be checked; false when the attempt is refused.
    boost::asio::awaitable<bool> turn();
    void failed();
    void succeeded();

private:
    LoginThrottle& throttle_;
    std::string address_;
    bool admitted_ = false;
};

}  // namespace tavrin::web
