#include "threads/lora_thread.h"

#include "config/sx1301_conf.h"
#include "lorawan/lorawan_radio.h"
#include "lorawan/lorawan_utils.h"
#include "sx1301/counter_clock.h"
#include "sx1301/radio_json.h"
#include "sx1301/sx1301_conf.h"
#include "threadproxy/drop_report.h"
#include "timestamp/timestamp.h"
#include "utils/asio.h"
#include "utils/json_read.h"
#include "utils/log.h"
#include "utils/spawn.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using tavrin::lorawan::LoraWanPacket;
using tavrin::lorawan::timeOnAir;
using tavrin::lorawan::toHex;
using tavrin::lorawan::to_lgw_pkt_tx_s;
using tavrin::sx1301::CountOrigin;
using tavrin::sx1301::CounterClock;
using tavrin::sx1301::GpioWrite;
using tavrin::sx1301::IOError;
using tavrin::sx1301::RecentRequests;
using tavrin::sx1301::hardResetSteps;
using tavrin::sx1301::kLatestAnswer;
using tavrin::sx1301::loraRecv;
using tavrin::sx1301::loraSend;
using tavrin::sx1301::loraStart;
using tavrin::sx1301::loraStatus;
using tavrin::sx1301::loraStop;
using tavrin::sx1301::to;
using tavrin::sx1301::toJson;
using tavrin::sx1301::writeGpioFile;
using tavrin::threadproxy::DropReport;
using tavrin::threadproxy::ThreadChannel;
using tavrin::threadproxy::ThreadProxy;
using tavrin::timestamp::systemRealTime;
using tavrin::timestamp::toString;
using tavrin::utils::Json;
using tavrin::utils::currentThreadId;
using tavrin::utils::errorText;
using tavrin::utils::jsonFind;
using tavrin::utils::spawnDetached;
using tavrin::utils::writeLogLine;
using tavrin::config::parseSx1301Conf;
using tavrin::config::readResetPin;
using tavrin::config::Sx1301Conf;

namespace tavrin::threads {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStoppedIdle = 300ms;      // main loop step while the concentrator is stopped
constexpr auto kEmptyReceiveIdle = 3ms;   // after a receive call that gave nothing
constexpr auto kReceiveFailurePause = 300ms;  // after a failed receive call, instead of spinning
// A transmitter that is still not free this long after the frame's time on air ended (counted from
// its scheduled time for a timestamped send) is given up on: one error line, and the next send goes.
constexpr auto kTxDoneMargin = 1000ms;
// A timestamped send reaches the concentrator at least kTxMinAhead before its time and at most
// kTxMaxAhead: handed a count already passed, the chip would wait for its counter to come round
// again (about 71 minutes); no receive window opens later than kLatestAnswer after its frame.
constexpr auto kTxMinAhead = 5ms;
constexpr auto kTxMaxAhead = kLatestAnswer;
constexpr auto kRestartPause = 1000ms;    // between the stop and the start of "restart"
constexpr auto kStartRetryPause = 3s;      // between two start attempts, on the thread's timer
// Sends waiting for the transmitter (the one on air not counted); a send beyond them is refused.
constexpr std::size_t kMaxWaitingSends = 16;
constexpr std::size_t kJoinRequestSize = 23;

bool isJoinRequest(const lgw_pkt_rx_s& frame) {
    return frame.status == STAT_CRC_OK && frame.size == kJoinRequestSize && (frame.payload[0] >> 5) == 0;
}

// The send on the air (or scheduled in the concentrator) and when it is given up on.
struct Transmission {
    Clock::time_point begins;
    Clock::time_point giveUp;
};

// What the LoRa thread holds besides its proxy: the concentrator as this thread sees it. Made once
// by the thread procedure and kept alive by the action handlers, which the proxy drops only after
// every coroutine of its event loop.
struct LoraThread {
    LoraThread(ThreadProxy& p, std::string gpio) : proxy(p), gpioDir(std::move(gpio)) {}

