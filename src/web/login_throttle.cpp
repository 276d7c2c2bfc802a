/*
 * Enforces the login rules in the order LoginAttempt::turn applies them: a trusted client's own
 * record, the per-address table with its doubling delays, then CheckBudget's pace of password
 * checks for the whole console. CheckBudget is bookkeeping on a clock the caller passes;
 * LoginThrottle::Line puts it on the event loop, parking each waiting attempt as a promise under
 * its ticket and waking it from serveDue. Both tables are bounded by pairing a hash map with a
 * list ordered by last use, each entry keeping its own list iterator. A caller runs turn(),
 * checks, then reports failed() or succeeded(); the destructor releases an unreported claim.
 */
#include "web/login_throttle.h"

#include "utils/asio.h"
#include "utils/env_limit.h"
#include "utils/log.h"
#include "utils/promise.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string_view>

using tavrin::utils::Promise;
using tavrin::utils::wholeNumberFromEnvironment;
using tavrin::utils::writeLogLine;

namespace tavrin::web {

// Text that does not parse as an address is returned unchanged and so gets a key of its own; a
// parsed address comes back in its canonical spelling, so two spellings of one address share a
// key.
std::string throttleKey(const std::string& address) {
    boost::system::error_code ec;
    asio::ip::address ip = asio::ip::make_address(address, ec);
    if (ec) return address;
    if (ip.is_v4()) return ip.to_string();
    asio::ip::address_v6 v6 = ip.to_v6();
    // An IPv4-mapped IPv6 address counts as the plain IPv4 address, so one client is not counted
    // under two keys.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    // Bytes 8 to 15 are the interface half; zeroing them keeps the /64 prefix, so 2001:db8::5 and
    // 2001:db8::9 both become 2001:db8::/64.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

// ---- The whole console's budget

bool CheckBudget::mayCheck(Clock::time_point now) const {
    // kInterval is 100 ms, so a check is allowed while paidBy_ is at most 900 ms ahead of now:
    // after a quiet spell ten checks pass at once, the tenth leaving paidBy_ 1000 ms ahead, then
    // one more each 100 ms.
    return paidBy_ - now <= kInterval * static_cast<int>(kWrongPasswordsPerSecond - 1);
}

// Starting from now when paidBy_ lies in the past keeps idle time from being saved up beyond that
// burst of ten.
void CheckBudget::take(Clock::time_point now) { paidBy_ = std::max(paidBy_, now) + kInterval; }

// This may leave paidBy_ before now; take() then starts again from now, so a right password adds
// no credit beyond the burst.
void CheckBudget::giveBack() { paidBy_ -= kInterval; }

CheckBudget::Arrival CheckBudget::arrive(const std::string& key, unsigned misses, Clock::time_point now, bool trusted) {
    // One waiting attempt per key: a second one from the same key is refused before any ticket is
    // drawn.
    for (const Waiter& w : line_) {
        if (w.key == key) return {Outcome::Refused};
    }
    const bool trustedWaiting = std::any_of(line_.begin(), line_.end(), [](const Waiter& w) { return w.trusted; });
    // An ordinary arrival goes straight to a check only when nobody waits, so it cannot pass those
    // in line; a trusted one may also skip ahead when no other trusted one waits; either needs the
    // budget to allow it now.
    if ((line_.empty() || (trusted && !trustedWaiting)) && mayCheck(now)) {
        take(now);
        return {Outcome::Check};
    }
    Arrival arrival{Outcome::Wait, nextTicket_++};
    const auto ordinary = static_cast<std::size_t>(
        std::count_if(line_.begin(), line_.end(), [](const Waiter& w) { return !w.trusted; }));
    // Only ordinary waiters count towards kMaxWaitingChecks, and a trusted arrival skips this
    // step, so it is neither refused nor displaces anyone.
    if (!trusted && ordinary >= kMaxWaitingChecks) {
        // The last in line: the most misses, and of those the latest to come.
        auto last = line_.end();
        for (auto it = line_.begin(); it != line_.end(); ++it) {
            // Ties go to the later waiter through >=; since at least kMaxWaitingChecks ordinary
            // waiters exist here, last is always found before it is used.
            if (!it->trusted && (last == line_.end() || it->misses >= last->misses)) last = it;
        }
        // With the last holding 3 misses, a newcomer with 3 is refused and one with 2 takes its
        // place.
        if (misses >= last->misses) return {Outcome::Refused};
        arrival.displaced = last->ticket;
        line_.erase(last);
    }
    line_.push_back(Waiter{arrival.ticket, key, misses, trusted});
    return arrival;
}

// The one to be served next: the first trusted one, else the first of those with the fewest misses.
std::vector<CheckBudget::Waiter>::iterator CheckBudget::next() {
    // Requires a non-empty line. The scan keeps the earliest waiter with the fewest misses (strict
    // <) until it meets a trusted one, which it takes and stops at; a trusted waiter at the front
    // is taken at once.
    auto first = line_.begin();
    for (auto it = line_.begin(); it != line_.end(); ++it) {
        if (first->trusted) break;
        if (it->trusted || it->misses < first->misses) first = it;
    }
    return first;
}

std::vector<CheckBudget::Ticket> CheckBudget::serve(Clock::time_point now) {
    std::vector<Ticket> served;
    // Each served waiter takes a check, so only what the budget allows leaves the line per call;
    // the rest wait for nextServing().
    while (!line_.empty() && mayCheck(now)) {
        auto first = next();
        take(now);
        served.push_back(first->ticket);
        line_.erase(first);
    }
    return served;
}

CheckBudget::Clock::duration CheckBudget::clearIn(Clock::time_point now) const {
    // Checks are allowed while paidBy_ is at most (k - 1) intervals ahead; every waiting attempt
    // moves it one interval further.
    const Clock::time_point at = paidBy_ + kInterval * static_cast<int>(line_.size()) -
                                 kInterval * static_cast<int>(kWrongPasswordsPerSecond - 1);
    // With paidBy_ 1000 ms ahead and two waiting: 1000 + 200 - 900 = 300 ms, after the two ahead
    // are served at 100 and 200 ms.
    return std::max<Clock::duration>(Clock::duration::zero(), at - now);
}

std::optional<CheckBudget::Clock::time_point> CheckBudget::nextServing() const {
    if (line_.empty()) return std::nullopt;
    // The moment mayCheck becomes true again; it may already have passed, and a timer set to it
    // then fires at once.
    return paidBy_ - kInterval * static_cast<int>(kWrongPasswordsPerSecond - 1);
}

void CheckBudget::leave(Ticket ticket) {
    // Tickets only grow from 1, so this removes at most one waiter.
    std::erase_if(line_, [ticket](const Waiter& w) { return w.ticket == ticket; });
}

void CheckBudget::update(const std::string& key, unsigned misses) {
    for (Waiter& w : line_) {
        // New misses move the waiter in next()'s order and can change who is last when the line is
        // full.
        if (w.key == key) w.misses = misses;
    }
}

// The attempts waiting for the budget: each is woken with true when its check has come, false
// when it is refused. The timers are made on the event loop of the first attempt that needs them.
struct LoginThrottle::Line : std::enable_shared_from_this<LoginThrottle::Line> {
    CheckBudget budget;
    std::unordered_map<CheckBudget::Ticket, Promise<bool>> waiting;
    std::optional<asio::steady_timer> serveTimer;
    std::optional<asio::steady_timer> reportTimer;
    bool limited = false;  // the limit was reached within the current report period
    // Attempts that waited, and attempts refused or displaced, since the last report.
    std::size_t waited = 0;
    std::size_t refused = 0;

    // The timers are bound to the executor of the first checkTurn call; later calls keep them.
    void attach(const asio::any_io_executor& executor) {
        if (!serveTimer) serveTimer.emplace(executor);
        if (!reportTimer) reportTimer.emplace(executor);
    }

    void settle(CheckBudget::Ticket ticket, bool go) {
        auto it = waiting.find(ticket);
        // A ticket not or no longer registered is ignored; the entry leaves the map before the
        // value is set.
        if (it == waiting.end()) return;
        Promise<bool> turn = std::move(it->second);
        waiting.erase(it);
        turn.setValue(go);
    }

    void serveDue() {
        for (CheckBudget::Ticket ticket : budget.serve(Clock::now())) settle(ticket, true);
        std::optional<Clock::time_point> next = budget.nextServing();
        if (!next || !serveTimer) return;
        // A new expiry cancels a pending wait, whose handler sees an error and returns, so only
        // the latest schedule stands; the weak pointer makes a late callback do nothing once the
        // Line is gone.
        serveTimer->expires_at(*next);
        serveTimer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto line = weak.lock()) line->serveDue();
        });
    }

    // Displacements count as refusals. Only the first limit reached in a quiet period logs and
    // starts the report timer.
    void limitReached(bool wasRefused) {
        ++(wasRefused ? refused : waited);
        if (limited || !reportTimer) return;
        limited = true;
        writeLogLine("login: more than " + std::to_string(kWrongPasswordsPerSecond) +
                     " password checks a second for the whole console; further attempts wait their turn "
                     "(addresses with the fewest recent misses first) or are refused unchecked");
        armReport();
    }

    void armReport() {
        reportTimer->expires_after(kCheckLimitReportPeriod);
        reportTimer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto line = weak.lock()) line->report();
        });
    }

    // A period with activity logs its counts and re-arms; the first period without any clears
    // limited and stops, so the next limit reached logs afresh.
    void report() {
        if (waited == 0 && refused == 0) {
            limited = false;
            writeLogLine("login: password checks back under the whole console's limit");
            return;
        }
        writeLogLine("login: in the last " + std::to_string(kCheckLimitReportPeriod.count()) + " s, " +
                     std::to_string(waited) + " attempts waited for a check and " + std::to_string(refused) +
                     " were refused unchecked");
        waited = refused = 0;
        armReport();
    }
};

