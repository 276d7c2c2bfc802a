// The worker's downlink and session actions, asked by the web console's RPC routes with the
// route's input as data: "sendpkt" (a downlink data frame for a device with a session, handed to
// the LoRa thread), "listSession", "addSession" (activation by personalisation) and
// "deleteSession". They run on the worker thread and change only the session table and the
// sessions in it.
#pragma once

#include "loragw.h"
#include "lorawan/downlink.h"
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

// What "sendpkt" reads besides the address. A member that is missing (or null) takes its
// default; one that is given must be right, or the request is refused.
struct DownlinkRequest {
    lorawan::Bytes payload;                                         // "payload", hex text, two digits a byte
    uint32_t freq = 923200000;                                      // "freq", Hz
    bool invert = true;                                             // "invert"; another kind counts as the default
    int8_t power = 14;                                              // "power", dBm
    lorawan::SpreadingFactor sf = lorawan::SpreadingFactor::SF_10;  // "sf", 7 to 12
    lorawan::CodeRate cr = lorawan::CodeRate::CR_4_5;               // "cr", 5 to 8: coding rate 4/cr
};

// Reads "payload", "freq", "invert", "power", "sf" and "cr" of the "sendpkt" data. Fails with
// ValueError naming the member, its value and what is expected, for example
// `sf 13: an integer from 7 to 12 expected`: a payload that is not hexadecimal text of whole
// bytes; a frequency that is not an integer inside the transmit band of `limits` (any 32-bit
// value without limits); a power that is not an integer between the TX gain table's lowest and
// highest rf_power (-128 to 127 without limits); an sf other than 7 to 12; a cr other than 5 to 8.
DownlinkRequest readDownlinkRequest(const tavrin::utils::Json& data, const std::optional<DownlinkLimits>& limits);

// "sendpkt": builds an unconfirmed data-down frame on FPort 165 with the session's downlink
// counter, has the LoRa thread queue it and advances the counter. Fails for a malformed "devAddr"
// (ValueError `devAddr "<text>": 8 hexadecimal digits expected`), a device without a session
// (KeyError "no session for DevAddr <hex>", with nothing read beyond "devAddr"), a request that
// `readDownlinkRequest` refuses, a frame longer than `kMaxDownlinkFrame` (ValueError "Downlink
// frame too long: <n> bytes, at most 256"), a frame the LoRa thread refuses
// (TransmitRefusedError: queue full, radio not started) or a failed hand-over; nothing is sent
// then and the counter stays as it was.
asio::awaitable<void> send(WorkerContextRef context, tavrin::utils::Json data);

// "sendpkt": `send`, replying null.
asio::awaitable<tavrin::utils::Json> workerSendpktHandler(WorkerContextRef context, tavrin::utils::Json data);
// [{"netId","devAddr","fCntUp","fCntDn"}, ...] in the table's iteration order.
tavrin::utils::Json workerListSessionHandler(WorkerContext& context);
// true, or false after writing the error's message as a line; never fails.
tavrin::utils::Json workerAddSessionHandler(WorkerContext& context, const tavrin::utils::Json& data);
// null; an empty or missing "devAddr" does nothing; a malformed one fails with the ValueError
// naming the member.
utils::Json workerDeleteSessionHandler(WorkerContext& context, const utils::Json& data);

}  // namespace tavrin::worker
