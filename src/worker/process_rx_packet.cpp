#include "worker/process_rx_packet.h"

#include "lorawan/lorawan_session.h"
#include "timestamp/timestamp.h"
#include "utils/asio.h"
#include "utils/co_spawn.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "worker/format/climate_sensor.h"
#include "worker/format/datarate.h"
#include "worker/format/door_sense.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

using tavrin::lorawan::Bandwidth;
using tavrin::lorawan::CodeRate;
using tavrin::lorawan::Direction;
using tavrin::lorawan::JoinAnswer;
using tavrin::lorawan::JoinOutcome;
using tavrin::lorawan::JoinRequest;
using tavrin::lorawan::LoraWanPacket;
using tavrin::lorawan::LoraWanSessionRef;
using tavrin::lorawan::MType;
using tavrin::lorawan::MacPayload;
using tavrin::lorawan::RefusedFCnt;
using tavrin::lorawan::SpreadingFactor;
using tavrin::lorawan::TxMode;
using tavrin::lorawan::answerJoin;
using tavrin::lorawan::dir;
using tavrin::lorawan::kMaxFCntGap;
using tavrin::lorawan::loraBandwidth;
using tavrin::lorawan::loraSpreadingFactor;
using tavrin::lorawan::mType;
using tavrin::lorawan::spreadingFactorValue;
using tavrin::lorawan::syncFCnt;
using tavrin::lorawan::timeOnAir;
using tavrin::lorawan::toHex;
using tavrin::lorawan::to_lgw_pkt_tx_s;
using tavrin::timestamp::appendText;
using tavrin::timestamp::systemRealTime;
using tavrin::utils::Json;
using tavrin::utils::appendUpperHex;
using tavrin::utils::spawnDetached;
using tavrin::utils::writeLogLine;

namespace tavrin::worker {

namespace {

// "<now> recv <payload in hex><tail>"
void writeFrameLine(const RxPacket& packet, std::string_view tail) {
    std::string line;
    line.reserve(40 + 2 * packet.payload.size() + tail.size());
    appendText(line, systemRealTime());
    line += " recv ";
    appendUpperHex(line, packet.payload);
    line += tail;
    writeLogLine(line);
}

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
        case RxPacketKind::RX_DATA:
        case RxPacketKind::RX_REFUSED_FCNT: break;
    }
    return "";
}

std::optional<SpreadingFactor> spreadingFactorCode(uint32_t code) {
    const int sf = loraSpreadingFactor(code);
    if (sf == 0) return std::nullopt;
    return spreadingFactorValue(sf);
}

// " frame counter <n> not above <last> (replay)", or "... more than <gap> above <last>" for a
// device that has lost too many frames in a row.
std::string refusedFCntText(const RefusedFCnt& refused) {
    std::string text = " frame counter " + std::to_string(refused.value);
    if (refused.above) return text + " more than " + std::to_string(kMaxFCntGap) + " above " + std::to_string(refused.last);
    return text + " not above " + std::to_string(refused.last) + " (replay)";
}

LoraWanPacket timestamped(const LoraWanPacket& joinAccept, uint32_t freq, Bandwidth bw, SpreadingFactor sf,
                          uint32_t countUs) {
    LoraWanPacket p = LoraWanPacket::lora(joinAccept.payload, joinAccept.power, freq, true, bw, sf, CodeRate::CR_4_5);
    p.txMode = TxMode::TX_TIMESTAMPED;
    p.countUs = countUs;
    return p;
}

// Hands each answer to the LoRa thread at its time, counted from `received`. Each timer is set on
// that moment, so a late first hand-over does not push the second one back.
asio::awaitable<void> sendJoinAccepts(WorkerContextRef context, std::chrono::steady_clock::time_point received,
                                      std::vector<JoinAcceptSend> sends, std::string device) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (const JoinAcceptSend& s : sends) {
        timer.expires_at(received + std::chrono::duration_cast<std::chrono::steady_clock::duration>(s.after));
        co_await timer.async_wait(asio::use_awaitable);
        co_await send(*context, s.packet, device);
    }
}

