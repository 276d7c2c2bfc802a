#include "threads/lora_thread.h"

#include "lorawan/lorawan_radio.h"
#include "lorawan/lorawan_utils.h"
#include "sx1301/radio_json.h"
#include "sx1301/sx1301_conf.h"
#include "threadproxy/drop_report.h"
#include "timestamp/timestamp.h"
#include "utils/json_read.h"
#include "utils/log.h"
#include "utils/spawn.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using namespace tavrin::lorawan;
using namespace tavrin::sx1301;
using namespace tavrin::threadproxy;
using namespace tavrin::timestamp;
using namespace tavrin::utils;

namespace tavrin::threads {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kDefaultResetPin = 17;
constexpr auto kStoppedIdle = 300ms;      // main loop step while the concentrator is stopped
constexpr auto kEmptyReceiveIdle = 3ms;   // after a receive call that gave nothing
constexpr auto kReceiveFailurePause = 300ms;  // after a failed receive call, instead of spinning
constexpr auto kTxStatusStep = 3ms;       // polling of the transmitter after each send
// A transmitter that is still not free this long after the frame's time on air ended (counted from
// its scheduled time for a timestamped send) is given up on: one error line, back to receiving.
constexpr auto kTxDoneMargin = 1000ms;
// A timestamped send must reach the concentrator at least this long before its time; later, the
// chip would wait for its counter to come round again (about 71 minutes), so it is dropped.
constexpr auto kTxMinAhead = 5ms;
constexpr auto kRestartPause = 1000ms;    // between the stop and the start of "restart"
constexpr auto kStartRetryPause = 3000ms; // blocking sleep between two start attempts

// What the LoRa thread holds besides its proxy: the concentrator as this thread sees it. Made once
// by the thread procedure and kept alive by the action handlers, which the proxy drops only after
// every coroutine of its event loop.
struct LoraThread {
    LoraThread(ThreadProxy& p, std::string gpio) : proxy(p), gpioDir(std::move(gpio)) {}

    int64_t resetPin = 0;                 // GPIO of the reset line; read once, at thread start
    bool started = false;                 // whether the concentrator runs
    std::deque<LoraWanPacket> sendQueue;  // waiting for transmission, first in first out
    ThreadProxy& proxy;
    Sx1301Conf radioConf{};               // what the next start applies
    std::string gpioDir;
    bool looping = false;                 // whether the main loop runs
    // The concentrator's microsecond counter as last seen: the count_us of the last received
    // frame and when it was read. Timestamped sends are placed on the thread's clock with it.
    std::optional<std::pair<uint32_t, std::chrono::steady_clock::time_point>> counterSeen;

    // Returns once the concentrator runs. Applies the configuration once, then tries to start it
    // for as long as it takes, with a pause and a hard reset between attempts. Blocks the thread.
    void start() {
        if (started) return;
        apply(radioConf);
        while (loraStart() != LGW_HAL_SUCCESS) {
            writeLogLine("ERROR: failed to start concentrator. Retry in 3 seconds...");
            std::this_thread::sleep_for(kStartRetryPause);
            loraHardReset(resetPin, gpioDir);
        }
        started = true;
        counterSeen.reset();  // the counter starts again with the concentrator
        writeLogLine("INFO: concentrator started");
    }

    void stop() {
        started = false;
        loraStop();
        writeLogLine("INFO: concentrator stopped");
    }

    void reload(const Json& conf) { radioConf = parseSx1301Conf(jsonFind(conf, "SX1301_conf")); }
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
        lora.counterSeen.emplace(rx.buffer[n - 1].count_us, std::chrono::steady_clock::now());
        for (int i = 0; i < n; ++i) co_await rx.handOff.pass(rx.buffer[i]);
    } else {
        writeLogLine("failed to fetch packets, restarting");
        co_await pause(kReceiveFailurePause);
    }
}

// When the concentrator's counter reaches `countUs`, on this thread's clock; none before any frame
// was received since the start. A count up to about 35 minutes behind the last one seen is taken as
// past.
std::optional<std::chrono::steady_clock::time_point> counterTime(const LoraThread& lora, uint32_t countUs) {
    if (!lora.counterSeen) return std::nullopt;
    const auto [seenCount, seenAt] = *lora.counterSeen;
    const auto ahead = static_cast<int32_t>(countUs - seenCount);  // modulo 2^32
    return seenAt + std::chrono::microseconds(ahead);
}

