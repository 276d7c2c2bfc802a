// The upstream PUSH_DATA datagram (packet-forwarder protocol version 2) for one received frame.
#pragma once

#include "loragw.h"
#include "lorawan/lorawan_utils.h"
#include "worker/worker_context.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::worker {

// The first bytes of every upstream datagram: the protocol version (2) and, after the 16-bit
// token, the PUSH_DATA identifier.
inline constexpr uint8_t kPacketForwarderVersion = 2;
inline constexpr uint8_t kPushDataIdentifier = 0x00;

// The longest datagram; a 256-byte frame stays well below it.
inline constexpr int64_t kUdpBufferSize = 4550;
// Version, token, identifier and gateway id before the JSON text.
inline constexpr std::size_t kUdpHeaderSize = 12;
// The range "rssi" and "lsnr" are written in: a figure beyond it takes the nearest bound, and one
// that is not a number the lowest.
inline constexpr double kSignalFigureMin = -32768.0;
inline constexpr double kSignalFigureMax = 32767.0;

// Version 2, a fresh 16-bit token from the process-wide generator (little-endian), identifier
// 0x00, the destination's `id` (8 bytes), then the compact JSON {"rxpk":[{...}]} without a
// terminator. Only `destination.id` is used. Throws ValueError "Unknown modulation <code>" for a
// modulation other than 0x10/0x20 and IndexError for a size above 256; no datagram then.
lorawan::Bytes udpEncode(const config::ForwardConf& destination, const lgw_pkt_rx_s& record);

// The same with a given token (for byte-exact checks).
lorawan::Bytes udpEncode(const config::ForwardConf& destination, const lgw_pkt_rx_s& record, uint16_t token);

// The JSON text of the datagram (bytes 12 on). Throws as `udpEncode` does. Always valid JSON:
// "rssi" and "lsnr" are finite numbers in [kSignalFigureMin, kSignalFigureMax].
std::string rxpkJson(const lgw_pkt_rx_s& record);

// The datagram for gateway `id` around an `rxpkJson` text, with the given token.
lorawan::Bytes udpDatagram(const lorawan::Eui64& id, std::string_view json, uint16_t token);

// A fresh token: the low 16 bits of the process-wide generator's next value.
uint16_t nextUdpToken();

}  // namespace tavrin::worker
