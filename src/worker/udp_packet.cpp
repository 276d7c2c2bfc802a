#include "worker/udp_packet.h"

#include "lorawan/downlink.h"
#include "utils/base64.h"
#include "utils/errors.h"
#include "utils/random.h"
#include "worker/rx_packet.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

using tavrin::config::ForwardConf;
using tavrin::lorawan::Bandwidth;
using tavrin::lorawan::Bytes;
using tavrin::lorawan::Eui64;
using tavrin::lorawan::bandwidthKHz;
using tavrin::lorawan::loraBandwidth;
using tavrin::lorawan::loraSpreadingFactor;
using tavrin::utils::IndexError;
using tavrin::utils::ValueError;
using tavrin::utils::base64Append;
using tavrin::utils::nextRandom;
using tavrin::utils::raiseIndexError;

namespace tavrin::worker {

namespace {

// `value` with `decimals` digits after the point, as printf's "%.<decimals>f" writes it.
void appendFixed(std::string& out, double value, int decimals) {
    char text[400];  // the longest double in fixed notation, with its decimals
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    out.append(text, r.ptr);
}

template <typename Integer>
void appendDecimal(std::string& out, Integer value) {
    char text[24];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

// A signal figure as a finite number inside the 16-bit range, which every packet-forwarder
// consumer reads (as an integer or a float): values beyond it take the nearest bound, and a value
// that is not a number takes the lowest (the weakest signal), never a better one than measured.
double signalFigure(float value) {
    const double v = static_cast<double>(value);
    if (std::isnan(v)) return kSignalFigureMin;
    return std::clamp(v, kSignalFigureMin, kSignalFigureMax);
}

const char* statText(uint8_t status) {
    switch (status) {
        case STAT_CRC_OK: return "1";
        case STAT_CRC_BAD: return "-1";
        // No CRC, and any status the library should not report: 0 keeps the datagram valid JSON.
        default: return "0";
    }
}

void appendSpreadingFactorPart(std::string& out, uint32_t datarate) {
    const int sf = loraSpreadingFactor(datarate);
    out += "SF";
    if (sf != 0) appendDecimal(out, sf);
    else out += '?';
}

void appendBandwidthPart(std::string& out, uint8_t code) {
    const std::optional<Bandwidth> bw = loraBandwidth(code);
    out += "BW";
    if (bw) appendDecimal(out, bandwidthKHz(*bw));
    else out += '?';
}

const char* codingRateText(uint8_t coderate) {
    switch (coderate) {
        case CR_LORA_4_5: return "4/5";
        case CR_LORA_4_6: return "4/6";
        case CR_LORA_4_7: return "4/7";
        case CR_LORA_4_8: return "4/8";
        case CR_UNDEFINED: return "OFF";
        default: return "?";
    }
}

}  // namespace

std::string rxpkJson(const lgw_pkt_rx_s& record) {
    // Written for every frame, in one buffer: the longest text (a 256-byte payload) fits the
    // first allocation.
    const std::size_t size = record.size;
    std::string j;
    j.reserve(256 + (std::min(size, kRxPayloadCapacity) + 2) / 3 * 4);
    j += "{\"rxpk\":[{\"tmst\":";
    appendDecimal(j, record.count_us);
    j += ",\"chan\":";
    appendDecimal(j, record.if_chain);
    j += ",\"rfch\":";
    appendDecimal(j, record.rf_chain);
    j += ",\"freq\":";
    appendFixed(j, static_cast<double>(record.freq_hz) / 1000000.0, 6);
    j += ",\"stat\":";
    j += statText(record.status);
    if (record.modulation == MOD_LORA) {
        j += ",\"modu\":\"LORA\"";
        j += ",\"datr\":\"";
        appendSpreadingFactorPart(j, record.datarate);
        appendBandwidthPart(j, record.bandwidth);
        j += "\",\"codr\":\"";
        j += codingRateText(record.coderate);
        j += "\",\"lsnr\":";
        appendFixed(j, signalFigure(record.snr), 1);
    } else if (record.modulation == MOD_FSK) {
        j += ",\"modu\":\"FSK\"";
        j += ",\"datr\":";
        appendDecimal(j, record.datarate);
    } else {
        throw ValueError("Unknown modulation " + std::to_string(record.modulation));
    }
    j += ",\"rssi\":";
    appendDecimal(j, std::lround(signalFigure(record.rssi)));
    j += ",\"size\":";
    appendDecimal(j, record.size);

    if (size > kRxPayloadCapacity) raiseIndexError(kRxPayloadCapacity, kRxPayloadCapacity - 1);
    j += ",\"data\":\"";
    base64Append(j, record.payload, size);
    j += "\"}]}";
    return j;
}

Bytes udpDatagram(const Eui64& id, std::string_view json, uint16_t token) {
    Bytes datagram;
    datagram.reserve(kUdpHeaderSize + json.size());
    datagram.push_back(kPacketForwarderVersion);
    datagram.push_back(static_cast<uint8_t>(token & 0xFF));
    datagram.push_back(static_cast<uint8_t>(token >> 8));
    datagram.push_back(kPushDataIdentifier);
    datagram.insert(datagram.end(), id.begin(), id.end());
    datagram.insert(datagram.end(), json.begin(), json.end());
    return datagram;
}

uint16_t nextUdpToken() { return static_cast<uint16_t>(nextRandom() & 0xFFFF); }

Bytes udpEncode(const ForwardConf& destination, const lgw_pkt_rx_s& record, uint16_t token) {
    const std::string json = rxpkJson(record);
    if (kUdpHeaderSize + json.size() > static_cast<std::size_t>(kUdpBufferSize)) {
        throw IndexError("datagram of " + std::to_string(kUdpHeaderSize + json.size()) + " bytes exceeds " +
                         std::to_string(kUdpBufferSize));
    }
    return udpDatagram(destination.id, json, token);
}

Bytes udpEncode(const ForwardConf& destination, const lgw_pkt_rx_s& record) {
    return udpEncode(destination, record, nextUdpToken());
}

}  // namespace tavrin::worker
