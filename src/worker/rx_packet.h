// A received frame as the worker sees it: the radio fields of the concentrator's record, the
// payload, and the frame's classification, which decides what is logged and decoded (never
// whether the frame is forwarded).
#pragma once

#include "loragw.h"
#include "lorawan/lorawan_packet.h"
#include "lorawan/lorawan_region.h"
#include "lorawan/lorawan_session.h"
#include "lorawan/lorawan_utils.h"
#include "worker/worker_context.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::worker {

// The most payload bytes a received record holds.
inline constexpr std::size_t kRxPayloadCapacity = sizeof(lgw_pkt_rx_s::payload);

enum class RxPacketKind : uint8_t {
    RX_INVALID_CRC = 0,           // status not CRC good; also kept after an unexpected error
    RX_DUPLICATED = 1,            // payload hash already in the duplicate filter
    RX_INVALID_HEADER = 2,        // MAC header does not parse
    RX_PROPRIETARY = 3,
    RX_REJOIN_REQUEST = 4,
    RX_INVALID_JOIN_REQUEST = 5,  // join request type, but the request does not parse
    RX_JOIN_REQUEST = 6,
    RX_JOIN_ACCEPT = 7,           // not parsed
    RX_INVALID_MAC_PAYLOAD = 8,   // data frame that does not parse with the device's session
    RX_NO_SESSION = 9,            // data frame from an address without a session
    RX_INVALID_MIC = 10,          // MIC does not verify
    RX_DATA = 11,                 // valid data frame
    RX_REFUSED_FCNT = 12,         // the device's frame, at an FCnt the session does not take (a replay)
};

}  // namespace tavrin::worker

// The names live beside the enumeration template they specialise.
template <>
struct tavrin::lorawan::EnumNames<tavrin::worker::RxPacketKind> {
    static constexpr std::array<std::string_view, 13> names{
        "RX_INVALID_CRC",          "RX_DUPLICATED",    "RX_INVALID_HEADER",      "RX_PROPRIETARY",
        "RX_REJOIN_REQUEST",       "RX_INVALID_JOIN_REQUEST", "RX_JOIN_REQUEST", "RX_JOIN_ACCEPT",
        "RX_INVALID_MAC_PAYLOAD",  "RX_NO_SESSION",    "RX_INVALID_MIC",         "RX_DATA",
        "RX_REFUSED_FCNT"};
};

namespace tavrin::worker {

// The kind's name ("RX_DATA"), empty outside the list.
inline std::string toString(RxPacketKind kind) { return std::string(lorawan::enumName(kind)); }

struct RxPacket {
    // Radio fields, as in the concentrator's received-packet record.
    uint32_t freq_hz = 0;
    uint8_t if_chain = 0;
    uint8_t status = 0;  // 0x10 CRC good, 0x11 CRC bad, 0x01 no CRC
    uint32_t count_us = 0;
    uint8_t rf_chain = 0;
    uint8_t modulation = 0;  // 0x10 LoRa, 0x20 FSK
    uint8_t bandwidth = 0;
    uint32_t datarate = 0;
    uint8_t coderate = 0;
    float rssi = 0;
    float snr = 0;
    float snr_min = 0;
    float snr_max = 0;
    uint16_t crc = 0;

    lorawan::Bytes payload;  // the record's first `size` bytes (at most kRxPayloadCapacity)
    RxPacketKind kind = RxPacketKind::RX_INVALID_CRC;
    lorawan::JoinRequest joinRequest{};  // meaningful only for RX_JOIN_REQUEST
    lorawan::DevAddr devAddr{};          // meaningful only for RX_DATA
    lorawan::MacPayload macPayload{};    // only for RX_DATA: FRMPayload decrypted with the device's session
    lorawan::RefusedFCnt refusedFCnt{};  // only for RX_REFUSED_FCNT: where the frame's counter lies
    // When the LoRa thread read the record from the concentrator, when its message said so.
    std::optional<std::chrono::steady_clock::time_point> readAt;
};

// Copies and classifies a received record. Never throws: parse failures become kinds, and any
// other error (a data frame too short for its header, a size above 256) is written as a line of
// its own and leaves RX_INVALID_CRC. Records the payload's hash in the context's duplicate filter
// (only for frames with a good CRC that are not duplicates); changes nothing else.
RxPacket toRxPacket(WorkerContext& context, const lgw_pkt_rx_s& record);

}  // namespace tavrin::worker
