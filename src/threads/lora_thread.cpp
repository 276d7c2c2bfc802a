#include "threads/lora_thread.h"

#include "config/sx1301_conf.h"
#include "lorawan/downlink.h"
#include "lorawan/lorawan_utils.h"
#include "sx1301/apply_conf.h"
#include "sx1301/counter_clock.h"
#include "sx1301/radio_json.h"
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
using tavrin::utils::jsonGetOr;
using tavrin::utils::limitFromEnvironment;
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
// After a receive call that gave nothing: kEmptyReceiveIdle while frames come, kQuietReceiveIdle
// once none came for kQuietAfter and no send is waiting or on the air. The concentrator holds 16
// frames, more than arrive in kQuietReceiveIdle after a quiet second; a send queued meanwhile ends
// the pause.
constexpr auto kEmptyReceiveIdle = 3ms;
constexpr auto kQuietReceiveIdle = 10ms;
constexpr auto kQuietAfter = 1s;
// Receive calls that fail are repeated every kReceiveFailurePause; when they have failed for
// kReceiveFailureLimit (TAVRIN_RECEIVE_FAILURE_LIMIT_MS, for tests), the concentrator is restarted.
// Each run of failures is one line, when it ends.
constexpr auto kReceiveFailurePause = 100ms;
constexpr auto kReceiveFailureLimit = 5000ms;
constexpr const char* kReceiveFailureLimitVariable = "TAVRIN_RECEIVE_FAILURE_LIMIT_MS";
// How long a frame's count places the counter: CounterClock::kMemory, unless tests shorten it.
constexpr const char* kCounterMemoryVariable = "TAVRIN_COUNTER_MEMORY_MS";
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

// A packet waiting for the transmitter, and the device it is for ("DevEUI <eui>", "DevAddr <addr>",
// or "" when the sender did not say), which its error lines name.
struct QueuedSend {
    LoraWanPacket packet;
    std::string device;
};

// The send on the air (or scheduled in the concentrator) and when it is given up on.
struct Transmission {
    Clock::time_point begins;
    Clock::time_point giveUp;
    std::string device;
};

// "ERROR: Tx for <device> <what>", or "ERROR: Tx <what>" for a send that names no device.
std::string txError(const std::string& device, std::string_view what) {
    std::string line = "ERROR: Tx ";
    if (!device.empty()) line.append("for ").append(device).push_back(' ');
    return line.append(what);
}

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
    std::deque<QueuedSend> sendQueue;     // waiting for transmission, first in first out
    std::optional<Transmission> onAir;
    asio::steady_timer* receiveIdle = nullptr;  // the main loop's pause after an empty receive call
    std::chrono::milliseconds receiveFailureLimit = kReceiveFailureLimit;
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

// A run of failed receive calls (none while `calls` is 0).
struct ReceiveFailures {
    uint64_t run = 0;           // the concentrator's run they came in
    Clock::time_point since{};  // the first of them
    Clock::time_point last{};   // the last of them
    std::size_t calls = 0;
};

// What the receive calls of the main loop share: the receive buffer, the hand-off, the timer of
// the pause after an empty call (one timer serves them all), when the last frame came, and the
// failures.
struct Receiving {
    explicit Receiving(ThreadProxy& proxy) : handOff(proxy), idle(proxy.io()) {}
    lgw_pkt_rx_s buffer[LGW_PKT_FIFO_SIZE];
    FrameHandOff handOff;
    asio::steady_timer idle;
    Clock::time_point lastFrame = Clock::now();
    ReceiveFailures failures;
};

// The start of the one line of a run of failures.
std::string failedCalls(const ReceiveFailures& f) {
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(f.last - f.since);
    return "ERROR: failed to fetch packets: " + std::to_string(f.calls) + (f.calls == 1 ? " call" : " calls") +
           " in " + std::to_string(lasted.count()) + " ms failed";
}

