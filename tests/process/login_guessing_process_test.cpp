// Password guessing from many addresses against the real gateway process: whatever the number of
// addresses, the console checks at most 10 passwords a second, answers the attempts beyond that
// like wrong passwords, and still lets the owner in from an address of their own.
#include "support/gateway.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/text.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

constexpr int kAddresses = 400;
constexpr int kGuessers = 24;

// The guessers' loopback addresses, 127.0.1.1 onwards.
std::string guesserAddress(int i) {
    i %= kAddresses;
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// Wrong passwords from the rotating addresses, on threads of their own, until stopped.
class Guessing {
public:
    explicit Guessing(Gateway& gw) : gw_(gw) {
        for (int t = 0; t < kGuessers; ++t) threads_.emplace_back([this] { run(); });
    }
    ~Guessing() { stop(); }
    void stop() {
        stopping_ = true;
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    int answered() const { return answered_; }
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
                r = gw_.rpc("login/password", wrongBody, guesserAddress(i));
            } catch (const std::runtime_error&) {
                ++unexpected_;
                continue;
            }
            if (r.status == 403 && r.body == R"({"error":{"code":23009,"message":"Invalid password"}})") {
                ++answered_;
            } else {
                ++unexpected_;
            }
            std::lock_guard lock(mutex_);
            last_ = Clock::now();
        }
    }

    Gateway& gw_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> next_{0};
    std::atomic<int> answered_{0};
    std::atomic<int> unexpected_{0};
    std::mutex mutex_;
    Clock::time_point last_;
};

// The attempts that the console's reports say it refused without a check.
int refusedUnchecked(const std::string& out) {
    static const std::regex report("login: in the last 10 s, [0-9]+ attempts waited for a check and ([0-9]+) were refused unchecked");
    int refused = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it) refused += std::stoi((*it)[1]);
    return refused;
}

}  // namespace

TEST(LoginGuessingProcess, ManyAddressesGetTenChecksASecondAndTheOwnerStillGetsIn) {
    Gateway gw;
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    const Clock::time_point began = Clock::now();
    Guessing guessing(gw);
    ASSERT_TRUE(gw.waitFor("login: more than 10 password checks a second for the whole console; ", 20s)) << gw.out();
    // Every guessing address has missed five times, as in a round of 2,000 guesses.
    ASSERT_TRUE(gw.waitUntil([&] { return guessing.answered() >= 5 * kAddresses; }, 60s)) << guessing.answered();

    // The owner, from an address of their own, gets in within three attempts a second apart.
    const Json right = {{"username", "admin"}, {"password", Gateway::kPassword}};
    int attempts = 0;
    bool in = false;
    while (!in && attempts < 3) {
        if (attempts > 0) gw.pause(1s);
        ++attempts;
        in = gw.rpc("login/password", right, "127.0.9.9").status == 200;
    }
    EXPECT_TRUE(in) << "after " << attempts << " attempts";

    guessing.stop();
    const double seconds = std::chrono::duration<double>(guessing.lastAnswer() - began).count();
    EXPECT_EQ(guessing.unexpected(), 0);
    // The reports cover the guessing once the console says the checks are back under the limit.
    ASSERT_TRUE(gw.waitFor("login: password checks back under the whole console's limit\n", 40s)) << gw.out();
    const int checked = guessing.answered() - refusedUnchecked(gw.out());
    // Ten a second, and ten at once at the start.
    EXPECT_LE(checked, static_cast<int>(10 * seconds) + 10 + 1)
        << guessing.answered() << " guesses in " << seconds << " s";
    EXPECT_GT(checked, 0);
    gw.expectHealthy();
}