// ---- Per address

namespace {

constexpr const char* kTrustedClientsVariable = "TAVRIN_LOGIN_TRUSTED_CLIENTS";

// kMaxTrustedClients, or the lower whole number the environment gives; another value is ignored
// with one log line.
std::size_t trustedClientsBound() {
    constexpr auto most = static_cast<std::int64_t>(kMaxTrustedClients);
    return static_cast<std::size_t>(wholeNumberFromEnvironment(kTrustedClientsVariable, most, most, "login"));
}

}  // namespace

LoginThrottle::LoginThrottle() : LoginThrottle(trustedClientsBound()) {}

LoginThrottle::LoginThrottle(std::size_t maxTrustedClients)
    : maxTrusted_(maxTrustedClients), line_(std::make_shared<Line>()) {}

LoginThrottle::~LoginThrottle() = default;

LoginThrottle::Entry& LoginThrottle::entry(const std::string& address, Clock::time_point now) {
    auto it = table_.find(address);
    if (it != table_.end()) {
        // splice moves the key to the most recently seen end without invalidating the iterator the
        // entry keeps.
        byAge_.splice(byAge_.end(), byAge_, it->second.age);
        return it->second;
    }
    // When the table is full, the address seen least recently is forgotten with its misses and
    // throttling.
    if (table_.size() >= kMaxThrottledAddresses) {
        // At most one notice per kLoginFailureWindow; the default time point means no notice yet,
        // so the first eviction logs.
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
    // further counts failures since throttling began: 0 gives 1 s, 3 gives 8 s, and 6 would give
    // 64 s, capped at 60 s; capping the shift at 16 keeps it from overflowing.
    const unsigned doublings = std::min(e.further, 16u);
    return std::min<Clock::duration>(kFirstLoginDelay * (1u << doublings), kMaxLoginDelay);
}

LoginThrottle::Admission LoginThrottle::admit(const std::string& address, Clock::time_point now) {
    auto it = table_.find(address);
    // An address with no entry is checked at once and gets no entry here, so clean attempts do not
    // fill the table.
    if (it == table_.end()) return {false, now};
    Entry& e = entry(address, now);
    // With further = 2 (4 s) and the last failure at t, an attempt from t + 64 s onward is
    // forgiven.
    if (e.throttled && !e.waiting && now - e.lastFailure >= delay(e) + kLoginFailureWindow) {
        // A quiet minute after the last wait: forgiven.
        e.throttled = false;
        e.further = 0;
        e.recent.clear();
    }
    if (!e.throttled) return {false, now};
    // The pending attempt holds the address's turn; notBefore is when that one will be checked.
    if (e.waiting) return {true, std::max(now, e.lastFailure + delay(e))};
    // Kept until failed, succeeded or release; an address that is not throttled never sets it, so
    // its attempts may run side by side.
    e.waiting = true;
    // With the last failure at t, further = 2 and an attempt at t + 1 s, the check is due at t + 4
    // s.
    return {false, std::max(now, e.lastFailure + delay(e))};
}

void LoginThrottle::countMiss(const std::string& key, Entry& e, Clock::time_point now) {
    // The count resets after a full window without a miss, so it counts a run of misses each
    // within 60 s of the previous.
    if (now - e.lastMiss >= kLoginFailureWindow) e.misses = 0;
    ++e.misses;
    e.lastMiss = now;
    // Keeps the budget line's order in step when this key has an attempt waiting there.
    line_->budget.update(key, e.misses);
}

void LoginThrottle::missed(const std::string& key, Clock::time_point now) { countMiss(key, entry(key, now), now); }

unsigned LoginThrottle::misses(const std::string& key, Clock::time_point now) const {
    auto it = table_.find(key);
    // A stale count reads as zero without being reset; countMiss resets it on the next miss.
    if (it == table_.end() || now - it->second.lastMiss >= kLoginFailureWindow) return 0;
    return it->second.misses;
}

void LoginThrottle::failed(const std::string& address, Clock::time_point now) {
    Entry& e = entry(address, now);
    // Every failure is also a miss and ends the address's pending attempt.
    countMiss(address, e, now);
    e.waiting = false;
    e.lastFailure = now;
    if (e.throttled) {
        ++e.further;
        return;
    }
    e.recent.push_back(now);
    // recent keeps the last five failure times: failures at 0, 10, 20, 30 and 40 s throttle at the
    // fifth, while failures every 20 s never do.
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

// A right password forgets the address entirely, misses included, so misses() then reports 0.
void LoginThrottle::succeeded(const std::string& address) {
    auto it = table_.find(address);
    if (it == table_.end()) return;
    byAge_.erase(it->second.age);
    table_.erase(it);
}

void LoginThrottle::release(const std::string& address) {
    auto it = table_.find(address);
    // Only ends the pending attempt; nothing is counted.
    if (it != table_.end()) it->second.waiting = false;
}

// ---- Trusted clients

bool LoginThrottle::trust(const std::string& id, Clock::time_point now) {
    auto it = trusted_.find(id);
    // A known client is refreshed to most recently seen even when refused below.
    if (it != trusted_.end()) {
        trustedByAge_.splice(trustedByAge_.end(), trustedByAge_, it->second.age);
        Trusted& t = it->second;
        // When refused here, LoginAttempt falls back to the address rules.
        if (t.busy || t.misses >= kTrustedMisses) return false;
        t.busy = true;
        return true;
    }
    if (trusted_.size() >= maxTrusted_) {
        // The one seen least recently that has no attempt under way.
        auto oldest = std::find_if(trustedByAge_.begin(), trustedByAge_.end(),
                                   [this](const std::string& key) { return !trusted_.at(key).busy; });
        if (oldest == trustedByAge_.end()) return false;
        if (now - lastTrustedFullNotice_ >= kLoginFailureWindow || lastTrustedFullNotice_ == Clock::time_point{}) {
            lastTrustedFullNotice_ = now;
            writeLogLine("login: " + std::to_string(maxTrusted_) +
                         " trusted clients with wrong passwords or attempts under way; forgetting the oldest");
        }
        trusted_.erase(*oldest);
        trustedByAge_.erase(oldest);
    }
    trustedByAge_.push_back(id);
    Trusted& t = trusted_[id];
    t.age = std::prev(trustedByAge_.end());
    t.busy = true;
    return true;
}

void LoginThrottle::trustedFailed(const std::string& id) {
    auto it = trusted_.find(id);
    if (it == trusted_.end()) return;
    it->second.busy = false;
    // Logs when the count reaches kTrustedMisses, once per client.
    if (++it->second.misses == kTrustedMisses) {
        writeLogLine("login: a trusted client gave " + std::to_string(kTrustedMisses) +
                     " wrong passwords; its attempts now come under the address and whole-console limits");
    }
}

void LoginThrottle::trustedSucceeded(const std::string& id) {
    auto it = trusted_.find(id);
    if (it == trusted_.end()) return;
    trustedByAge_.erase(it->second.age);
    trusted_.erase(it);
}

void LoginThrottle::trustedRelease(const std::string& id) {
    auto it = trusted_.find(id);
    if (it == trusted_.end()) return;
    it->second.busy = false;
    // Nothing on record: nothing to remember.
    if (it->second.misses == 0) trustedSucceeded(id);
}

unsigned LoginThrottle::trustedMisses(const std::string& id) const {
    auto it = trusted_.find(id);
    return it == trusted_.end() ? 0 : it->second.misses;
}

// ---- Whole console

asio::awaitable<bool> LoginThrottle::checkTurn(const std::string& key, bool trusted) {
    // The local copy keeps the Line, with its timers and the promise registered below, alive
    // across the suspension.
    std::shared_ptr<Line> line = line_;
    line->attach(co_await asio::this_coro::executor);
    const auto now = Clock::now();
    // A trusted attempt enters with 0 misses; its own record lives in trusted_, not in the address
    // table.
    CheckBudget::Arrival arrival = line->budget.arrive(key, trusted ? 0 : misses(key, now), now, trusted);
    // The waiter pushed out of a full line is woken with false and counted as refused.
    if (arrival.displaced) {
        line->settle(*arrival.displaced, false);
        line->limitReached(true);
    }
    if (arrival.outcome == CheckBudget::Outcome::Check) co_return true;
    if (arrival.outcome == CheckBudget::Outcome::Refused) {
        line->limitReached(true);
        co_return false;
    }
    line->limitReached(false);
    Promise<bool> turn;
    // Registered before serveDue so that a ticket served at once is found by settle; otherwise the
    // attempt would wait for a wake-up that never comes.
    line->waiting.emplace(arrival.ticket, turn);
    line->serveDue();
    const bool go = co_await turn.wait();
    co_return go;
}

void LoginThrottle::checkWasRight() {
    // The check returns to the budget and the line is served at once, so a waiter need not wait
    // for the timer.
    line_->budget.giveBack();
    line_->serveDue();
}

LoginThrottle::Clock::duration LoginThrottle::checksClearIn(Clock::time_point now) const {
    return line_->budget.clearIn(now);
}

// ---- One attempt

namespace {

// Whole seconds, rounded up, at least one.
std::chrono::seconds wholeSecondsFrom(LoginThrottle::Clock::duration wait) {
    // 1.2 s becomes 2 s, and zero or a negative wait becomes 1 s, so retry-after is never 0.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return std::max(seconds, std::chrono::seconds(1));
}

}  // namespace

LoginAttempt::~LoginAttempt() {
    // An attempt dropped after its turn was granted but before failed() or succeeded() frees its
    // claim, so the address's pending mark or the client's busy flag does not stick.
    if (state_ == State::Admitted) throttle_.release(key_);
    if (state_ == State::Trusted) throttle_.trustedRelease(*trustedId_);
}

asio::awaitable<bool> LoginAttempt::turn() {
    auto now = LoginThrottle::Clock::now();
    // The state is set first so the destructor releases the busy flag; the budget line sees the
    // key "trusted " + id.
    if (trustedId_ && throttle_.trust(*trustedId_, now)) {
        state_ = State::Trusted;
        co_return co_await throttle_.checkTurn("trusted " + *trustedId_, true);
    }
    LoginThrottle::Admission admission = throttle_.admit(key_, now);
    if (admission.refused) {
        // A refusal counts as a miss, which moves a waiting attempt of this address further back
        // in the budget line.
        throttle_.missed(key_, now);
        retryAfter_ = wholeSecondsFrom(admission.notBefore - now);
        co_return false;
    }
    // Set before sleeping so the destructor releases the address's pending mark should the attempt
    // end here.
    state_ = State::Admitted;
    if (admission.notBefore > now) {
        asio::steady_timer wait(co_await asio::this_coro::executor, admission.notBefore);
        co_await wait.async_wait(asio::use_awaitable);
    }
    const bool checked = co_await throttle_.checkTurn(key_);
    // Refused by the whole console's rule: the address's claim is released, the refusal counts as
    // a miss, and retry-after is when the line would clear.
    if (!checked) {
        state_ = State::Idle;
        throttle_.release(key_);
        now = LoginThrottle::Clock::now();
        throttle_.missed(key_, now);
        retryAfter_ = wholeSecondsFrom(throttle_.checksClearIn(now));
    }
    co_return checked;
}

void LoginAttempt::failed() {
    if (state_ == State::Trusted) {
        throttle_.trustedFailed(*trustedId_);
    } else {
        throttle_.failed(key_, LoginThrottle::Clock::now());
    }
    // Idle keeps the destructor from releasing a claim already reported.
    state_ = State::Idle;
}

void LoginAttempt::succeeded() {
    if (state_ == State::Trusted) {
        throttle_.trustedSucceeded(*trustedId_);
    } else {
        throttle_.succeeded(key_);
    }
    state_ = State::Idle;
    // Any right password, trusted or not, gives its check back to the whole console's budget.
    throttle_.checkWasRight();
}

}  // namespace tavrin::web