    int64_t resetPin = 0;                 // GPIO of the reset line; read once, at thread start
    bool started = false;                 // whether the concentrator runs
    // From the stop of "restart" until its first start attempt: sends are still queued.
    bool restarting = false;
    std::string downReason = "waiting for the configuration";  // why it does not run
    // Moved on by every stop and start: a start attempt in progress that finds it moved gives up.
    uint64_t startGeneration = 0;
    std::deque<LoraWanPacket> sendQueue;  // waiting for transmission, first in first out
    std::optional<Transmission> onAir;
    ThreadProxy& proxy;
    Sx1301Conf radioConf{};               // what the next start applies
    uint64_t confVersion = 0;             // moved on by every "reload" that read a configuration
    std::string reloadRefused;            // why the last "reload" was not taken; empty when it was
    std::string gpioDir;
    uint64_t run = 0;                     // counts the starts of the concentrator
    CounterClock counter;                 // the counter of the current run
    RecentRequests requests;

    void apply() {
        try {
            sx1301::apply(radioConf);
        } catch (const std::exception& e) {
            notStarted(e.what());
            throw;
        }
    }

    void notStarted(std::string_view reason) {
        started = false;
        restarting = false;
        if (reason.rfind("ERROR: ", 0) == 0) reason.remove_prefix(7);
        downReason = reason;
    }

    void running() {
        started = true;
        restarting = false;
        downReason.clear();
        ++run;
        counter.forget();  // the counter starts again with the concentrator
        writeLogLine("INFO: concentrator started");
    }

    void stop() {
        notStarted("stopped");
        ++startGeneration;
        onAir.reset();  // whatever was on the air ends with the concentrator
        loraStop();
        writeLogLine("INFO: concentrator stopped");
    }

    // A configuration the reader refuses leaves `radioConf` as it was; the next "restart" says so.
    void reload(const Json& conf) {
        try {
            radioConf = parseSx1301Conf(jsonFind(conf, "SX1301_conf"));
        } catch (const std::exception& e) {
            reloadRefused = e.what();
            writeLogLine("ERROR: radio settings not taken: " + reloadRefused);
            return;
        }
        reloadRefused.clear();
        ++confVersion;
    }

    // A frame just read: its count maps the counter, and a join request is remembered for its answers.
    void frameRead(const lgw_pkt_rx_s& frame, Clock::time_point readAt) {
        counter.frameRead(frame.count_us, readAt);
        if (isJoinRequest(frame) && requests.remember(frame.count_us, run, readAt)) {
            writeLogLine("more than " + std::to_string(RecentRequests::kMaxRequests) + " join requests in " +
                         std::to_string(RecentRequests::kWindow.count()) +
                         " s: the oldest are forgotten and not answered");
        }
    }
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

