// The LoRa thread's hand-off under overload: while "worker" has its limit of frames in flight,
// received frames are dropped before they are handed over, counted, and reported in one line a
// second; once there is room again frames go through. A web thread at its limit of feed items
// holds no frame up. The worker and web threads here are stand-ins whose handlers can be held.
#include "threads/lora_thread.h"

#include "support/sim_knobs.h"
#include "support/stdout_capture.h"
#include "support/thread_bus.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace tavrin::threadproxy;
using namespace tavrin::threads;
using namespace tavrin::utils;
using tp_test::eventually;

namespace asio = boost::asio;

namespace {

// A thread's "newpkt" handler that keeps every frame in flight until it is opened.
struct HeldFrames {
    std::atomic<bool> open{false};
    std::mutex mutex;
    std::vector<int> numbers;  // the frames' numbers, in arrival order

    std::size_t size() {
        std::lock_guard lock(mutex);
        return numbers.size();
    }
    std::vector<int> copy() {
        std::lock_guard lock(mutex);
        return numbers;
    }
};

asio::awaitable<Json> holdFrame(HeldFrames* held, Json frame) {
    {
        std::lock_guard lock(held->mutex);
        const Json& p = frame["payload"];
        held->numbers.push_back(p.is_array() && p.size() >= 2 ? p[0].get<int>() * 256 + p[1].get<int>() : -1);
    }
    asio::steady_timer step(co_await asio::this_coro::executor);
    while (!held->open) {
        step.expires_after(2ms);
        co_await step.async_wait(asio::use_awaitable);
    }
    co_return Json();
}

// A frame numbered `n` (its two payload bytes) with nothing else set.
std::string payloadOnlyDatagram(int n) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X%02X", n / 256, n % 256);
    return std::string(R"({"payload":")") + hex + "\"}";
}

using testsupport::exampleConf;

// The counts of the "<n> frames dropped: <reason> busy" lines.
std::vector<int> dropLines(const std::string& text, const std::string& reason) {
    std::vector<int> counts;
    std::regex pattern("([0-9]+) frames dropped: " + reason + " busy");
    std::istringstream in(text);
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, m, pattern)) counts.push_back(std::stoi(m[1]));
    return counts;
}

int sum(const std::vector<int>& counts) {
    int total = 0;
    for (int c : counts) total += c;
    return total;
}

class LoraOverload : public testing::Test {
protected:
    void TearDown() override {
        worker.open = true;
        web.open = true;
        bus_.reset();
        sim_.reset();
        out_.restore();  // shows what it caught when the test failed
        testsupport::removeTree(dir);
    }

    // The stand-ins: "worker" with its limit, "web" with its limit, and the real "lora".
    void startThreads(std::size_t workerLimit, std::size_t webLimit) {
        bus_ = std::make_unique<tp_test::Bus>(exampleConf());
        HeldFrames* w = &worker;
        HeldFrames* v = &web;
        std::atomic<int>* counting = &counting_;
        bus_->addThread("worker", [w, workerLimit, counting](ThreadProxy& p) {
            p.countInFlight("newpkt", workerLimit);
            p.on("newpkt", [w](Json frame) { return holdFrame(w, std::move(frame)); });
            ++*counting;
        });
        bus_->addThread("web", [v, webLimit, counting](ThreadProxy& p) {
            p.countInFlight("newpkt", webLimit);
            p.on("newpkt", [v](Json frame) { return holdFrame(v, std::move(frame)); });
            ++*counting;
        });
        std::string gpio = dir + "/no-gpio";
        bus_->mainProxy().createThread("lora", [gpio](std::shared_ptr<ThreadProxy> p) {
            loraMainWith(std::move(p), LoraThreadOptions{gpio});
        });
        bus_->start();
        // Frames written before a stand-in counts them would never be counted.
        ASSERT_TRUE(eventually([&] { return counting_ == 2; }));
        ASSERT_TRUE(eventually([&] { return output().find("INFO: concentrator started\n") != std::string::npos; }));
    }

