// How receive loops wait: an idle loop has nothing scheduled until a write wakes it, no write is
// missed between threads, a busy loop looks on a timer and goes back to sleep once idle; and the
// count of frames in flight, from their write until their handler has ended.
#include "support/thread_bus.h"
#include "threadproxy_test_support.h"
#include "support/stdout_capture.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>

#include <atomic>

using namespace tavrin::threadproxy;
using namespace tavrin::utils;
using namespace tp_test;
using testing::HasSubstr;

namespace {

asio::awaitable<Json> countCall(std::atomic<int>* calls, Json) {
    ++*calls;
    co_return Json();
}

// Waits until the gate is cancelled, then fails when the data says so.
asio::awaitable<Json> heldFrame(asio::steady_timer* gate, Json data) {
    boost::system::error_code ignored;
    co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (data == "fail") throw ValueError("frame failed");
    co_return Json("done");
}

// Runs every handler that is ready now, without waiting for timers or wake-ups.
void runReady(asio::io_context& io) {
    if (io.stopped()) io.restart();
    io.poll();
}

}  // namespace

TEST(ThreadProxyWake, IdleLoopHasNothingScheduledUntilAWriteWakesIt) {
    for (auto busy : {0ms, 1ms}) {
        LoneProxy t;
        std::atomic<int> calls{0};
        t.proxy->on("count", [&calls](Json d) { return countCall(&calls, std::move(d)); });
        t.startLoop(busy);
        runReady(t.proxy->io());
        // Nothing to do: no timer looks at the channels.
        EXPECT_EQ(t.proxy->io().run_for(100ms), 0u) << busy.count();

        // The write comes once this thread sleeps in its loop again.
        std::atomic<bool> waiting{false};
        const pid_t loopThread = testsupport::currentTid();
        std::thread writer([&] {
            if (eventually([&] { return waiting && testsupport::threadSleeps(loopThread); }, 5s))
                t.sys->write(emit("count"));
        });
        bool handled = t.runUntil([&] {
            waiting = true;
            return calls == 1;
        });
        writer.join();
        EXPECT_TRUE(handled) << busy.count();
    }
}

TEST(ThreadProxyWake, NoWriteFromAnotherThreadIsMissed) {
    // Each write follows the handling of the one before at once, so that writes keep landing while
    // the receiver is between its last empty look and its sleep. A missed wake-up leaves a
    // message in its channel for good.
    struct Row {
        std::chrono::milliseconds busy;
        int rounds;  // a busy receiver takes up to `busy` for each
    };
    for (Row row : {Row{0ms, 20000}, Row{1ms, 1000}}) {
        LoneProxy t;
        std::atomic<int> calls{0};
        t.proxy->on("count", [&calls](Json d) { return countCall(&calls, std::move(d)); });
        t.startLoop(row.busy);
        std::thread receiver([&] { t.proxy->run(); });
        for (int round = 0; round < row.rounds; ++round) {
            (round % 2 == 0 ? *t.sys : *t.msg).write(emit("count"));
            auto deadline = std::chrono::steady_clock::now() + 5s;
            while (calls <= round && std::chrono::steady_clock::now() < deadline) {
            }
            if (calls <= round) break;
        }
        EXPECT_EQ(calls, row.rounds) << row.busy.count();
        t.proxy->shutdown();
        receiver.join();
    }
}

TEST(ThreadProxyWake, MessageBehindAHeldMutexIsTakenOnceTheMutexIsFree) {
    // The message is there before the loop starts, so no later write will wake the loop for it.
    for (auto busy : {0ms, 3ms}) {
        LoneProxy t;
        std::atomic<int> calls{0};
        t.proxy->on("count", [&calls](Json d) { return countCall(&calls, std::move(d)); });
        t.sys->write(emit("count"));
        std::atomic<bool> holding{false};
        std::atomic<bool> release{false};
        std::thread holder([&] {
            auto lock = t.sys->hold();
            holding = true;
            while (!release) std::this_thread::sleep_for(1ms);
        });
        ASSERT_TRUE(eventually([&] { return holding.load(); }));
        t.startLoop(busy);
        t.runUntil([] { return false; }, 30ms);
        EXPECT_EQ(calls, 0) << busy.count();
        release = true;
        holder.join();
        EXPECT_TRUE(t.runUntil([&] { return calls == 1; })) << busy.count();
    }
}