    asio::awaitable<void> pass(const lgw_pkt_rx_s& frame) {
        if (!worker_) worker_ = co_await proxy_.getChannel("worker");
        if (worker_->atLimit()) {
            drops_.drop();
            co_return;
        }
        co_await proxy_.send(worker_, "newpkt", toJson(frame));
    }

private:
    ThreadProxy& proxy_;
    ThreadChannel* worker_ = nullptr;
    DropReport drops_;
};

// What the receive calls of the main loop share: the receive buffer, the hand-off, and the timer of
// the pause after an empty call (333 times a second: one timer serves them all).
struct Receiving {
    explicit Receiving(ThreadProxy& proxy) : handOff(proxy), idle(proxy.io()) {}
    lgw_pkt_rx_s buffer[LGW_PKT_FIFO_SIZE];
    FrameHandOff handOff;
    asio::steady_timer idle;
};

// One receive call: each frame goes to "worker" as "newpkt"; pauses after an empty or failed call.
asio::awaitable<void> receiveOnce(LoraThread& lora, Receiving& rx) {
    int n = loraRecv(LGW_PKT_FIFO_SIZE, rx.buffer);
    if (n == 0) {
        rx.idle.expires_after(kEmptyReceiveIdle);
        co_await rx.idle.async_wait(asio::use_awaitable);
    } else if (n > 0) {
        if (n > LGW_PKT_FIFO_SIZE) n = LGW_PKT_FIFO_SIZE;
        const Clock::time_point readAt = Clock::now();
        for (int i = 0; i < n; ++i) lora.frameRead(rx.buffer[i], readAt);
        for (int i = 0; i < n; ++i) co_await rx.handOff.pass(rx.buffer[i]);
    } else {
        writeLogLine("failed to fetch packets, restarting");
        co_await pause(kReceiveFailurePause);
    }
}

// When a timestamped send is due on this thread's clock, or none (with its line) when it cannot
// go: it must answer a join request of the concentrator's current run, and reach the concentrator
// between kTxMinAhead and kTxMaxAhead before its time.
std::optional<Clock::time_point> scheduledTime(LoraThread& lora, uint32_t countUs) {
    const std::string count = "(count_us " + std::to_string(countUs) + ")";
    const Clock::time_point now = Clock::now();
    switch (lora.requests.originOf(countUs, lora.run, now)) {
        case CountOrigin::EARLIER_RUN:
            writeLogLine("ERROR: Tx answers a frame received before the concentrator restarted " + count + ", dropped");
            return std::nullopt;
        case CountOrigin::UNKNOWN:
            writeLogLine("ERROR: Tx answers no join request received in the last " +
                         std::to_string(RecentRequests::kWindow.count()) + " s " + count + ", dropped");
            return std::nullopt;
        case CountOrigin::CURRENT_RUN:
            break;
    }
    const Clock::time_point at = lora.counter.timeOf(countUs, now);
    if (at < now + kTxMinAhead) {
        writeLogLine("ERROR: Tx too late " + count + ", dropped");
        return std::nullopt;
    }
    if (at > now + kTxMaxAhead) {
        writeLogLine("ERROR: Tx too far ahead " + count + ", dropped");
        return std::nullopt;
    }
    return at;
}

// Hands the next packet to the concentrator; `onAir` is set when it took it. A packet that cannot
// go or that the concentrator refuses is logged and dropped.
void beginTransmission(LoraThread& lora, const LoraWanPacket& packet) {
    writeLogLine(toString(systemRealTime()) + " send " + toHex(packet.payload));
    const lgw_pkt_tx_s tx = to_lgw_pkt_tx_s(packet);
    Clock::time_point begins = Clock::now();
    if (tx.tx_mode == TIMESTAMPED) {
        const std::optional<Clock::time_point> at = scheduledTime(lora, tx.count_us);
        if (!at) return;
        begins = *at;
    }
    const int result = loraSend(tx);
    if (result == LGW_HAL_SUCCESS) {
        lora.onAir = Transmission{begins, begins + timeOnAir(tx) + kTxDoneMargin};
    } else if (result == LGW_HAL_ERROR) {
        writeLogLine("ERROR: Tx failed");
    } else if (result == LGW_LBT_ISSUE) {
        writeLogLine("ERROR: Not allowed (LBT)");
    } else {
        writeLogLine("ERROR: Tx failed (" + std::to_string(result) + ")");
    }
}

// One look at the transmitter: the send is done once it is free, or given up on once its time on
// air plus kTxDoneMargin has passed after it began.
void followTransmission(LoraThread& lora) {
    uint8_t code = TX_STATUS_UNKNOWN;
    loraStatus(TX_STATUS, &code);
    if (code != TX_FREE) {
        const Clock::time_point now = Clock::now();
        if (now < lora.onAir->giveUp) return;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - lora.onAir->begins);
        writeLogLine("ERROR: Tx not done " + std::to_string(waited.count()) + " ms after it began (transmit status " +
                     std::to_string(code) + "), back to receiving");
    }
    lora.onAir.reset();
}

