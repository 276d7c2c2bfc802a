#include "threads/lora_thread.h"

#include "lorawan/lorawan_utils.h"
#include "sx1301/concentrator_calls.h"
#include "sx1301/concentrator_starter.h"
#include "sx1301/counter_clock.h"
#include "sx1301/radio_json.h"
#include "sx1301/receive_failures.h"
#include "sx1301/transmitter.h"
#include "threadproxy/drop_report.h"
#include "timestamp/timestamp.h"
#include "utils/asio.h"
#include "utils/co_spawn.h"
#include "utils/env_limit.h"
#include "utils/json_read.h"
#include "utils/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

using tavrin::lorawan::LoraWanPacket;
using tavrin::lorawan::toHex;
using tavrin::sx1301::ConcentratorCalls;
using tavrin::sx1301::ConcentratorStarter;
using tavrin::sx1301::CounterClock;
using tavrin::sx1301::QueuedSend;
using tavrin::sx1301::ReceiveFailures;
using tavrin::sx1301::StarterOptions;
using tavrin::sx1301::Transmitter;
using tavrin::sx1301::libraryCalls;
using tavrin::sx1301::receivedFrameMessage;
using tavrin::sx1301::to;
using tavrin::threadproxy::DropReport;
using tavrin::threadproxy::ThreadChannel;
using tavrin::threadproxy::ThreadProxy;
using tavrin::timestamp::systemRealTime;
using tavrin::timestamp::toString;
using tavrin::utils::Json;
using tavrin::utils::currentThreadId;
using tavrin::utils::jsonGetOr;
using tavrin::utils::limitFromEnvironment;
using tavrin::utils::spawnDetached;
using tavrin::utils::writeLogLine;

namespace tavrin::threads {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStoppedIdle = 300ms;      // main loop step while the concentrator is stopped
// After a receive call that gave nothing: kEmptyReceiveIdle while frames come, kQuietReceiveIdle
// once none came for kQuietAfter and no send is waiting or on the air. The concentrator holds 16
// frames, more than arrive in kQuietReceiveIdle after a quiet second; a send queued meanwhile ends
// the pause.
constexpr auto kEmptyReceiveIdle = 3ms;
constexpr auto kQuietReceiveIdle = 10ms;
constexpr auto kQuietAfter = 1s;
// Receive calls that fail are repeated every kReceiveFailurePause; when they have failed for
// ReceiveFailures::kLimit (TAVRIN_RECEIVE_FAILURE_LIMIT_MS, for tests), the concentrator is
// restarted.
constexpr auto kReceiveFailurePause = 100ms;
constexpr const char* kReceiveFailureLimitVariable = "TAVRIN_RECEIVE_FAILURE_LIMIT_MS";
// How long a frame's count places the counter: CounterClock::kMemory, unless tests shorten it.
constexpr const char* kCounterMemoryVariable = "TAVRIN_COUNTER_MEMORY_MS";

// What the LoRa thread holds besides its proxy: the concentrator's start and its transmitter, as
// this thread sees them. Made once by the thread procedure and kept alive by the action handlers,
// which the proxy drops only after every coroutine of its event loop.
struct LoraThread {
    LoraThread(ThreadProxy& p, ConcentratorCalls calls, std::string gpioDir, CounterClock counter)
        : proxy(p),
          library(calls),
          transmitter(calls, counter),
          starter(p.executor(), calls,
                  StarterOptions{.gpioDir = std::move(gpioDir),
                                 .running = [this](uint64_t run) { transmitter.newRun(run); },
                                 .stopped = [this] { transmitter.stopped(); }}) {}

    ThreadProxy& proxy;
    ConcentratorCalls library;
    Transmitter transmitter;
    ConcentratorStarter starter;
    asio::steady_timer* receiveIdle = nullptr;  // the main loop's pause after an empty receive call
    std::chrono::milliseconds receiveFailureLimit = ReceiveFailures::kLimit;
};

using LoraThreadRef = std::shared_ptr<LoraThread>;

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Hands received frames on to "worker" as "newpkt". The worker sets a limit on the frames in flight
// through it (queued or being handled); while it is at that limit, a received frame is dropped
// here, before anything is built for it. This is the one place where the gateway drops frames under
// overload: nothing queues up behind a busy worker, and the frames that are taken go through at
// full speed. The console never holds frames up: the worker drops feed items, not frames, when the
// web thread is behind. Drops are counted and reported once a second while they go on:
// "<n> frames dropped: worker busy".
class FrameHandOff {
public:
    explicit FrameHandOff(ThreadProxy& proxy) : proxy_(proxy), drops_(proxy.executor(), "frames dropped: worker busy") {}

