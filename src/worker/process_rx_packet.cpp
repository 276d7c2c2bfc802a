#include "worker/process_rx_packet.h"

#include "lorawan/lorawan_session.h"
#include "timestamp/timestamp.h"
#include "utils/log.h"
#include "worker/format/climate_sensor.h"
#include "worker/format/datarate.h"
#include "worker/format/door_sense.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace {

constexpr std::chrono::milliseconds kFirstJoinAcceptDelay{5000};
constexpr std::chrono::milliseconds kSecondJoinAcceptDelay{6000};

void writeFrameLine(const RxPacket& packet, const std::string& tail) { writeLogLine(logPrefix(packet) + tail); }

const char* kindLineText(RxPacketKind kind) {
    switch (kind) {
        case RxPacketKind::RX_INVALID_CRC: return " invalid CRC";
        case RxPacketKind::RX_DUPLICATED: return " duplicated";
        case RxPacketKind::RX_INVALID_HEADER: return " invalid message header";
        case RxPacketKind::RX_PROPRIETARY: return " Proprietary";
        case RxPacketKind::RX_REJOIN_REQUEST: return " Rejoin Request";
        case RxPacketKind::RX_INVALID_JOIN_REQUEST: return " invalid Join Request";
        case RxPacketKind::RX_JOIN_ACCEPT: return " Join Accept";
        case RxPacketKind::RX_INVALID_MAC_PAYLOAD: return " invalid MacPayload";
        case RxPacketKind::RX_NO_SESSION: return " no session";
        case RxPacketKind::RX_INVALID_MIC: return " invalid MIC ";
        case RxPacketKind::RX_JOIN_REQUEST:
        case RxPacketKind::RX_DATA: break;
    }
    return "";
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Json> processJoinRequest(WorkerContextRef context, RxPacket packet) {
    const std::optional<LoraWanPacket> joinAccept = accept(*context, packet.joinRequest);
    if (!joinAccept) {
        writeFrameLine(packet, " " + toString(packet.joinRequest) + " no OTAA record");
        co_return Json::object();
    }
    writeFrameLine(packet, " " + toString(packet.joinRequest) + " accept OTAA");
    co_await sleepFor(kFirstJoinAcceptDelay);
    co_await send(*context, *joinAccept);
    co_await sleepFor(kSecondJoinAcceptDelay);
    co_await send(*context, *joinAccept);
    co_return Json::object();
}

Json processData(WorkerContext& context, const RxPacket& packet) {
    const MacPayload& m = packet.macPayload;
    if (mType(m) != MType::UNCONFIRMED_DATA_UP) {
        writeFrameLine(packet, toString(m));
        return Json::object();
    }
    // The classification found the session and nothing ran since; a session removed by a caller
    // that skipped the classification simply has no counter to synchronise.
    if (const LoraWanSessionRef session = getSession(context, packet.devAddr)) syncFCnt(*session, m);

    ClimateFrame frame;
    frame.devAddr = m.fHdr.devAddr;
    frame.fCnt = m.fHdr.fCnt;
    frame.fPort = m.fPort;
    frame.freqHz = packet.freq_hz;
    frame.rssi = packet.rssi;
    frame.datarate = packet.datarate;
    frame.snr = packet.snr;
    frame.snrMin = packet.snr_min;
    frame.snrMax = packet.snr_max;
    frame.frmPayload = m.frmPayload;
    ClimateSensorDecoded decoded = decodeClimateSensor(frame);
    writeFrameLine(packet, decoded.logText);
    return std::move(decoded.content);
}

}  // namespace

int sf(const RxPacket& packet) { return spreadingFactorOf(packet.datarate); }

std::string logPrefix(const RxPacket& packet) {
    return toString(systemRealTime()) + " recv " + toHex(packet.payload);
}

asio::awaitable<Json> processRxPacket(WorkerContextRef context, RxPacket packet) {
    const int spreadingFactor = sf(packet);
    if (packet.kind != RxPacketKind::RX_INVALID_CRC && packet.payload.size() == 6 && spreadingFactor >= 7) {
        if (auto decoded = parseDoorSense(spreadingFactor, packet.payload, context->doorSenseKeys)) {
            writeFrameLine(packet, doorSenseLogText(packet.freq_hz, spreadingFactor, *decoded));
            co_return doorSenseContent(*decoded);
        }
    }
    if (packet.kind == RxPacketKind::RX_JOIN_REQUEST) {
        Json content = co_await processJoinRequest(std::move(context), std::move(packet));
        co_return content;
    }
    if (packet.kind == RxPacketKind::RX_DATA) co_return processData(*context, packet);
    writeFrameLine(packet, kindLineText(packet.kind));
    co_return Json::object();
}
