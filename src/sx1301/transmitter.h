// The concentrator's transmitter as the LoRa thread drives it: the sends waiting for it, first in
// first out; the one on the air (or scheduled in the concentrator) until the transmitter is free
// again; and when a timestamped send is due, from the counts of the frames read and the join
// requests among them.
//
// The thread's loop hands the next send over once none is on the air (`next`, `begin`) and looks at
// the transmitter between its receive calls (`follow`); nothing here waits. Times are the steady
// clock's, given by the caller.
#pragma once

#include "lorawan/downlink.h"
#include "loragw.h"
#include "sx1301/concentrator_calls.h"
#include "sx1301/counter_clock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::sx1301 {

// A packet waiting for the transmitter, and the device it is for ("DevEUI <eui>", "DevAddr <addr>",
// or "" when the sender did not say), which its error lines name.
struct QueuedSend {
    lorawan::LoraWanPacket packet;
    std::string device;
};

class Transmitter {
public:
    using Clock = std::chrono::steady_clock;

    // Sends waiting for the transmitter (the one on air not counted); a send beyond them is refused.
    static constexpr std::size_t kMaxWaitingSends = 16;
    // A transmitter that is still not free this long after the frame's time on air ended (counted
    // from its scheduled time for a timestamped send) is given up on: one error line, and the next
    // send goes.
    static constexpr std::chrono::milliseconds kTxDoneMargin{1000};
    // A timestamped send reaches the concentrator at least kTxMinAhead before its time and at most
    // kTxMaxAhead: handed a count already passed, the chip would wait for its counter to come round
    // again (about 71 minutes); no receive window opens later than kLatestAnswer after its frame.
    static constexpr std::chrono::milliseconds kTxMinAhead{5};
    static constexpr std::chrono::milliseconds kTxMaxAhead = kLatestAnswer;

    // `calls.send` and `calls.txStatus` are used; `counter` maps the concentrator's counter.
    explicit Transmitter(ConcentratorCalls calls, CounterClock counter = CounterClock());

    // Queues a send, or refuses it while `down` says why the concentrator takes no sends, or when
    // kMaxWaitingSends already wait. A refusal is one line, "ERROR: Tx <payload> [for <device>]
    // refused: <reason>", and returns the reason; a send queued returns "".
    std::string queue(QueuedSend send, std::optional<std::string_view> down);

    // The first waiting send, taken off the queue, once none is on the air.
    std::optional<QueuedSend> next();
    // Hands a send to the concentrator at `now`; it is on the air when the concentrator took it. A
    // send that cannot go or that the concentrator refuses is logged and dropped.
    void begin(const QueuedSend& send, Clock::time_point now);
    // One look at the transmitter while a send is on the air: the send is done once it is free, or
    // given up on once its time on air plus kTxDoneMargin has passed after it began.
    void follow(Clock::time_point now);

    bool onAir() const { return onAir_.has_value(); }
    // Whether a send waits or is on the air.
    bool busy() const { return onAir_.has_value() || !waiting_.empty(); }

    // A frame just read (in the order they were read): its count maps the counter, and a join
    // request is remembered for its answers.
    void frameRead(const lgw_pkt_rx_s& frame, Clock::time_point readAt);
    // The concentrator runs again, its run numbered `run`: its counter starts again.
    void newRun(uint64_t run);
    // The concentrator stopped: whatever was on the air ends with it.
    void stopped() { onAir_.reset(); }

private:
    // The send on the air (or scheduled in the concentrator) and when it is given up on.
    struct Transmission {
        Clock::time_point begins;
        Clock::time_point giveUp;
        std::string device;
    };

    std::optional<Clock::time_point> scheduledTime(uint32_t countUs, const std::string& device,
                                                   Clock::time_point now);

    ConcentratorCalls calls_;
    std::deque<QueuedSend> waiting_;
    std::optional<Transmission> onAir_;
    uint64_t run_ = 0;
    CounterClock counter_;  // the counter of the current run
    RecentRequests requests_;
};

}  // namespace tavrin::sx1301