// The main loop, from the thread's start: idles while the concentrator is stopped; otherwise hands
// the next queued packet to the concentrator once the transmitter is free, makes one receive call,
// and looks at the transmitter. Reception never waits for a send: a send that waits for its time or
// is on the air is followed between receive calls, and two sends have a receive call between them.
asio::awaitable<void> serve(LoraThreadRef lora) {
    Receiving rx(lora->proxy);
    for (;;) {
        if (!lora->started) {
            co_await pause(kStoppedIdle);
            continue;
        }
        if (!lora->onAir && !lora->sendQueue.empty()) {
            LoraWanPacket packet = std::move(lora->sendQueue.front());
            lora->sendQueue.pop_front();
            beginTransmission(*lora, packet);
        }
        co_await receiveOnce(*lora, rx);
        if (lora->onAir && lora->started) followTransmission(*lora);
    }
}

// Follows the steps of the hard reset, its pauses on the thread's timer.
asio::awaitable<void> hardReset(const LoraThread& lora) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (const GpioWrite& step : hardResetSteps(lora.resetPin, lora.gpioDir)) {
        writeGpioFile(step.path, step.text);
        if (step.pauseAfter.count() == 0) continue;
        timer.expires_after(step.pauseAfter);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// One start attempt with the configuration applied: true when the concentrator runs. A failed
// attempt leaves the retry line; `result` gets what the library answered.
bool attemptStart(LoraThread& lora, int* result = nullptr) {
    const int started = loraStart();
    if (result != nullptr) *result = started;
    if (started == LGW_HAL_SUCCESS) {
        lora.running();
        return true;
    }
    lora.notStarted("the concentrator does not start; retrying every " + std::to_string(kStartRetryPause.count()) +
                    " s");
    writeLogLine("ERROR: failed to start concentrator. Retry in 3 seconds...");
    return false;
}

// The attempts after a failed one: every kStartRetryPause, with a hard reset between attempts,
// for as long as it takes, waiting on the thread's timer so that the actions are served
// meanwhile; a configuration that "reload" read meanwhile is applied before the next attempt. A
// reset that fails is logged once per run of failures, and the attempts go on without it. True
// once the concentrator runs; false when a stop or another start took over (the start attempt
// `mine` of startGeneration). Fails when the library refuses the configuration.
asio::awaitable<bool> retryStart(LoraThreadRef lora, uint64_t mine, uint64_t applied) {
    bool resetFailing = false;
    for (;;) {
        co_await pause(kStartRetryPause);
        if (lora->startGeneration != mine) co_return false;
        std::string resetFailure;
        try {
            co_await hardReset(*lora);
        } catch (const IOError& e) {
            resetFailure = e.what();
        }
        if (!resetFailure.empty() && !resetFailing) {
            writeLogLine("ERROR: concentrator reset failed: " + resetFailure + "; the start is retried every " +
                         std::to_string(kStartRetryPause.count()) + " s without it");
        }
        resetFailing = !resetFailure.empty();
        if (lora->startGeneration != mine) co_return false;
        if (applied != lora->confVersion) {
            lora->apply();
            applied = lora->confVersion;
        }
        if (attemptStart(*lora)) co_return true;
    }
}

// One "ERROR: " line for a failure that ends the thread's start.
void logStartFailure(const std::string& text) {
    writeLogLine(text.rfind("ERROR: ", 0) == 0 ? text : "ERROR: " + text);
}

asio::awaitable<void> loraMainAsync(LoraThreadRef lora) {
    std::string failure;
    try {
        Json conf = co_await lora->proxy.ask("main", "conf");
        const Json* section = jsonFind(conf, "SX1301_conf");
        lora->resetPin = readResetPin(section);
        lora->radioConf = parseSx1301Conf(section);
        const uint64_t mine = ++lora->startGeneration;
        lora->apply();
        if (!attemptStart(*lora)) co_await retryStart(lora, mine, lora->confVersion);
    } catch (...) {
        // The thread stays up without a running concentrator and keeps serving its messages, so
        // that a corrected configuration can be loaded with "reload" and "restart".
        failure = errorText(std::current_exception());
    }
    if (failure.empty()) co_return;
    logStartFailure(failure);
    if (!lora->started) lora->notStarted(failure);
}

// The retries after the first attempt of a "restart", whose reply has gone: a configuration the
// library refuses on the way ends them with its line.
asio::awaitable<void> keepStarting(LoraThreadRef lora, uint64_t mine, uint64_t applied) {
    std::string failure;
    try {
        co_await retryStart(lora, mine, applied);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (failure.empty() || lora->startGeneration != mine) co_return;
    logStartFailure(failure);
}

// The reply of "restart": {"state": "running"}, or the state it left the concentrator in with the
// reason, "refused" (the configuration is not taken: the reader or the library refused it, the
// concentrator is stopped unless the reader refused it) or "not started" (its first attempt
// failed and the attempts go on every kStartRetryPause, or another restart took over).
Json restartOutcome(const std::string& state, const std::string& reason = {}) {
    Json outcome = {{"state", state}};
    if (!reason.empty()) outcome["reason"] = reason;
    return outcome;
}

std::string withoutErrorPrefix(std::string text) {
    if (text.rfind("ERROR: ", 0) == 0) text.erase(0, 7);
    return text;
}

// Stop, pause, apply the configuration and make one start attempt; replies with what came of it
// (restartOutcome). A failed attempt is retried as at any start, after the reply.
asio::awaitable<Json> restart(LoraThreadRef lora) {
    if (!lora->reloadRefused.empty()) co_return restartOutcome("refused", lora->reloadRefused);
    lora->stop();
    lora->restarting = true;
    const uint64_t stopped = lora->startGeneration;
    co_await pause(kRestartPause);
    if (lora->startGeneration != stopped) co_return restartOutcome("not started", "another restart took over");
    const uint64_t mine = ++lora->startGeneration;
    std::string refused;
    try {
        lora->apply();
    } catch (const std::exception& e) {
        refused = e.what();
    }
    if (!refused.empty()) {
        logStartFailure(refused);
        co_return restartOutcome("refused", withoutErrorPrefix(refused));
    }
    int result = LGW_HAL_SUCCESS;
    if (attemptStart(*lora, &result)) co_return restartOutcome("running");
    spawnDetached(lora->proxy.io(), keepStarting(lora, mine, lora->confVersion));
    co_return restartOutcome("not started", "lgw_start returned " + std::to_string(result));
}

asio::awaitable<void> reload(LoraThreadRef lora, Json conf) {
    lora->reload(conf);
    co_return;
}

asio::awaitable<void> stop(LoraThreadRef lora) {
    lora->stop();
    co_return;
}

// Queues a packet and replies null, or refuses it while the concentrator does not run (but for the
// pause of "restart") or when kMaxWaitingSends already wait: one line, and the reply
// {"refused": <reason>}. A refusal is an answer, not a failure of the thread.
asio::awaitable<Json> queue(LoraThreadRef lora, Json data) {
    LoraWanPacket packet = to<LoraWanPacket>(data);
    std::string refused;
    if (!lora->started && !lora->restarting) {
        refused = "radio not started: " + lora->downReason;
    } else if (lora->sendQueue.size() >= kMaxWaitingSends) {
        refused = "transmit queue full: " + std::to_string(kMaxWaitingSends) + " sends waiting";
    }
    if (!refused.empty()) {
        writeLogLine("ERROR: Tx " + toHex(packet.payload) + " refused: " + refused);
        co_return Json{{"refused", refused}};
    }
    lora->sendQueue.push_back(std::move(packet));
    co_return Json();
}

}  // namespace

void loraMainWith(std::shared_ptr<ThreadProxy> proxy, LoraThreadOptions options) {
    writeLogLine("LoRa thread started threadId=" + std::to_string(currentThreadId()));
    auto lora = std::make_shared<LoraThread>(*proxy, std::move(options.gpioDir));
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
