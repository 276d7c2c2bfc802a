// The worker's downlink and session actions, asked by the web console's RPC routes with the
// route's input as data: "sendpkt" (a downlink data frame for a device with a session, handed to
// the LoRa thread), "listSession", "addSession" (activation by personalisation) and
// "deleteSession". They run on the worker thread and change only the session table and the
// sessions in it.
#pragma once

#include "loragw.h"
#include "lorawan/lorawan_radio.h"
#include "utils/asio.h"
#include "utils/json.h"
#include "worker/worker_context.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavrin::worker {

// The longest downlink frame (headers, payload and MIC) the concentrator can send.
inline constexpr std::size_t kMaxDownlinkFrame = sizeof(lgw_pkt_tx_s::payload);

// What "sendpkt" reads besides the address: every member missing or of another JSON kind counts
// as its default.
struct DownlinkRequest {
    lorawan::Bytes payload;                 // "payload", hex text (any even number of digits)
    uint32_t freq = 923200000;     // "freq", low 32 bits
    bool invert = true;            // "invert"
    int8_t power = 14;             // "power", -128 to 127
    lorawan::SpreadingFactor sf = lorawan::SpreadingFactor::SF_10;
    lorawan::CodeRate cr = lorawan::CodeRate::CR_4_5;
};

// Reads "payload", "freq", "invert", "power", "sf" and "cr" of the "sendpkt" data. Fails with
// ValueError "Incorrect hex string len" (odd digit count) or the hex decoder's error, and with
// RangeError for a power outside -128 to 127.
DownlinkRequest readDownlinkRequest(const tavrin::utils::Json& data);

// "sf": 7 or less SF_7, 8 .. 11 their own, anything else SF_12. "cr": 5 or less CR_4_5, 6, 7,
// anything else CR_4_8.
lorawan::SpreadingFactor downlinkSpreadingFactor(const utils::Json& value);
lorawan::CodeRate downlinkCodeRate(const utils::Json& value);

// "sendpkt": builds an unconfirmed data-down frame on FPort 165 with the session's downlink
// counter, has the LoRa thread queue it and advances the counter. Fails for a device without a
// session (KeyError "no session for DevAddr <hex>", also written as a line, with nothing read beyond
// "devAddr"), a malformed "devAddr" or "payload", a power out of range, a frame longer than
// `kMaxDownlinkFrame` (ValueError "Downlink frame too long: <n> bytes, at most 256"), a frame the
// LoRa thread refuses (TransmitRefusedError: queue full, radio not started) or a failed hand-over;
// the counter then stays as it was.
asio::awaitable<void> send(WorkerContextRef context, tavrin::utils::Json data);

asio::awaitable<tavrin::utils::Json> workerSendpktHandler(WorkerContextRef context, tavrin::utils::Json data);
// [{"netId","devAddr","fCntUp","fCntDn"}, ...] in the table's iteration order.
tavrin::utils::Json workerListSessionHandler(WorkerContext& context);
// true, or false after writing the error's message as a line; never fails.
tavrin::utils::Json workerAddSessionHandler(WorkerContext& context, const tavrin::utils::Json& data);
// null; an empty or missing "devAddr" does nothing; a malformed one fails.
utils::Json workerDeleteSessionHandler(WorkerContext& context, const utils::Json& data);

}  // namespace tavrin::worker
