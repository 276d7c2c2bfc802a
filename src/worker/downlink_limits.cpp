/*
 * Reads the "SX1301_conf" section with the same parser the radio uses, drops the parser's log
 * lines, and turns the result into DownlinkLimits; any exception from the parser gives no limits
 * at all. The power range is the lowest and highest rf_power over the TX gain table's rows. The
 * band needs radio_0 both enabled and tx_enable; it starts as the radio type's band, and radio_0's
 * tx_freq_min and tx_freq_max, read directly from the JSON, replace each bound on their own.
 */
#include "worker/downlink_limits.h"

#include "config/sx1301_conf.h"
#include "utils/json_read.h"

#include <algorithm>
#include <exception>
#include <string_view>

using tavrin::config::Sx1301Conf;
using tavrin::config::parseSx1301Conf;
using tavrin::utils::Json;
using tavrin::utils::jsonFind;
using tavrin::utils::jsonMember;

namespace tavrin::worker {

namespace {

// A bound of the band given in the radio's member `key`, when it is an integer that fits.
std::optional<uint32_t> bandBound(const Json& radio, std::string_view key) {
    // A negative, fractional or non-numeric value, or one above 4294967295, gives none; 923000000
    // is returned as is.
    const Json& value = jsonMember(radio, key);
    if (value.is_number_unsigned()) {
        const auto hz = value.get<uint64_t>();
        if (hz <= UINT32_MAX) return static_cast<uint32_t>(hz);
    } else if (value.is_number_integer()) {
        const auto hz = value.get<int64_t>();
        if (hz >= 0 && hz <= UINT32_MAX) return static_cast<uint32_t>(hz);
    }
    return std::nullopt;
}

}  // namespace

std::optional<DownlinkLimits> downlinkLimits(const Json& conf) {
    const Json* section = jsonFind(conf, "SX1301_conf");
    Sx1301Conf radio;
    try {
        radio = parseSx1301Conf(section, [](std::string_view) {});
    } catch (const std::exception&) {
        return std::nullopt;
    }

    DownlinkLimits limits;
    const lgw_tx_gain_lut_s& lut = radio.txLut;
    // The table's own size is capped at the array's bound, so a size beyond it cannot read past
    // lut.lut.
    const int rows = std::min<int>(lut.size, TX_GAIN_LUT_SIZE_MAX);
    if (rows > 0) {
        // Starting from the opposite extremes lets the first row set both bounds; rows of 14 and
        // 27 give minPower 14 and maxPower 27.
        limits.minPower = INT8_MAX;
        limits.maxPower = INT8_MIN;
        for (int i = 0; i < rows; ++i) {
            limits.minPower = std::min<int>(limits.minPower, lut.lut[i].rf_power);
            limits.maxPower = std::max<int>(limits.maxPower, lut.lut[i].rf_power);
        }
    }

    // Every send goes on RF chain 0.
    const lgw_conf_rxrf_s& rf = radio.rxrf[0];
    if (!rf.enable) {
        limits.noBand = "radio_0, which sends, is not enabled";
        return limits;
    }
    if (!rf.tx_enable) {
        limits.noBand = "radio_0, which sends, has tx_enable false";
        return limits;
    }
    // Every type other than SX1255 gets the SX1257 band.
    const std::string type = rf.type == LGW_RADIO_TYPE_SX1255 ? "SX1255" : "SX1257";
    TransmitBand band = rf.type == LGW_RADIO_TYPE_SX1255 ? TransmitBand{kSx1255MinHz, kSx1255MaxHz, type}
                                                          : TransmitBand{kSx1257MinHz, kSx1257MaxHz, type};
    const Json& radio0 = jsonMember(*section, "radio_0");
    const std::optional<uint32_t> min = bandBound(radio0, "tx_freq_min");
    const std::optional<uint32_t> max = bandBound(radio0, "tx_freq_max");
    // With only tx_freq_min 863000000 on an SX1257, the band is 863000000 to 1020000000 with the
    // source "tx_freq_min and SX1257"; with neither bound, the source stays the type name.
    if (min) band.minHz = *min;
    if (max) band.maxHz = *max;
    if (min && max) band.source = "tx_freq_min to tx_freq_max";
    else if (min) band.source = "tx_freq_min and " + type;
    else if (max) band.source = type + " and tx_freq_max";
    limits.band = band;
    return limits;
}

}  // namespace tavrin::worker
