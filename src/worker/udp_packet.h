// The upstream PUSH_DATA datagram (packet-forwarder protocol version 2) for one received frame.
#pragma once

#include "loragw.h"
#include "lorawan/lorawan_utils.h"
#include "worker/worker_context.h"

#include <cstdint>

// Size of the buffer the datagram is assembled in; a 256-byte frame stays well below it.
inline constexpr int64_t kUdpBufferSize = 4550;

// Version 2, a fresh 16-bit token from the process-wide generator (little-endian), identifier
// 0x00, the destination's `id` (8 bytes), then the compact JSON {"rxpk":[{...}]} without a
// terminator. Only `destination.id` is used. Throws ValueError "Unknown modulation <code>" for a
// modulation other than 0x10/0x20 and IndexError for a size above 256; no datagram then.
Bytes udpEncode(const ForwardConf& destination, const lgw_pkt_rx_s& record);

// The same with a given token (for byte-exact checks).
Bytes udpEncode(const ForwardConf& destination, const lgw_pkt_rx_s& record, uint16_t token);

// The JSON text of the datagram (bytes 12 on).
std::string rxpkJson(const lgw_pkt_rx_s& record);