// Transmits one packet and follows it until the transmitter is free again, at most until its time
// on air plus kTxDoneMargin has passed after it began. While a timestamped send waits for its
// time, frames are still received. A refused packet is logged and dropped.
asio::awaitable<void> transmit(LoraThread& lora, LoraWanPacket packet, Receiving& rx) {
    using Clock = std::chrono::steady_clock;
    writeLogLine(toString(systemRealTime()) + " send " + toHex(packet.payload));
    const lgw_pkt_tx_s tx = to_lgw_pkt_tx_s(packet);
    Clock::time_point begins = Clock::now();
    if (tx.tx_mode == TIMESTAMPED) {
        // Without a frame received since the concentrator started, the count belongs to an earlier
        // run of its counter: too late as well.
        const std::optional<Clock::time_point> at = counterTime(lora, tx.count_us);
        if (!at || *at < Clock::now() + kTxMinAhead) {
            writeLogLine("ERROR: Tx too late (count_us " + std::to_string(tx.count_us) + "), dropped");
            co_return;
        }
        begins = *at;
    }
    int result = loraSend(tx);
    if (result == LGW_HAL_SUCCESS) {
        const Clock::time_point giveUp = begins + timeOnAir(tx) + kTxDoneMargin;
        uint8_t code = TX_STATUS_UNKNOWN;
        for (;;) {
            if (code == TX_SCHEDULED && lora.started) co_await receiveOnce(lora, rx);
            else co_await pause(kTxStatusStep);
            code = TX_STATUS_UNKNOWN;
            loraStatus(TX_STATUS, &code);
            if (code == TX_FREE) break;
            const Clock::time_point now = Clock::now();
            if (now >= giveUp) {
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - begins);
                writeLogLine("ERROR: Tx not done " + std::to_string(waited.count()) +
                             " ms after it began (transmit status " + std::to_string(code) +
                             "), back to receiving");
                break;
            }
        }
    } else if (result == LGW_HAL_ERROR) {
        writeLogLine("ERROR: Tx failed");
    } else if (result == LGW_LBT_ISSUE) {
        writeLogLine("ERROR: Not allowed (LBT)");
    } else {
        writeLogLine("ERROR: Tx failed (" + std::to_string(result) + ")");
    }
}

// The main loop: transmissions first, then one receive call; idles while stopped.
asio::awaitable<void> serve(LoraThreadRef lora) {
    lora->looping = true;
    try {
        Receiving rx(lora->proxy);
        for (;;) {
            if (!lora->started) {
                co_await pause(kStoppedIdle);
            } else if (!lora->sendQueue.empty()) {
                LoraWanPacket packet = std::move(lora->sendQueue.front());
                lora->sendQueue.pop_front();
                co_await transmit(*lora, std::move(packet), rx);
            } else {
                co_await receiveOnce(*lora, rx);
            }
        }
    } catch (...) {
        lora->looping = false;
        throw;
    }
}

// One "ERROR: " line for a failure that ends the thread's start.
void logStartFailure(std::exception_ptr error) {
    std::string text = errorText(error);
    if (text.rfind("ERROR: ", 0) != 0) text = "ERROR: " + text;
    writeLogLine(text);
}

asio::awaitable<void> loraMainAsync(LoraThreadRef lora) {
    try {
        Json conf = co_await lora->proxy.ask("main", "conf");
        const Json* section = jsonFind(conf, "SX1301_conf");
        lora->resetPin = section ? jsonGetOr<std::int64_t>(*section, "BCM_PIN", kDefaultResetPin) : kDefaultResetPin;
        lora->radioConf = parseSx1301Conf(section);
        lora->start();
    } catch (...) {
        // The thread stays up without a running concentrator and keeps serving its messages, so
        // that a corrected configuration can be loaded with "reload" and "restart".
        logStartFailure(std::current_exception());
        co_return;
    }
    if (lora->looping) co_return;  // a "restart" got here first and runs the loop already
    co_await serve(lora);
}

asio::awaitable<void> restart(LoraThreadRef lora) {
    lora->stop();
    co_await pause(kRestartPause);
    lora->start();
    // After a failed thread start the main loop never ran: start it now, or the concentrator would
    // run with nobody transmitting or receiving.
    if (!lora->looping) spawnDetached(lora->proxy.io(), serve(lora));
}

asio::awaitable<void> reload(LoraThreadRef lora, Json conf) {
    lora->reload(conf);
    co_return;
}

asio::awaitable<void> stop(LoraThreadRef lora) {
    lora->stop();
    co_return;
}

asio::awaitable<void> queue(LoraThreadRef lora, Json data) {
    lora->sendQueue.push_back(to<LoraWanPacket>(data));
    co_return;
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
    spawnDetached(proxy->io(), loraMainAsync(lora));
    proxy->run();
}

void loraMain(std::shared_ptr<ThreadProxy> proxy) { loraMainWith(std::move(proxy), LoraThreadOptions{}); }

}  // namespace tavrin::threads
