#include "worker/format/climate_sensor.h"

#include "utils/float_text.h"
#include "utils/hex.h"
#include "worker/format/datarate.h"

#include <cmath>
#include <cstring>

using namespace tavrin::utils;

namespace tavrin::worker {

namespace {

Json number(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

}  // namespace

ClimateSensor parseClimateSensor(std::span<const uint8_t> b) {
    ClimateSensor out;
    const size_t n = b.size();
    if (n >= 6) {
        out.temperature2 = ((static_cast<double>(b[0]) + 256.0 * b[1]) - 27315.0) / 100.0;
        const uint32_t bits =
            uint32_t{b[2]} | (uint32_t{b[3]} << 8) | (uint32_t{b[4]} << 16) | (uint32_t{b[5]} << 24);
        float pressure;
        std::memcpy(&pressure, &bits, sizeof pressure);
        out.pressure = static_cast<double>(pressure);
    }
    if (n >= 8) {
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

    std::string& t = out.logText;
    t = " devAddr=" + devAddr;
    t += " fCnt=[" + std::to_string(frame.fCnt[0]) + ", " + std::to_string(frame.fCnt[1]) + "]";
    t += " fPort=";
    if (frame.fPort) t += std::to_string(*frame.fPort);
    t += " freq=" + floatText(static_cast<double>(frame.freqHz) / 1000000.0);
    t += " rssi=" + floatText(frame.rssi);
    t += " data_rate=" + dataRateText(frame.datarate);
    t += " snr=" + floatText(frame.snr);
    t += " snr_min=" + floatText(frame.snrMin);
    t += " snr_max=" + floatText(frame.snrMax);

    // The members are distinct and go in their order, so none is looked up.
    out.content = Json::object();
    auto& content = out.content.get_ref<Json::object_t&>();
    content.reserve(7);
    content.emplace_back("deviceType", "climate_sensor");
    content.emplace_back("devAddr", devAddr);
    if (frame.fPort) content.emplace_back("fPort", *frame.fPort);

    const ClimateSensor decoded = parseClimateSensor(frame.frmPayload);
    if (decoded.temperature2) {
        t += " temperature2=" + floatText(*decoded.temperature2);
        t += " pressure=" + floatText(*decoded.pressure);
        content.emplace_back("temperature2", number(*decoded.temperature2));
        content.emplace_back("pressure", number(*decoded.pressure));
    }
    if (decoded.temperature1) {
        t += " temperature1=" + floatText(*decoded.temperature1);
        content.emplace_back("temperature1", number(*decoded.temperature1));
    }
    if (decoded.vcc) {
        t += " vcc=" + std::to_string(*decoded.vcc);
        content.emplace_back("vcc", *decoded.vcc);
    }
    t += " payload[" + std::to_string(frame.frmPayload.size()) + "]=" + upperHex(frame.frmPayload);
    return out;
}

}  // namespace tavrin::worker