Json processJoinRequest(const WorkerContextRef& context, const RxPacket& packet, asio::any_io_executor executor) {
    // The answers' times count from when the LoRa thread read the request, not from now: a frame
    // that waited for a busy worker still has its answers handed over on time (or dropped at once
    // by the LoRa thread as too late). A request that came without that time counts from now.
    const auto received = packet.readAt.value_or(std::chrono::steady_clock::now());
    const JoinRequest& request = packet.joinRequest;
    JoinAnswer answer = answerJoin(*context->sessionManager, request);
    if (answer.outcome == JoinOutcome::REPLAYED) {
        writeFrameLine(packet, " join request replayed: devEUI=" + toHex(request.devEui) +
                                   " devNonce=" + toHex(request.devNonce));
        return Json::object();
    }
    // A configured device whose request its AppKey does not sign: a wrong key in the configuration
    // or a forged request, not an unknown device.
    if (answer.outcome == JoinOutcome::INVALID_MIC) {
        writeFrameLine(packet, " join request MIC invalid for DevEUI " + toHex(request.devEui));
        return Json::object();
    }
    // Appended piece by piece: GCC 12 warns (-Wrestrict, a false alarm) about `" " + text`
    // once this is inlined in a Release build.
    std::string line = " ";
    line += toString(request);
    line += answer.joinAccept ? " accept OTAA" : " no OTAA record";
    writeFrameLine(packet, line);
    if (!answer.joinAccept) return Json::object();
    // The frame's forwarding does not wait for its answers.
    spawnDetached(executor, sendJoinAccepts(context, received, joinAcceptSends(*answer.joinAccept, packet),
                                            "DevEUI " + toHex(request.devEui)));
    return Json::object();
}

Json processData(WorkerContext& context, const RxPacket& packet) {
    const MacPayload& m = packet.macPayload;
    // Every verified uplink, confirmed ones too, moves the uplink counter: the upper half of the
    // next frames' counter is inferred from it, so it must follow the device. The classification
    // found the session and nothing ran since; a session removed by a caller that skipped the
    // classification simply has no counter to synchronise.
    if (dir(m) == Direction::UPLINK) {
        if (const LoraWanSessionRef session = getSession(context, packet.devAddr)) syncFCnt(*session, m);
    }
    if (mType(m) != MType::UNCONFIRMED_DATA_UP) {
        writeFrameLine(packet, " " + toString(m));
        return Json::object();
    }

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

std::vector<JoinAcceptSend> joinAcceptSends(const LoraWanPacket& joinAccept, const RxPacket& request) {
    using std::chrono::microseconds;
    const auto lead = std::chrono::duration_cast<microseconds>(kJoinAcceptLead);
    std::vector<JoinAcceptSend> sends;
    const std::optional<Bandwidth> bw = loraBandwidth(request.bandwidth);
    const std::optional<SpreadingFactor> sf = spreadingFactorCode(request.datarate);
    // Unsigned arithmetic wraps at 2^32 like the concentrator's counter.
    const uint32_t rx1Count = request.count_us + kJoinAcceptRx1DelayUs;
    const uint32_t rx2Count = request.count_us + kJoinAcceptRx2DelayUs;
    bool rx2Free = true;
    if (request.modulation == MOD_LORA && bw && sf) {
        LoraWanPacket rx1 = timestamped(joinAccept, request.freq_hz, *bw, *sf, rx1Count);
        rx2Free = timeOnAir(to_lgw_pkt_tx_s(rx1)) < microseconds(kJoinAcceptRx2DelayUs - kJoinAcceptRx1DelayUs);
        sends.push_back({microseconds(kJoinAcceptRx1DelayUs) - lead, std::move(rx1)});
    }
    if (rx2Free) {
        sends.push_back({microseconds(kJoinAcceptRx2DelayUs) - lead,
                         timestamped(joinAccept, kRx2FreqHz, Bandwidth::BW_125, SpreadingFactor::SF_10, rx2Count)});
    }
    return sends;
}

Json processRxPacketNow(const WorkerContextRef& context, const RxPacket& packet, asio::any_io_executor executor) {
    const int spreadingFactor = sf(packet);
    if (packet.kind != RxPacketKind::RX_INVALID_CRC && packet.payload.size() == 6 && spreadingFactor >= 7) {
        if (auto decoded = parseDoorSense(spreadingFactor, packet.payload, context->doorSenseKeys)) {
            writeFrameLine(packet, doorSenseLogText(packet.freq_hz, spreadingFactor, *decoded));
            return doorSenseContent(*decoded);
        }
    }
    if (packet.kind == RxPacketKind::RX_JOIN_REQUEST) return processJoinRequest(context, packet, std::move(executor));
    if (packet.kind == RxPacketKind::RX_DATA) return processData(*context, packet);
    if (packet.kind == RxPacketKind::RX_REFUSED_FCNT) {
        writeFrameLine(packet, refusedFCntText(packet.refusedFCnt));
        return Json::object();
    }
    writeFrameLine(packet, kindLineText(packet.kind));
    return Json::object();
}

asio::awaitable<Json> processRxPacket(WorkerContextRef context, RxPacket packet) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_return processRxPacketNow(context, packet, std::move(executor));
}

}  // namespace tavrin::worker
