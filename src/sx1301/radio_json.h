// JSON forms of the two radio records that cross threads: the transmit record `LoraWanPacket`
// (worker -> LoRa thread) and the received-packet record `lgw_pkt_rx_s` (LoRa thread -> worker).
// The writers fix the member order; the readers fail with KeyError ("key not found: <path>"),
// ValueError (JSON kind or enumeration name), RangeError ("power") or IndexError (a received
// payload of more than 256 entries), and never return a partial record.
#pragma once

#include "loragw.h"
#include "lorawan/downlink.h"
#include "utils/json.h"

#include <chrono>
#include <optional>

namespace tavrin::sx1301 {

// "payload", "power", "freq", "mode", then "bitrate", "fdev" (PM_FSK) or "invert", "bw", "sf", "cr" (PM_LORA);
// a timestamped packet adds "txMode" ("TX_TIMESTAMPED") and "countUs". The reader takes a missing
// "txMode" as TX_IMMEDIATE and needs "countUs" only with TX_TIMESTAMPED.
utils::Json toJson(const lorawan::LoraWanPacket& packet);
// The sixteen members of the received packet; "payload" always holds all 256 bytes.
tavrin::utils::Json toJson(const lgw_pkt_rx_s& packet);

// The LoRa thread's "newpkt" message: the received packet's members, then "read_at_steady_ns",
// when the LoRa thread read it from the concentrator (nanoseconds of the steady clock), from which
// the answers to a join request are timed however long the frame then waited for the worker.
tavrin::utils::Json receivedFrameMessage(const lgw_pkt_rx_s& packet, std::chrono::steady_clock::time_point readAt);
// That time, when the message holds one (a whole number); none otherwise.
std::optional<std::chrono::steady_clock::time_point> frameReadAt(const tavrin::utils::Json& message);

template <typename T>
T to(const tavrin::utils::Json& json);

template <>
lorawan::LoraWanPacket to<lorawan::LoraWanPacket>(const utils::Json& json);
template <>
lgw_pkt_rx_s to<lgw_pkt_rx_s>(const utils::Json& json);

}  // namespace tavrin::sx1301