    void inject(int n) { simtest::injectDatagram(sim_->port, payloadOnlyDatagram(n)); }
    // Opens the held handlers of a thread and waits until its frames have all ended.
    bool release(HeldFrames& held, const std::string& thread) {
        held.open = true;
        return eventually([&] { return bus_->thread(thread).sysChannel()->inFlight() == 0; });
    }
    std::string output() const { return out_.text(); }
    bool atLimit(const std::string& thread) { return bus_->thread(thread).sysChannel()->atLimit(); }
    // A frame from the worker to "web", as the worker hands over each frame it is done with.
    void pushToWeb(int n) {
        Json frame = {{"payload", {n / 256, n % 256}}};
        bus_->thread("web").sysChannel()->write(
            ThreadMessage{ThreadMessageKind::EMIT, "newpkt", std::move(frame), nullptr, 0});
    }

    const std::string dir = testsupport::makeTempDir();
    HeldFrames worker;  // outlive the threads
    HeldFrames web;

private:
    testsupport::StdoutCapture out_{dir + "/stdout"};
    std::unique_ptr<simtest::SimKnobs> sim_ = std::make_unique<simtest::SimKnobs>(
        std::map<std::string, std::string>{{"LORAGW_SIM_RX_PORT", "0"}});
    std::atomic<int> counting_{0};  // stand-ins that count their frames in flight
    std::unique_ptr<tp_test::Bus> bus_;
};

}  // namespace

TEST_F(LoraOverload, WorkerAtItsLimitFramesAreDroppedCountedAndReportedInOneLine) {
    startThreads(4, 100);
    for (int n = 0; n < 10; ++n) inject(n);
    ASSERT_TRUE(eventually([&] { return !dropLines(output(), "worker").empty(); }, 10s));
    EXPECT_EQ(dropLines(output(), "worker"), std::vector<int>{6});
    EXPECT_EQ(worker.copy(), (std::vector<int>{0, 1, 2, 3}));  // the first four, in order

    // No drops, no line; once the worker has room, frames reach it again. The quiet time itself is
    // tested: a report period and a half without drops passes with no further line.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(dropLines(output(), "worker").size(), 1u);
    ASSERT_TRUE(release(worker, "worker"));
    for (int n = 10; n < 13; ++n) inject(n);
    ASSERT_TRUE(eventually([&] { return worker.size() == 7; }));
    EXPECT_EQ(worker.copy(), (std::vector<int>{0, 1, 2, 3, 10, 11, 12}));
}

TEST_F(LoraOverload, SustainedOverloadGivesOneLineASecondAndEveryDropIsCounted) {
    startThreads(1, 100);
    // One frame every 20 ms for about 2.5 s, all but the first dropped (the pace is what is tested).
    const int frames = 125;
    auto started = std::chrono::steady_clock::now();
    for (int n = 0; n < frames; ++n) {
        inject(n);
        std::this_thread::sleep_for(20ms);
    }
    double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(eventually([&] { return sum(dropLines(output(), "worker")) == frames - 1; }, 10s))
        << sum(dropLines(output(), "worker"));
    // A line a second (the last one after the flood), never a line per frame.
    double lines = static_cast<double>(dropLines(output(), "worker").size());
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, span + 1) << span;
}

TEST_F(LoraOverload, WebAtItsLimitNeverHoldsFramesUp) {
    // The feed behind the worker is full: frames still reach the worker, none is dropped for it.
    startThreads(100, 2);
    pushToWeb(1000);
    pushToWeb(1001);
    ASSERT_TRUE(eventually([&] { return web.size() == 2; }));
    ASSERT_TRUE(atLimit("web"));
    for (int n = 0; n < 3; ++n) inject(n);
    ASSERT_TRUE(eventually([&] { return worker.size() == 3; }, 10s));
    EXPECT_EQ(worker.copy(), (std::vector<int>{0, 1, 2}));
}
