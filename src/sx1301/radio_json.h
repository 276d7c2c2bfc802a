// JSON forms of the two radio records that cross threads: the transmit record `LoraWanPacket`
// (worker -> LoRa thread) and the received-packet record `lgw_pkt_rx_s` (LoRa thread -> worker).
// The writers fix the member order; the readers fail with KeyError ("key not found: <path>"),
// ValueError (JSON kind or enumeration name), RangeError ("power") or IndexError (a received
// payload of more than 256 entries), and never return a partial record.
#pragma once

#include "loragw.h"
#include "lorawan/downlink.h"
#include "utils/json.h"

namespace tavrin::sx1301 {

// "payload", "power", "freq", "mode", then "bitrate", "fdev" (PM_FSK) or "invert", "bw", "sf", "cr" (PM_LORA);
// a timestamped packet adds "txMode" ("TX_TIMESTAMPED") and "countUs". The reader takes a missing
// "txMode" as TX_IMMEDIATE and needs "countUs" only with TX_TIMESTAMPED.
utils::Json toJson(const lorawan::LoraWanPacket& packet);
// The sixteen members of the received packet; "payload" always holds all 256 bytes.
tavrin::utils::Json toJson(const lgw_pkt_rx_s& packet);

template <typename T>
T to(const tavrin::utils::Json& json);

template <>
lorawan::LoraWanPacket to<lorawan::LoraWanPacket>(const utils::Json& json);
template <>
lgw_pkt_rx_s to<lgw_pkt_rx_s>(const utils::Json& json);

}  // namespace tavrin::sx1301