    asio::awaitable<void> pass(const lgw_pkt_rx_s& frame, Clock::time_point readAt) {
        if (!worker_) worker_ = co_await proxy_.getChannel("worker");
        if (worker_->atLimit()) {
            drops_.drop();
            co_return;
        }
        co_await proxy_.send(worker_, "newpkt", receivedFrameMessage(frame, readAt));
    }

private:
    ThreadProxy& proxy_;
    ThreadChannel* worker_ = nullptr;
    DropReport drops_;
};

// What the receive calls of the main loop share: the receive buffer, the hand-off, the timer of
// the pause after an empty call (one timer serves them all), when the last frame came, and the
// failures.
struct Receiving {
    Receiving(ThreadProxy& proxy, std::chrono::milliseconds failureLimit)
        : handOff(proxy), idle(proxy.io()), failures(failureLimit) {}
    lgw_pkt_rx_s buffer[LGW_PKT_FIFO_SIZE];
    FrameHandOff handOff;
    asio::steady_timer idle;
    Clock::time_point lastFrame = Clock::now();
    ReceiveFailures failures;
};

// One receive call: each frame goes to "worker" as "newpkt"; pauses after an empty or failed call.
// True when the receive calls have failed for the limit: the concentrator is to be restarted.
asio::awaitable<bool> receiveOnce(LoraThread& lora, Receiving& rx) {
    int n = lora.library.receive(LGW_PKT_FIFO_SIZE, rx.buffer);
    const Clock::time_point now = Clock::now();
    const uint64_t run = lora.starter.run();
    if (n < 0) {
        if (rx.failures.failed(now, run)) co_return true;
        co_await pause(kReceiveFailurePause);
        co_return false;
    }
    rx.failures.received(run);
    if (n == 0) {
        const bool quiet = now - rx.lastFrame >= kQuietAfter && !lora.transmitter.busy();
        rx.idle.expires_after(quiet ? kQuietReceiveIdle : kEmptyReceiveIdle);
        co_await rx.idle.async_wait(asio::as_tuple(asio::use_awaitable));  // a queued send cancels it
        co_return false;
    }
    if (n > LGW_PKT_FIFO_SIZE) n = LGW_PKT_FIFO_SIZE;
    rx.lastFrame = now;
    for (int i = 0; i < n; ++i) lora.transmitter.frameRead(rx.buffer[i], now);
    for (int i = 0; i < n; ++i) co_await rx.handOff.pass(rx.buffer[i], now);
    co_return false;
}

// The main loop, from the thread's start: idles while the concentrator is stopped; otherwise hands
// the next queued packet to the concentrator once the transmitter is free, makes one receive call,
// and looks at the transmitter. Reception never waits for a send: a send that waits for its time or
// is on the air is followed between receive calls, and two sends have a receive call between them.
// Receive calls that keep failing restart the concentrator; the loop goes on whatever comes of it
// (a start that fails goes on being retried).
asio::awaitable<void> serve(LoraThreadRef lora) {
    Receiving rx(lora->proxy, lora->receiveFailureLimit);
    lora->receiveIdle = &rx.idle;
    struct Forget {
        LoraThread& lora;
        ~Forget() { lora.receiveIdle = nullptr; }
    } forget{*lora};
    for (;;) {
        if (!lora->starter.started()) {
            co_await pause(kStoppedIdle);
            continue;
        }
        if (std::optional<QueuedSend> send = lora->transmitter.next()) {
            writeLogLine(toString(systemRealTime()) + " send " + toHex(send->packet.payload));
            lora->transmitter.begin(*send, Clock::now());
        }
        if (co_await receiveOnce(*lora, rx)) {
            co_await lora->starter.restartLogged();
            continue;
        }
        if (lora->transmitter.onAir() && lora->starter.started()) lora->transmitter.follow(Clock::now());
    }
}

// Asks "main" for the configuration and starts the concentrator with it.
asio::awaitable<void> loraMainAsync(LoraThreadRef lora) {
    co_await lora->starter.startWith(lora->proxy.ask("main", "conf"));
}

asio::awaitable<Json> restart(LoraThreadRef lora) { co_return co_await lora->starter.restart(); }

asio::awaitable<void> reload(LoraThreadRef lora, Json conf) {
    lora->starter.reload(conf);
    co_return;
}

asio::awaitable<void> stop(LoraThreadRef lora) {
    lora->starter.stop();
    co_return;
}

// Queues a packet and replies null, or refuses it while the concentrator does not run (but for the
// pause of "restart") or when the transmitter's queue is full: one line, and the reply
// {"refused": <reason>}. A refusal is an answer, not a failure of the thread. The message may name
// the device the packet is for ("device": "DevEUI <eui>" or "DevAddr <addr>"), for its lines.
asio::awaitable<Json> queue(LoraThreadRef lora, Json data) {
    QueuedSend send{to<LoraWanPacket>(data), jsonGetOr<std::string>(data, "device", "")};
    const ConcentratorStarter& starter = lora->starter;
    const std::string refused = lora->transmitter.queue(
        std::move(send), starter.takesSends() ? std::nullopt : std::optional<std::string_view>(starter.downReason()));
    if (!refused.empty()) co_return Json{{"refused", refused}};
    if (lora->receiveIdle) lora->receiveIdle->cancel();  // it goes out at once, not after the pause
    co_return Json();
}

}  // namespace

void loraMainWith(std::shared_ptr<ThreadProxy> proxy, LoraThreadOptions options) {
    writeLogLine("LoRa thread started threadId=" + std::to_string(currentThreadId()));
    const auto receiveFailureLimit = limitFromEnvironment(kReceiveFailureLimitVariable, ReceiveFailures::kLimit, "lora");
    const CounterClock counter(std::min<std::chrono::milliseconds>(
        limitFromEnvironment(kCounterMemoryVariable, CounterClock::kMemory, "lora"), CounterClock::kMemory));
    auto lora = std::make_shared<LoraThread>(*proxy, libraryCalls(), std::move(options.gpioDir), counter);
    lora->receiveFailureLimit = receiveFailureLimit;
    proxy->on("restart", [lora](Json) { return restart(lora); });
    proxy->on("reload", [lora](Json conf) { return reload(lora, std::move(conf)); });
    proxy->on("stop", [lora](Json) { return stop(lora); });
    proxy->on("send", [lora](Json data) { return queue(lora, std::move(data)); });
    spawnDetached(proxy->io(), proxy->poll());
    spawnDetached(proxy->io(), serve(lora));
    spawnDetached(proxy->io(), loraMainAsync(lora));
    proxy->run();
}

void loraMain(std::shared_ptr<ThreadProxy> proxy) { loraMainWith(std::move(proxy), LoraThreadOptions{}); }

}  // namespace tavrin::threads