// One receive call: each frame goes to "worker" as "newpkt"; pauses after an empty or failed call.
// True when the receive calls have failed for the limit: the concentrator is to be restarted.
asio::awaitable<bool> receiveOnce(LoraThread& lora, Receiving& rx) {
    int n = loraRecv(LGW_PKT_FIFO_SIZE, rx.buffer);
    const Clock::time_point now = Clock::now();
    ReceiveFailures& failures = rx.failures;
    if (failures.calls > 0 && failures.run != lora.run) {
        writeLogLine(failedCalls(failures) + ", then the concentrator was restarted");
        failures.calls = 0;
    }
    if (n < 0) {
        if (failures.calls++ == 0) {
            failures.run = lora.run;
            failures.since = now;
        }
        failures.last = now;
        if (now - failures.since >= lora.receiveFailureLimit) {
            writeLogLine(failedCalls(failures) + ", restarting the concentrator");
            failures.calls = 0;
            co_return true;
        }
        co_await pause(kReceiveFailurePause);
        co_return false;
    }
    if (failures.calls > 0) {
        writeLogLine(failedCalls(failures) + ", then received again");
        failures.calls = 0;
    }
    if (n == 0) {
        const bool quiet = now - rx.lastFrame >= kQuietAfter && !lora.onAir && lora.sendQueue.empty();
        rx.idle.expires_after(quiet ? kQuietReceiveIdle : kEmptyReceiveIdle);
        co_await rx.idle.async_wait(asio::as_tuple(asio::use_awaitable));  // a queued send cancels it
        co_return false;
    }
    if (n > LGW_PKT_FIFO_SIZE) n = LGW_PKT_FIFO_SIZE;
    rx.lastFrame = now;
    for (int i = 0; i < n; ++i) lora.frameRead(rx.buffer[i], now);
    for (int i = 0; i < n; ++i) co_await rx.handOff.pass(rx.buffer[i]);
    co_return false;
}

// When a timestamped send is due on this thread's clock, or none (with its line) when it cannot
// go: it must answer a join request of the concentrator's current run, and reach the concentrator
// between kTxMinAhead and kTxMaxAhead before its time. A count already passed is too late whether
// or not the request it answers is still remembered (an answer handed over seconds late finds its
// request forgotten).
std::optional<Clock::time_point> scheduledTime(LoraThread& lora, uint32_t countUs, const std::string& device) {
    const std::string count = "(count_us " + std::to_string(countUs) + ")";
    const Clock::time_point now = Clock::now();
    const CountOrigin origin = lora.requests.originOf(countUs, lora.run, now);
    if (origin == CountOrigin::EARLIER_RUN) {
        writeLogLine(txError(device, "answers a frame received before the concentrator restarted " + count + ", dropped"));
        return std::nullopt;
    }
    const std::optional<Clock::time_point> at =
        lora.counter.known() ? std::optional(lora.counter.timeOf(countUs, now)) : std::nullopt;
    if (at && *at < now + kTxMinAhead) {
        writeLogLine(txError(device, "too late " + count + ", dropped"));
        return std::nullopt;
    }
    if (origin == CountOrigin::UNKNOWN) {
        writeLogLine(txError(device, "answers no join request received in the last " +
                                         std::to_string(RecentRequests::kWindow.count()) + " s " + count + ", dropped"));
        return std::nullopt;
    }
    if (*at > now + kTxMaxAhead) {
        writeLogLine(txError(device, "too far ahead " + count + ", dropped"));
        return std::nullopt;
    }
    return at;
}

// Hands the next packet to the concentrator; `onAir` is set when it took it. A packet that cannot
// go or that the concentrator refuses is logged and dropped.
void beginTransmission(LoraThread& lora, const QueuedSend& send) {
    const LoraWanPacket& packet = send.packet;
    writeLogLine(toString(systemRealTime()) + " send " + toHex(packet.payload));
    const lgw_pkt_tx_s tx = to_lgw_pkt_tx_s(packet);
    Clock::time_point begins = Clock::now();
    if (tx.tx_mode == TIMESTAMPED) {
        const std::optional<Clock::time_point> at = scheduledTime(lora, tx.count_us, send.device);
        if (!at) return;
        begins = *at;
    }
    const int result = loraSend(tx);
    if (result == LGW_HAL_SUCCESS) {
        lora.onAir = Transmission{begins, begins + timeOnAir(tx) + kTxDoneMargin, send.device};
    } else if (result == LGW_HAL_ERROR) {
        writeLogLine(txError(send.device, "failed"));
    } else if (result == LGW_LBT_ISSUE) {
        writeLogLine(send.device.empty() ? "ERROR: Not allowed (LBT)" : txError(send.device, "not allowed (LBT)"));
    } else {
        writeLogLine(txError(send.device, "failed (" + std::to_string(result) + ")"));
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
        writeLogLine(txError(lora.onAir->device, "not done " + std::to_string(waited.count()) +
                                                     " ms after it began (transmit status " + std::to_string(code) +
                                                     "), back to receiving"));
    }
    lora.onAir.reset();
}

