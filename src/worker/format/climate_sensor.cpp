/*
 * Decodes a climate sensor's payload into optional fields and turns one received frame into two
 * outputs, a log-line text and a JSON content object. parseClimateSensor reads little-endian
 * fields at fixed offsets and fills each only when the payload is long enough. decodeClimateSensor
 * calls it once and writes the header fields, then each decoded field, into both outputs in the
 * same order, ending the text with the payload's length and hex.
 */
#include "worker/format/climate_sensor.h"

#include "utils/float_text.h"
#include "utils/hex.h"
#include "worker/format/datarate.h"

#include <cmath>
#include <cstring>

using tavrin::utils::Json;
using tavrin::utils::appendFloatText;
using tavrin::utils::appendUpperHex;
using tavrin::utils::upperHex;

namespace tavrin::worker {

namespace {

// JSON has no form for NaN or infinity, so either becomes null; a pressure whose four bytes form a
// NaN still gets its field in the log text.
Json number(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

}  // namespace

ClimateSensor parseClimateSensor(std::span<const uint8_t> b) {
    ClimateSensor out;
    const size_t n = b.size();
    // Bytes 0-1 and 2-5 are decoded together, so a 6- or 7-byte payload yields temperature2 and
    // pressure only. Example: bytes 0x7B 0x73 make 29563, and (29563 - 27315) / 100 gives 22.48.
    if (n >= 6) {
        out.temperature2 = ((static_cast<double>(b[0]) + 256.0 * b[1]) - 27315.0) / 100.0;
        const uint32_t bits =
            uint32_t{b[2]} | (uint32_t{b[3]} << 8) | (uint32_t{b[4]} << 16) | (uint32_t{b[5]} << 24);
        float pressure;
        std::memcpy(&pressure, &bits, sizeof pressure);
        out.pressure = static_cast<double>(pressure);
    }
    if (n >= 8) {
        // Example: a raw value of 32768 gives 32768 × 175.72 / 65536 - 46.85 = 41.01.
        out.temperature1 = (static_cast<double>(b[6]) + 256.0 * b[7]) * 175.72 / 65536.0 - 46.85;
    }
    if (n >= 10) {
        out.vcc = static_cast<uint16_t>(b[8] + 256 * b[9]);
    }
    return out;
}

ClimateSensorDecoded decodeClimateSensor(const ClimateFrame& frame) {
    ClimateSensorDecoded out;
    const std::string devAddr = upperHex(frame.devAddr);

    // The line is appended piece by piece into one buffer: it is written for every decoded frame.
    std::string& t = out.logText;
    t.reserve(320 + 2 * frame.frmPayload.size());
    t += " devAddr=";
    t += devAddr;
    t += " fCnt=[";
    t += std::to_string(frame.fCnt[0]);
    t += ", ";
    t += std::to_string(frame.fCnt[1]);
    t += "] fPort=";
    if (frame.fPort) t += std::to_string(*frame.fPort);
    t += " freq=";
    appendFloatText(t, static_cast<double>(frame.freqHz) / 1000000.0);
    t += " rssi=";
    appendFloatText(t, frame.rssi);
    t += " data_rate=";
    t += dataRateText(frame.datarate);
    t += " snr=";
    appendFloatText(t, frame.snr);
    t += " snr_min=";
    appendFloatText(t, frame.snrMin);
    t += " snr_max=";
    appendFloatText(t, frame.snrMax);

    // The members are distinct and go in their order, so none is looked up.
    out.content = Json::object();
    // The object's storage is taken by reference so that members can be appended directly. Seven
    // is the most it can hold: three header members and four fields.
    auto& content = out.content.get_ref<Json::object_t&>();
    content.reserve(7);
    content.emplace_back("deviceType", "climate_sensor");
    content.emplace_back("devAddr", devAddr);
    if (frame.fPort) content.emplace_back("fPort", *frame.fPort);

    const ClimateSensor decoded = parseClimateSensor(frame.frmPayload);
    // The parser sets pressure in the same step as temperature2, so dereferencing it here is valid
    // whenever temperature2 is set.
    if (decoded.temperature2) {
        t += " temperature2=";
        appendFloatText(t, *decoded.temperature2);
        t += " pressure=";
        appendFloatText(t, *decoded.pressure);
        content.emplace_back("temperature2", number(*decoded.temperature2));
        content.emplace_back("pressure", number(*decoded.pressure));
    }
    if (decoded.temperature1) {
        t += " temperature1=";
        appendFloatText(t, *decoded.temperature1);
        content.emplace_back("temperature1", number(*decoded.temperature1));
    }
    if (decoded.vcc) {
        t += " vcc=";
        t += std::to_string(*decoded.vcc);
        content.emplace_back("vcc", *decoded.vcc);
    }
    t += " payload[";
    t += std::to_string(frame.frmPayload.size());
    t += "]=";
    appendUpperHex(t, frame.frmPayload);
    return out;
}

}  // namespace tavrin::worker
