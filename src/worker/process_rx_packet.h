// Frame processing after classification: the frame's log line, the two device formats
// ("door_sense", "climate_sensor"), the answer to an accepted join request, and the content object
// that the frame's report carries.
#pragma once

#include "utils/asio.h"
#include "utils/json.h"
#include "worker/rx_packet.h"
#include "worker/worker_context.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::worker {

// Spreading factor of the packet's data-rate code: 7 to 12, -1 undefined (0), -2 multi-SF (126),
// -3 any other code.
int sf(const RxPacket& packet);

// A device opens its join-accept windows this long after the end of its join request: RX1 on the
// request's channel and data rate, RX2 at 923.2 MHz, SF10, BW125.
inline constexpr uint32_t kJoinAcceptRx1DelayUs = 5'000'000;
inline constexpr uint32_t kJoinAcceptRx2DelayUs = 6'000'000;
inline constexpr uint32_t kRx2FreqHz = 923'200'000;
// A join accept reaches the LoRa thread this long before its window opens: enough for a busy
// worker, the message to the LoRa thread and a transmission still on air there, while the
// transmitter is held for it no longer than needed.
inline constexpr std::chrono::milliseconds kJoinAcceptLead{500};

// One join accept to hand to the LoRa thread `after` the request was received (read by the LoRa
// thread, or handled when that time is not known).
struct JoinAcceptSend {
    std::chrono::microseconds after;
    lorawan::LoraWanPacket packet;  // timestamped on the concentrator's counter
};

// The transmissions that answer a join request with `joinAccept` (the session manager's packet):
// RX1 at count_us + 5 s with the request's frequency, bandwidth and spreading factor, when the
// request came by LoRa with known codes; RX2 at count_us + 6 s with the RX2 settings, unless RX1 is
// still on air by then (SF12 at 125 kHz). Counts wrap at 2^32; polarity inverted, 14 dBm, 4/5.
std::vector<JoinAcceptSend> joinAcceptSends(const lorawan::LoraWanPacket& joinAccept, const RxPacket& request);

// Writes the frame's line(s) and completes with the content object ({} unless a device format was
// decoded), at once for every kind. A verified uplink (RX_DATA) moves its session's uplink counter.
// An accepted join request starts its answers (`joinAcceptSends`) on timers of the calling thread's
// event loop, which must be the loop the context's `transmit` runs on; a failed hand-over is then
// reported as an escaped error of that loop. A replayed join request gets its own line and no answer. Fails when a
// step fails; lines already written stay written.
asio::awaitable<utils::Json> processRxPacket(WorkerContextRef context, RxPacket packet);
// The same without a coroutine of its own, for the frame at hand: a join request's answers start
// on `executor`, which must be the loop the context's `transmit` runs on.
utils::Json processRxPacketNow(const WorkerContextRef& context, const RxPacket& packet, asio::any_io_executor executor);

}  // namespace tavrin::worker
