/*
 * Turns a concentrator record into an RxPacket by copying its radio fields and at most
 * kRxPayloadCapacity payload bytes, then classifying the frame. Classification runs in a fixed
 * order: CRC status, the duplicate filter, the MAC header, the message type, and for data frames
 * the device's session, its frame counter and the MIC. It fills only the per-kind fields of the
 * kind it returns. The one change to the context is the payload hash added to the duplicate
 * filter. Errors other than the expected parse failures are logged and leave RX_INVALID_CRC.
 */
#include "worker/rx_packet.h"

#include "lorawan/lorawan_session.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "worker/murmur3.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

using tavrin::lorawan::DevAddr;
using tavrin::lorawan::LoraWanSessionRef;
using tavrin::lorawan::MHdr;
using tavrin::lorawan::MType;
using tavrin::lorawan::MacPayload;
using tavrin::lorawan::RefusedFCnt;
using tavrin::lorawan::acceptsFCnt;
using tavrin::lorawan::mType;
using tavrin::lorawan::parseDevAddr;
using tavrin::lorawan::parseJoinRequest;
using tavrin::lorawan::parseMHdr;
using tavrin::lorawan::parseMacPayload;
using tavrin::lorawan::placeRefusedFCnt;
using tavrin::lorawan::verifyMic;
using tavrin::utils::raiseIndexError;
using tavrin::utils::writeLogLine;

namespace tavrin::worker {

namespace {

// The session is looked up from the address before parsing because the MAC payload is decrypted
// with it. The counter check comes before the MIC check so a replay by the device is told apart
// from a frame that is not the device's.
RxPacketKind classifyData(WorkerContext& context, RxPacket& packet) {
    const DevAddr devAddr = parseDevAddr(packet.payload);  // too short: a logged error, not a kind
    const LoraWanSessionRef session = getSession(context, devAddr);
    if (!session) return RxPacketKind::RX_NO_SESSION;
    MacPayload macPayload;
    try {
        macPayload = parseMacPayload(packet.payload, *session);
    } catch (const std::exception&) {
        return RxPacketKind::RX_INVALID_MAC_PAYLOAD;
    }
    // Decrypted and verified with the full counter the FCnt stands for, while the session's counter
    // stays where it is: only a frame that passes moves it (when it is processed). A frame whose
    // FCnt the session does not take is never a reading; its MIC tells whether it is the device's
    // (sent before, or too far ahead) or not.
    if (!acceptsFCnt(*session, macPayload)) {
        // When no placement of the refused counter yields a verifying MIC, the frame is not
        // counted as a replay and comes out RX_INVALID_MIC.
        const std::optional<RefusedFCnt> refused = placeRefusedFCnt(*session, macPayload, packet.payload);
        if (!refused) return RxPacketKind::RX_INVALID_MIC;
        packet.refusedFCnt = *refused;
        return RxPacketKind::RX_REFUSED_FCNT;
    }
    if (!verifyMic(macPayload, *session)) return RxPacketKind::RX_INVALID_MIC;
    // devAddr and macPayload are filled only on this path, so every other kind leaves them at
    // their defaults.
    packet.devAddr = devAddr;
    packet.macPayload = std::move(macPayload);
    return RxPacketKind::RX_DATA;
}

RxPacketKind classify(WorkerContext& context, RxPacket& packet) {
    if (packet.status != STAT_CRC_OK) return RxPacketKind::RX_INVALID_CRC;

    // The hash is recorded after the CRC check but before the header parse, so a second copy of a
    // good-CRC frame that fails to parse comes out RX_DUPLICATED rather than RX_INVALID_HEADER.
    const std::int64_t hash = payloadHash(packet.payload);
    if (contains(context, hash)) return RxPacketKind::RX_DUPLICATED;
    incl(context, hash);

    MHdr mhdr;
    try {
        mhdr = parseMHdr(packet.payload);
    } catch (const std::exception&) {
        return RxPacketKind::RX_INVALID_HEADER;
    }

    switch (mType(mhdr)) {
        case MType::JOIN_REQUEST:
            try {
                packet.joinRequest = parseJoinRequest(packet.payload);
            } catch (const std::exception&) {
                return RxPacketKind::RX_INVALID_JOIN_REQUEST;
            }
            return RxPacketKind::RX_JOIN_REQUEST;
        case MType::JOIN_ACCEPT:
            return RxPacketKind::RX_JOIN_ACCEPT;
        case MType::REJOIN_REQUEST:
            return RxPacketKind::RX_REJOIN_REQUEST;
        case MType::PROPRIETARY:
            return RxPacketKind::RX_PROPRIETARY;
        case MType::UNCONFIRMED_DATA_UP:
        case MType::UNCONFIRMED_DATA_DOWN:
        case MType::CONFIRMED_DATA_UP:
        case MType::CONFIRMED_DATA_DOWN:
            return classifyData(context, packet);
    }
    // Reached only for an MType value outside the cases above.
    return RxPacketKind::RX_INVALID_HEADER;
}

}  // namespace

RxPacket toRxPacket(WorkerContext& context, const lgw_pkt_rx_s& record) {
    RxPacket packet;
    packet.freq_hz = record.freq_hz;
    packet.if_chain = record.if_chain;
    packet.status = record.status;
    packet.count_us = record.count_us;
    packet.rf_chain = record.rf_chain;
    packet.modulation = record.modulation;
    packet.bandwidth = record.bandwidth;
    packet.datarate = record.datarate;
    packet.coderate = record.coderate;
    packet.rssi = record.rssi;
    packet.snr = record.snr;
    packet.snr_min = record.snr_min;
    packet.snr_max = record.snr_max;
    packet.crc = record.crc;
    // Set before the copy so the fallback kind is already in place if anything below throws.
    packet.kind = RxPacketKind::RX_INVALID_CRC;

    try {
        const std::size_t size = record.size;
        packet.payload.assign(record.payload, record.payload + std::min(size, kRxPayloadCapacity));
        // The bytes that fit are copied first and the error is raised afterwards, so an oversize
        // record keeps its truncated payload, skips classification, and is logged as
        // RX_INVALID_CRC.
        if (size > kRxPayloadCapacity) raiseIndexError(kRxPayloadCapacity, kRxPayloadCapacity - 1);
        packet.kind = classify(context, packet);
    } catch (const std::exception& error) {
        writeLogLine(error.what());
        packet.kind = RxPacketKind::RX_INVALID_CRC;
    }
    return packet;
}

}  // namespace tavrin::worker
