// Password guessing against the real gateway process: whatever the number of addresses, the
// console checks at most 10 passwords a second and answers the attempts it did not check with 429;
// the owner still gets in from an address of their own, and a client that logged in before (its
// device cookie) gets in from anywhere, behind the guessers' own address or on a new one.
#include "support/gateway.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/text.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// `count` loopback addresses (at most 63,500), 127.<second>.1.1 onwards, taken in turn.
std::function<std::string(int)> rotating(int second, int count) {
    return [second, count](int i) {
        i %= count;
        return "127." + std::to_string(second) + "." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    };
}

// Whether a reply is the refusal of an attempt whose password was not checked: 429, Retry-After
// in whole seconds and the same number in the message.
bool refusedUnchecked(const HttpReply& r) {
    const std::vector<std::string> after = r.header("Retry-After");
    if (r.status != 429 || after.size() != 1 || !std::regex_match(after[0], std::regex("[1-9][0-9]?"))) return false;
    return r.body == R"({"error":{"code":25000,"message":"too many login attempts: try again in )" + after[0] + R"( s"}})";
}

// Wrong passwords on threads of their own, the n-th from address(n), without pause until stopped.
class Guessing {
public:
    Guessing(Gateway& gw, int threads, std::function<std::string(int)> address) : gw_(gw), address_(std::move(address)) {
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
    }
    ~Guessing() { stop(); }
    void stop() {
        stopping_ = true;
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    int checked() const { return checked_; }  // answered "Invalid password"
    int refused() const { return refused_; }  // answered 429
    int unexpected() const { return unexpected_; }
    Clock::time_point lastAnswer() {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    void run() {
        const Json wrongBody = {{"username", "admin"}, {"password", "not it"}};
        while (!stopping_) {
            const int i = next_++;
            HttpReply r;
            try {
                r = gw_.rpc("login/password", wrongBody, address_(i));
            } catch (const std::runtime_error&) {
                ++unexpected_;
                continue;
            }
            if (r.status == 403 && r.body == R"({"error":{"code":23009,"message":"Invalid password"}})") {
                ++checked_;
            } else if (refusedUnchecked(r)) {
                ++refused_;
            } else {
                ++unexpected_;
            }
            std::lock_guard lock(mutex_);
            last_ = Clock::now();
        }
    }

    Gateway& gw_;
    std::function<std::string(int)> address_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> next_{0};
    std::atomic<int> checked_{0};
    std::atomic<int> refused_{0};
    std::atomic<int> unexpected_{0};
    std::mutex mutex_;
    Clock::time_point last_;
};

// The attempts that the console's reports say its line refused without a check.
int lineRefusals(const std::string& out) {
    static const std::regex report("login: in the last 10 s, [0-9]+ attempts waited for a check and ([0-9]+) were refused unchecked");
    int refused = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it) refused += std::stoi((*it)[1]);
    return refused;
}

// A login from `source` sending the cookie ("name=value") when there is one.
HttpReply login(Gateway& gw, const std::string& source, const std::string& cookie = {}) {
    const std::string headers = cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n";
    const Json right = {{"username", "admin"}, {"password", Gateway::kPassword}};
    return httpExchange(static_cast<std::uint16_t>(gw.port), postRequest("/rpc/login/password", right.dump(), headers),
                        90s, source);
}

// The device cookie a login reply sets, as a client sends it back ("" when none).
std::string deviceCookie(const HttpReply& r) {
    const std::vector<std::string> set = r.header("Set-Cookie");
    return set.empty() ? std::string() : set.front().substr(0, set.front().find(';'));
}

// The owner's tries, a second apart, at most three: how many it took to get in (0: never).
int ownerGetsIn(Gateway& gw, const std::string& source, const std::string& cookie) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (attempt > 1) gw.pause(1s);
        const HttpReply r = login(gw, source, cookie);
        if (r.status == 200) {
            EXPECT_FALSE(deviceCookie(r).empty()) << "a fresh cookie comes with every login";
            return attempt;
        }
    }
    return 0;
}

}  // namespace