TEST(ThreadProxyWake, BusyLoopLooksOnItsTimerAndSleepsAgainOnceIdle) {
    LoneProxy t;
    std::atomic<int> calls{0};
    t.proxy->on("count", [&calls](Json d) { return countCall(&calls, std::move(d)); });
    t.startLoop(50ms);
    auto& io = t.proxy->io();
    runReady(io);

    // Woken by a write, and by another one right after it went back to sleep: busy from now on.
    t.sys->write(emit("count"));
    ASSERT_TRUE(t.runUntil([&] { return calls == 1; }));
    t.sys->write(emit("count"));
    ASSERT_TRUE(t.runUntil([&] { return calls == 2; }));
    runReady(io);  // the pass after it finds nothing: the loop now looks on its timer

    // A busy loop is not woken by writes: the next message waits for its look on the timer.
    t.msg->write(emit("count"));
    runReady(io);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(t.runUntil([&] { return calls == 3; }));

    // No more messages: one empty look, then sleep, with nothing left scheduled.
    t.runUntil([] { return false; }, 200ms);
    io.restart();
    EXPECT_EQ(io.run_for(300ms), 0u) << "the loop still looks on its timer";
    t.sys->write(emit("count"));
    EXPECT_TRUE(t.runUntil([&] { return calls == 4; }));
}

TEST(ThreadProxyFrames, CountedFromTheirWriteUntilTheirHandlerEnds) {
    auto asker = newThreadChannel(0);
    std::optional<LoneProxy> t(std::in_place);
    std::optional<asio::steady_timer> gate(std::in_place, t->proxy->io(), asio::steady_timer::time_point::max());
    t->proxy->on("newpkt", [&gate](Json d) { return heldFrame(&*gate, std::move(d)); });
    t->proxy->countInFlight("newpkt", 3);
    ThreadChannel& sys = *t->sys;
    ThreadChannel& msg = *t->msg;

    // Frames through both channels, one-way and asked; other actions are not frames.
    sys.write(emit("newpkt", "ok"));
    msg.write(emit("newpkt", "fail"));
    EXPECT_FALSE(sys.atLimit());
    sys.write(ThreadMessage{ThreadMessageKind::REQUEST, "newpkt", "ok", asker.get(), 9});
    sys.write(emit("other"));
    EXPECT_EQ(sys.inFlight(), 2u);
    EXPECT_EQ(msg.inFlight(), 1u);
    EXPECT_FALSE(sys.atLimit() || msg.atLimit());  // each channel counts its own frames

    // Taken from the channel, the frames stay in flight while their handlers wait.
    t->startLoop();
    runReady(t->proxy->io());
    EXPECT_EQ(sys.size() + msg.size(), 0u);
    EXPECT_EQ(sys.inFlight() + msg.inFlight(), 3u);

    // The limit never refuses a write: what to do at it is the sender's choice.
    sys.write(emit("newpkt", "ok"));
    EXPECT_EQ(sys.inFlight(), 3u);
    EXPECT_TRUE(sys.atLimit());

    // Ended, whether they succeeded or failed; the request's reply has gone out first.
    testing::internal::CaptureStderr();
    gate->cancel();
    bool drained = t->runUntil([&] { return sys.inFlight() + msg.inFlight() == 1 && asker->size() == 1; });
    std::string err = testsupport::capturedStderr();
    EXPECT_TRUE(drained) << sys.inFlight() << " " << msg.inFlight();
    EXPECT_THAT(err, HasSubstr("unhandled error: frame failed"));
    EXPECT_EQ(drain(*asker).at(0).json, "done");

    // The frame still waiting ends with the proxy that holds it.
    EXPECT_EQ(sys.inFlight(), 1u);
    auto sysChannel = t->sys;
    gate.reset();
    t.reset();
    EXPECT_EQ(sysChannel->inFlight(), 0u);
}

TEST(ThreadProxyFrames, FrameWithoutAHandlerEndsAtOnce) {
    LoneProxy t;
    t.proxy->countInFlight("newpkt", 1);
    t.sys->write(emit("newpkt"));
    EXPECT_TRUE(t.sys->atLimit());
    t.startLoop();
    EXPECT_TRUE(t.runUntil([&] { return t.sys->inFlight() == 0; }));
    EXPECT_FALSE(t.sys->atLimit());
}