asio::awaitable<Json> restart(LoraThreadRef lora);

// The restart after receive calls that kept failing; the loop goes on whatever its outcome (a
// start that fails goes on being retried).
asio::awaitable<void> restartAfterReceiveFailures(LoraThreadRef lora) {
    std::string failure;
    try {
        const Json outcome = co_await restart(lora);
        if (jsonGetOr<std::string>(outcome, "state", "") == "refused")
            failure = jsonGetOr<std::string>(outcome, "reason", "the configuration was refused");
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!failure.empty())
        writeLogLine(failure.rfind("ERROR: ", 0) == 0 ? failure : "ERROR: concentrator not restarted: " + failure);
}

// The main loop, from the thread's start: idles while the concentrator is stopped; otherwise hands
// the next queued packet to the concentrator once the transmitter is free, makes one receive call,
// and looks at the transmitter. Reception never waits for a send: a send that waits for its time or
// is on the air is followed between receive calls, and two sends have a receive call between them.
// Receive calls that keep failing restart the concentrator.
asio::awaitable<void> serve(LoraThreadRef lora) {
    Receiving rx(lora->proxy);
    lora->receiveIdle = &rx.idle;
    struct Forget {
        LoraThread& lora;
        ~Forget() { lora.receiveIdle = nullptr; }
    } forget{*lora};
    for (;;) {
        if (!lora->started) {
            co_await pause(kStoppedIdle);
            continue;
        }
        if (!lora->onAir && !lora->sendQueue.empty()) {
            QueuedSend send = std::move(lora->sendQueue.front());
            lora->sendQueue.pop_front();
            beginTransmission(*lora, send);
        }
        if (co_await receiveOnce(*lora, rx)) {
            co_await restartAfterReceiveFailures(lora);
            continue;
        }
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
// {"refused": <reason>}. A refusal is an answer, not a failure of the thread. The message may name
// the device the packet is for ("device": "DevEUI <eui>" or "DevAddr <addr>"), for its lines.
asio::awaitable<Json> queue(LoraThreadRef lora, Json data) {
    QueuedSend send{to<LoraWanPacket>(data), jsonGetOr<std::string>(data, "device", "")};
    std::string refused;
    if (!lora->started && !lora->restarting) {
        refused = "radio not started: " + lora->downReason;
    } else if (lora->sendQueue.size() >= kMaxWaitingSends) {
        refused = "transmit queue full: " + std::to_string(kMaxWaitingSends) + " sends waiting";
    }
    if (!refused.empty()) {
        const std::string payload = toHex(send.packet.payload);
        writeLogLine(send.device.empty() ? "ERROR: Tx " + payload + " refused: " + refused
                                         : "ERROR: Tx " + payload + " for " + send.device + " refused: " + refused);
        co_return Json{{"refused", refused}};
    }
    lora->sendQueue.push_back(std::move(send));
    if (lora->receiveIdle) lora->receiveIdle->cancel();  // it goes out at once, not after the pause
    co_return Json();
}

}  // namespace

void loraMainWith(std::shared_ptr<ThreadProxy> proxy, LoraThreadOptions options) {
    writeLogLine("LoRa thread started threadId=" + std::to_string(currentThreadId()));
    auto lora = std::make_shared<LoraThread>(*proxy, std::move(options.gpioDir));
    lora->receiveFailureLimit = limitFromEnvironment(kReceiveFailureLimitVariable, kReceiveFailureLimit, "lora");
    lora->counter = CounterClock(std::min<std::chrono::milliseconds>(
        limitFromEnvironment(kCounterMemoryVariable, CounterClock::kMemory, "lora"), CounterClock::kMemory));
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