TEST(LoginGuessingProcess, ManyAddressesGetTenChecksASecondAndTheOwnerStillGetsIn) {
    constexpr int kAddresses = 400;
    Gateway gw;
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    const Clock::time_point began = Clock::now();
    Guessing guessing(gw, 24, rotating(0, kAddresses));
    ASSERT_TRUE(gw.waitFor("login: more than 10 password checks a second for the whole console; ", 20s)) << gw.out();
    // Every guessing address has missed five times, as in a round of 2,000 guesses.
    ASSERT_TRUE(gw.waitUntil([&] { return guessing.checked() + guessing.refused() >= 5 * kAddresses; }, 60s))
        << guessing.checked() << " + " << guessing.refused();

    // The owner, from an address of their own and without a cookie, gets in within three attempts
    // a second apart: fewer misses than any guesser.
    EXPECT_GT(ownerGetsIn(gw, "127.0.9.9", ""), 0);

    guessing.stop();
    const double seconds = std::chrono::duration<double>(guessing.lastAnswer() - began).count();
    EXPECT_EQ(guessing.unexpected(), 0);
    EXPECT_GT(guessing.refused(), 0);
    // Ten a second, and ten at once at the start.
    EXPECT_LE(guessing.checked(), static_cast<int>(10 * seconds) + 10 + 1)
        << guessing.checked() << " checked in " << seconds << " s";
    EXPECT_GT(guessing.checked(), 0);
    // The reports cover the guessing once the console says the checks are back under the limit;
    // every refusal they count was answered 429.
    ASSERT_TRUE(gw.waitFor("login: password checks back under the whole console's limit\n", 40s)) << gw.out();
    EXPECT_LE(lineRefusals(gw.out()), guessing.refused());
    gw.expectHealthy();
}

// Behind a proxy every client comes from its address: guessers keep that address throttled, with
// an attempt always waiting, and every other attempt from it is refused unchecked.
TEST(LoginGuessingProcess, BehindTheGuessersOwnAddressTheOwnerWithACookieGetsIn) {
    Gateway gw;
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    const std::string cookie = deviceCookie(login(gw, "127.0.0.1"));
    ASSERT_FALSE(cookie.empty());

    Guessing guessing(gw, 8, [](int) { return std::string("127.0.0.1"); });
    ASSERT_TRUE(gw.waitFor("login from 127.0.0.1 throttled: 5 wrong passwords within 60 s", 20s)) << gw.out();
    // A few seconds of it: the address is shut, its attempts refused unchecked by the hundred.
    ASSERT_TRUE(gw.waitUntil([&] { return guessing.refused() >= 300; }, 60s)) << guessing.refused();

    EXPECT_GT(ownerGetsIn(gw, "127.0.0.1", cookie), 0);
    guessing.stop();
    EXPECT_EQ(guessing.unexpected(), 0);
    gw.expectHealthy();
}

// Guessers on fresh addresses without end (as an IPv6 /48 gives them) fill the whole console's
// line with addresses as clean as the owner's new one: a tie, refused unchecked.
TEST(LoginGuessingProcess, OnTwentyThousandAddressesTheOwnerWithACookieGetsInFromANewOne) {
    Gateway gw;
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    const std::string cookie = deviceCookie(login(gw, "127.200.0.1"));
    ASSERT_FALSE(cookie.empty());

    Guessing guessing(gw, 32, rotating(1, 20000));
    ASSERT_TRUE(gw.waitFor("login: more than 10 password checks a second for the whole console; ", 20s)) << gw.out();
    ASSERT_TRUE(gw.waitUntil([&] { return guessing.refused() >= 300; }, 60s)) << guessing.refused();

    EXPECT_GT(ownerGetsIn(gw, "127.200.0.2", cookie), 0);
    guessing.stop();
    EXPECT_EQ(guessing.unexpected(), 0);
    gw.expectHealthy();
}

// The trusted clients the console remembers are bounded (lowered here from 1,024 to 2): the third
// cookie with a wrong password makes it forget the oldest, says so once, and every login is still
// answered.
TEST(LoginGuessingProcess, TheTrustedClientsRememberedAreBounded) {
    Gateway gw(Gateway::Env{{"TAVRIN_LOGIN_TRUSTED_CLIENTS", "2"}});
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    std::vector<std::string> cookies;
    for (int i = 0; i < 3; ++i) cookies.push_back(deviceCookie(login(gw, "127.0.0.1")));
    const std::string wrong = Json{{"username", "admin"}, {"password", "not it"}}.dump();
    for (const std::string& cookie : cookies) {
        ASSERT_FALSE(cookie.empty());
        const HttpReply r = httpExchange(static_cast<std::uint16_t>(gw.port),
                                         postRequest("/rpc/login/password", wrong, "Cookie: " + cookie + "\r\n"), 90s);
        EXPECT_EQ(r.status, 403) << r.body;
    }
    EXPECT_TRUE(gw.waitFor(
        "login: 2 trusted clients with wrong passwords or attempts under way; forgetting the oldest\n"));
    EXPECT_EQ(login(gw, "127.0.0.1", cookies.front()).status, 200);
    gw.expectHealthy();
}
