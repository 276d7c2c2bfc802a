/*
 * Drives the concentrator's transmitter one send at a time. `queue` stores sends up to
 * kMaxWaitingSends, and `next` releases the oldest only while none is on the air. `begin` hands
 * that send to `calls_.send` and records it in `onAir_`, and `follow` clears `onAir_` once the
 * transmit status is free or the give-up time has passed. Before a timestamped send goes,
 * `counter_` (fed by every frame read) turns its count into a steady-clock time, and `requests_`
 * (fed by join requests) tells whether the count answers a request of the current run `run_`.
 */
#include "sx1301/transmitter.h"

#include "lorawan/lorawan_packet.h"
#include "utils/log.h"

#include <algorithm>
#include <span>
#include <utility>

using tavrin::lorawan::LoraWanPacket;
using tavrin::lorawan::timeOnAir;
using tavrin::lorawan::toHex;
using tavrin::lorawan::to_lgw_pkt_tx_s;
using tavrin::utils::writeLogLine;

namespace tavrin::sx1301 {

namespace {

// "ERROR: Tx for <device> <what>", or "ERROR: Tx <what>" for a send that names no device.
std::string txError(const std::string& device, std::string_view what) {
    // For example, device "DevEUI 01" with what "failed" gives "ERROR: Tx for DevEUI 01 failed",
    // and an empty device gives "ERROR: Tx failed".
    std::string line = "ERROR: Tx ";
    if (!device.empty()) line.append("for ").append(device).push_back(' ');
    return line.append(what);
}

// A frame received whole with a join request's type and size.
bool isJoinRequest(const lgw_pkt_rx_s& frame) {
    // A size beyond the payload buffer is cut to the buffer's length, so the span never reaches
    // past it.
    const std::size_t size = std::min<std::size_t>(frame.size, sizeof frame.payload);
    // A frame with any status other than a good CRC is never remembered as a join request,
    // whatever its bytes.
    return frame.status == STAT_CRC_OK && lorawan::isJoinRequestShaped(std::span(frame.payload, size));
}

}  // namespace

Transmitter::Transmitter(ConcentratorCalls calls, CounterClock counter)
    : calls_(std::move(calls)), counter_(counter) {}

// An unstarted radio is checked before a full queue, so it is the reason given when both hold.
std::string Transmitter::queue(QueuedSend send, std::optional<std::string_view> down) {
    std::string refused;
    if (down) {
        refused = "radio not started: " + std::string(*down);
    } else if (waiting_.size() >= kMaxWaitingSends) {
        refused = "transmit queue full: " + std::to_string(kMaxWaitingSends) + " sends waiting";
    }
    if (refused.empty()) {
        waiting_.push_back(std::move(send));
        return refused;
    }
    // A refused send is dropped here. Its line names the payload in hex instead of going through
    // `txError`.
    const std::string payload = toHex(send.packet.payload);
    writeLogLine(send.device.empty() ? "ERROR: Tx " + payload + " refused: " + refused
                                     : "ERROR: Tx " + payload + " for " + send.device + " refused: " + refused);
    return refused;
}

std::optional<QueuedSend> Transmitter::next() {
    // `onAir_` also covers a timestamped send still waiting inside the concentrator, so no second
    // send is handed over before the first has been followed to its end.
    if (onAir_ || waiting_.empty()) return std::nullopt;
    QueuedSend send = std::move(waiting_.front());
    waiting_.pop_front();
    return send;
}

// When a timestamped send is due on the steady clock, or none (with its line) when it cannot go:
// it must answer a join request of the concentrator's current run, and reach the concentrator
// between kTxMinAhead and kTxMaxAhead before its time. A count already passed is too late whether
// or not the request it answers is still remembered (an answer handed over seconds late finds its
// request forgotten).
std::optional<Transmitter::Clock::time_point> Transmitter::scheduledTime(uint32_t countUs, const std::string& device,
                                                                         Clock::time_point now) {
    const std::string count = "(count_us " + std::to_string(countUs) + ")";
    // The origin is judged before the time, so a count from an earlier run is dropped even when
    // the counter clock could place it.
    const CountOrigin origin = requests_.originOf(countUs, run_, now);
    if (origin == CountOrigin::EARLIER_RUN) {
        writeLogLine(txError(device, "answers a frame received before the concentrator restarted " + count + ", dropped"));
        return std::nullopt;
    }
    // Empty while the counter clock has no mapping, as after `newRun` before any frame of the new
    // run is read.
    const std::optional<Clock::time_point> at =
        counter_.known() ? std::optional(counter_.timeOf(countUs, now)) : std::nullopt;
    // With now at T and the mapped time at T+3 ms, T+3 ms falls before T+5 ms and the send is
    // dropped as too late.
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

void Transmitter::begin(const QueuedSend& send, Clock::time_point now) {
    const lgw_pkt_tx_s tx = to_lgw_pkt_tx_s(send.packet);
    Clock::time_point begins = now;
    if (tx.tx_mode == TIMESTAMPED) {
        const std::optional<Clock::time_point> at = scheduledTime(tx.count_us, send.device, now);
        // A dropped send leaves `onAir_` empty, so the next waiting send can go at once.
        if (!at) return;
        begins = *at;
    }
    const int result = calls_.send(tx);
    if (result == LGW_HAL_SUCCESS) {
        // A 1.5 s frame scheduled 1 s ahead is given up on 1 s + 1.5 s + 1 s = 3.5 s from now.
        onAir_ = Transmission{begins, begins + timeOnAir(tx) + kTxDoneMargin, send.device};
    } else if (result == LGW_HAL_ERROR) {
        writeLogLine(txError(send.device, "failed"));
    } else if (result == LGW_LBT_ISSUE) {
        writeLogLine(send.device.empty() ? "ERROR: Not allowed (LBT)" : txError(send.device, "not allowed (LBT)"));
    } else {
        writeLogLine(txError(send.device, "failed (" + std::to_string(result) + ")"));
    }
}

void Transmitter::follow(Clock::time_point now) {
    if (!onAir_) return;
    const uint8_t code = calls_.txStatus();
    if (code != TX_FREE) {
        // Not free and before the give-up time: still waiting, so a later call looks again.
        if (now < onAir_->giveUp) return;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - onAir_->begins);
        writeLogLine(txError(onAir_->device, "not done " + std::to_string(waited.count()) +
                                                 " ms after it began (transmit status " + std::to_string(code) +
                                                 "), back to receiving"));
    }
    onAir_.reset();
}

void Transmitter::frameRead(const lgw_pkt_rx_s& frame, Clock::time_point readAt) {
    // Every frame feeds the counter mapping, whether or not its CRC was good and whether or not it
    // is a join request.
    counter_.frameRead(frame.count_us, readAt);
    if (isJoinRequest(frame) && requests_.remember(frame.count_us, run_, readAt)) {
        writeLogLine("more than " + std::to_string(RecentRequests::kMaxRequests) + " join requests in " +
                     std::to_string(RecentRequests::kWindow.count()) +
                     " s: the oldest are forgotten and not answered");
    }
}

void Transmitter::newRun(uint64_t run) {
    // Counts remembered from the previous run now belong to an earlier run, and the counter
    // mapping starts empty.
    run_ = run;
    counter_.forget();
}

}  // namespace tavrin::sx1301
