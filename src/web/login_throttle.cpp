#include "web/login_throttle.h"

#include "utils/log.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

using namespace tavrin::utils;

namespace tavrin::web {

namespace asio = boost::asio;

LoginThrottle::Entry& LoginThrottle::entry(const std::string& address, Clock::time_point now) {
    auto it = table_.find(address);
    if (it != table_.end()) {
        byAge_.splice(byAge_.end(), byAge_, it->second.age);
        return it->second;
    }
    if (table_.size() >= kMaxThrottledAddresses) {
        if (now - lastFullNotice_ >= kLoginFailureWindow || lastFullNotice_ == Clock::time_point{}) {
            lastFullNotice_ = now;
            writeLogLine("login throttle: " + std::to_string(kMaxThrottledAddresses) +
                         " addresses with failed passwords; forgetting the oldest");
        }
        table_.erase(byAge_.front());
        byAge_.pop_front();
    }
    byAge_.push_back(address);
    Entry& e = table_[address];
    e.age = std::prev(byAge_.end());
    return e;
}

LoginThrottle::Clock::duration LoginThrottle::delay(const Entry& e) {
    if (!e.throttled) return Clock::duration::zero();
    const unsigned doublings = std::min(e.further, 16u);
    return std::min<Clock::duration>(kFirstLoginDelay * (1u << doublings), kMaxLoginDelay);
}

LoginThrottle::Admission LoginThrottle::admit(const std::string& address, Clock::time_point now) {
    auto it = table_.find(address);
    if (it == table_.end()) return {false, now};
    Entry& e = entry(address, now);
    if (e.throttled && !e.waiting && now - e.lastFailure >= delay(e) + kLoginFailureWindow) {
        // A quiet minute after the last wait: forgiven.
        e.throttled = false;
        e.further = 0;
        e.recent.clear();
    }
    if (!e.throttled) return {false, now};
    if (e.waiting) return {true, now};
    e.waiting = true;
    return {false, std::max(now, e.lastFailure + delay(e))};
}

void LoginThrottle::failed(const std::string& address, Clock::time_point now) {
    Entry& e = entry(address, now);
    e.waiting = false;
    e.lastFailure = now;
    if (e.throttled) {
        ++e.further;
        return;
    }
    e.recent.push_back(now);
    if (e.recent.size() > kFreeLoginFailures) e.recent.pop_front();
    if (e.recent.size() == kFreeLoginFailures && now - e.recent.front() <= kLoginFailureWindow) {
        e.throttled = true;
        e.further = 0;
        writeLogLine("login from " + address + " throttled: " + std::to_string(kFreeLoginFailures) +
                     " wrong passwords within " + std::to_string(kLoginFailureWindow.count()) +
                     " s; each further attempt waits, from " + std::to_string(kFirstLoginDelay.count()) + " s up to " +
                     std::to_string(kMaxLoginDelay.count()) + " s");
    }
}

void LoginThrottle::succeeded(const std::string& address) {
    auto it = table_.find(address);
    if (it == table_.end()) return;
    byAge_.erase(it->second.age);
    table_.erase(it);
}

void LoginThrottle::release(const std::string& address) {
    auto it = table_.find(address);
    if (it != table_.end()) it->second.waiting = false;
}

LoginAttempt::~LoginAttempt() {
    if (admitted_) throttle_.release(address_);
}

asio::awaitable<bool> LoginAttempt::turn() {
    auto now = LoginThrottle::Clock::now();
    LoginThrottle::Admission admission = throttle_.admit(address_, now);
    if (admission.refused) co_return false;
    admitted_ = true;
    if (admission.notBefore > now) {
        asio::steady_timer wait(co_await asio::this_coro::executor, admission.notBefore);
        co_await wait.async_wait(asio::use_awaitable);
    }
    co_return true;
}

void LoginAttempt::failed() {
    admitted_ = false;
    throttle_.failed(address_, LoginThrottle::Clock::now());
}

void LoginAttempt::succeeded() {
    admitted_ = false;
    throttle_.succeeded(address_);
}

}  // namespace tavrin::web
