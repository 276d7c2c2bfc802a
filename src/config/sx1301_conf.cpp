#include "config/sx1301_conf.h"

#include "lorawan/lorawan_radio.h"
#include "utils/float_text.h"
#include "utils/json_read.h"
#include "utils/log.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

using tavrin::lorawan::loraDatarateCode;
using tavrin::utils::Json;
using tavrin::utils::RangeError;
using tavrin::utils::floatText;
using tavrin::utils::jsonAt;
using tavrin::utils::jsonFind;
using tavrin::utils::jsonGetOr;
using tavrin::utils::jsonIntegerBits;
using tavrin::utils::jsonMember;
using tavrin::utils::writeLogLine;

namespace tavrin::config {

void sx1301LogToStdout(std::string_view line) { writeLogLine(line); }

namespace {

// Reading rule: a missing member, or one of another JSON kind, reads as the default.

bool readBool(const Json& object, const std::string& key) { return jsonGetOr<bool>(object, key, false); }

// A JSON integer, signed or unsigned.
struct Integer {
    bool isUnsigned = false;
    uint64_t u = 0;
    int64_t s = 0;

    bool within(int64_t low, int64_t high) const {
        if (isUnsigned) return u <= static_cast<uint64_t>(INT64_MAX) && static_cast<int64_t>(u) >= low &&
                               static_cast<int64_t>(u) <= high;
        return s >= low && s <= high;
    }
    std::string text() const { return isUnsigned ? std::to_string(u) : std::to_string(s); }
};

std::optional<Integer> readInteger(const Json& object, const std::string& key) {
    const Json* v = jsonFind(object, key);
    if (v == nullptr || !v->is_number_integer()) return std::nullopt;
    Integer i;
    if (v->is_number_unsigned()) {
        i.isUnsigned = true;
        i.u = v->get<uint64_t>();
    } else {
        i.s = v->get<int64_t>();
    }
    return i;
}

// An integer kept to the low bits of an unsigned field.
template <class T>
T readBits(const Json& object, const std::string& key, T fallback = 0) {
    auto bits = jsonIntegerBits(jsonMember(object, key));
    return bits ? static_cast<T>(*bits) : fallback;
}

// An integer that must fit a signed range.
int64_t readRanged(const Json& object, const std::string& key, int64_t low, int64_t high) {
    auto i = readInteger(object, key);
    if (!i) return 0;
    if (!i->within(low, high)) {
        throw RangeError("value out of range: " + key + " = " + i->text() + " (should be " + std::to_string(low) +
                         " to " + std::to_string(high) + ")");
    }
    return i->isUnsigned ? static_cast<int64_t>(i->u) : i->s;
}

// The configuration's value as written, for the log ("bandwidth", "spread_factor").
int64_t readWritten(const Json& object, const std::string& key, std::string& text) {
    auto i = readInteger(object, key).value_or(Integer{});
    text = i.text();
    if (i.isUnsigned && i.u > static_cast<uint64_t>(INT64_MAX)) return -1;  // matches no code
    return i.isUnsigned ? static_cast<int64_t>(i.u) : i.s;
}

float readFloat(const Json& object, const std::string& key) {
    return static_cast<float>(jsonGetOr<double>(object, key, 0.0));
}

std::string readText(const Json& object, const std::string& key) { return jsonGetOr<std::string>(object, key, {}); }

const char* boolText(bool b) { return b ? "true" : "false"; }

// "radio" and "if" of an enabled IF chain.
void readIfChain(const Json& channel, lgw_conf_rxif_s& chain) {
    chain.enable = true;
    chain.rf_chain = readBits<uint8_t>(channel, "radio");
    chain.freq_hz = static_cast<int32_t>(readRanged(channel, "if", INT32_MIN, INT32_MAX));
}

uint8_t loraBandwidthCode(int64_t hz) {
    switch (hz) {
        case 125000: return BW_125KHZ;
        case 250000: return BW_250KHZ;
        case 500000: return BW_500KHZ;
        default: return BW_UNDEFINED;
    }
}

uint8_t fskBandwidthCode(uint32_t hz) {
    if (hz <= 7800) return BW_7K8HZ;
    if (hz <= 15600) return BW_15K6HZ;
    if (hz <= 31200) return BW_31K2HZ;
    if (hz <= 62500) return BW_62K5HZ;
    if (hz <= 125000) return BW_125KHZ;
    if (hz <= 250000) return BW_250KHZ;
    if (hz <= 500000) return BW_500KHZ;
    return BW_UNDEFINED;
}

}  // namespace

Sx1301Conf parseSx1301Conf(const Json* section, const Sx1301LogSink& log) {
    if (section == nullptr) throw Sx1301ConfError("ERROR: field SX1301_conf is requried");
    const Json& conf = *section;
    Sx1301Conf result{};

    result.board.lorawan_public = readBool(conf, "lorawan_public");
    result.board.clksrc = readBits<uint8_t>(conf, "clksrc", 1);
    log("INFO: lorawan_public " + std::string(boolText(result.board.lorawan_public)) + ", clksrc " +
        std::to_string(result.board.clksrc));

    for (int j = 0; j < LGW_RF_CHAIN_NB; ++j) {
        const Json& radio = jsonAt(conf, "radio_" + std::to_string(j), "");
        if (!readBool(radio, "enable")) {
            log("INFO: radio " + std::to_string(j) + " disabled");
            continue;
        }
        lgw_conf_rxrf_s& rf = result.rxrf[j];
        rf.enable = true;
        rf.freq_hz = readBits<uint32_t>(radio, "freq");
        rf.rssi_offset = readFloat(radio, "rssi_offset");
        const std::string type = readText(radio, "type");
        if (type == "SX1255") rf.type = LGW_RADIO_TYPE_SX1255;
        else if (type == "SX1257") rf.type = LGW_RADIO_TYPE_SX1257;
        else throw Sx1301ConfError("invalid radio type: " + type + " (should be SX1255 or SX1257)");
        rf.tx_enable = readBool(radio, "tx_enable");
        rf.tx_notch_freq = rf.tx_enable ? readBits<uint32_t>(radio, "tx_notch_freq") : 0;
        log("INFO: radio " + std::to_string(j) + " enabled (type " + type + ", center frequency " +
            std::to_string(rf.freq_hz) + ", RSSI offset " + floatText(rf.rssi_offset) + ", tx enabled " +
            boolText(rf.tx_enable) + ", tx_notch_freq " + std::to_string(rf.tx_notch_freq));
    }

    for (int i = 0; i < LGW_MULTI_NB; ++i) {
        const Json* channel = jsonFind(conf, "chan_multiSF_" + std::to_string(i));
        if (channel == nullptr) {
            log("INFO: no configuration for LoRa multi-SF channel " + std::to_string(i));
            continue;
        }
        if (!readBool(*channel, "enable")) {
            log("INFO: LoRa multi-SF channel " + std::to_string(i) + " disabled");
            continue;
        }
        lgw_conf_rxif_s& chain = result.rxif[i];
        readIfChain(*channel, chain);
        log("INFO: LoRa multi-SF channel " + std::to_string(i) + " enabled, radio " + std::to_string(chain.rf_chain) +
            " selected, IF " + std::to_string(chain.freq_hz) + " Hz, 125 kHz bandwidth, SF 7 to 12");
    }

    if (const Json* channel = jsonFind(conf, "chan_Lora_std"); channel == nullptr) {
        log("INFO: no configuration for LoRa standard channel");
    } else if (!readBool(*channel, "enable")) {
        log("INFO: LoRa standard channel disabled");
    } else {
        lgw_conf_rxif_s& chain = result.rxif[kLoraStandardIfChain];
        readIfChain(*channel, chain);
        std::string bandwidthText, sfText;
        chain.bandwidth = loraBandwidthCode(readWritten(*channel, "bandwidth", bandwidthText));
        chain.datarate = loraDatarateCode(readWritten(*channel, "spread_factor", sfText));
        log("INFO: LoRa standard channel enabled, radio " + std::to_string(chain.rf_chain) + " selected, IF " +
            std::to_string(chain.freq_hz) + " Hz, " + bandwidthText + " Hz bandwidth, SF " + sfText);
    }

    if (const Json* channel = jsonFind(conf, "chan_FSK"); channel == nullptr) {
        log("INFO: no configuration for FSK channel");
    } else if (!readBool(*channel, "enable")) {
        log("INFO: FSK channel disabled");
    } else {
        lgw_conf_rxif_s& chain = result.rxif[kFskIfChain];
        readIfChain(*channel, chain);
        uint32_t bandwidth = readBits<uint32_t>(*channel, "bandwidth");
        chain.bandwidth = fskBandwidthCode(bandwidth);
        chain.datarate = readBits<uint32_t>(*channel, "datarate");
        log("INFO: FSK channel enabled, radio " + std::to_string(chain.rf_chain) + " selected, IF " +
            std::to_string(chain.freq_hz) + " Hz, " + std::to_string(bandwidth) + " Hz bandwidth, " +
            std::to_string(chain.datarate) + " bps datarate");
    }

    for (int k = 0; k < TX_GAIN_LUT_SIZE_MAX; ++k) {
        const Json* row = jsonFind(conf, "tx_lut_" + std::to_string(k));
        if (row == nullptr) continue;
        const int s = result.txLut.size;
        lgw_tx_gain_s& gain = result.txLut.lut[s];
        gain.dig_gain = readBits<uint8_t>(*row, "dig_gain");
        gain.pa_gain = readBits<uint8_t>(*row, "pa_gain");
        gain.dac_gain = readBits<uint8_t>(*row, "dac_gain");
        gain.mix_gain = readBits<uint8_t>(*row, "mix_gain");
        gain.rf_power = static_cast<int8_t>(readRanged(*row, "rf_power", INT8_MIN, INT8_MAX));
        log("INFO: TX LUT[" + std::to_string(s) + "] dig_gain=" + std::to_string(gain.dig_gain) +
            " pa_gain=" + std::to_string(gain.pa_gain) + " dac_gain=" + std::to_string(gain.dac_gain) +
            " mix_gain=" + std::to_string(gain.mix_gain) + " rf_power=" + std::to_string(gain.rf_power));
        result.txLut.size = static_cast<uint8_t>(s + 1);
    }
    return result;
}

void checkTxGainLimits(const Json& section) {
    for (int k = 0; k < TX_GAIN_LUT_SIZE_MAX; ++k) {
        const std::string member = "tx_lut_" + std::to_string(k);
        const Json* row = jsonFind(section, member);
        if (row == nullptr) continue;
        const struct {
            const char* key;
            unsigned max;
        } limits[] = {{"dig_gain", kMaxTxDigGain}, {"pa_gain", kMaxTxPaGain}, {"mix_gain", kMaxTxMixGain}};
        for (const auto& limit : limits) {
            const unsigned value = readBits<uint8_t>(*row, limit.key);
            if (value > limit.max) {
                throw Sx1301ConfError("invalid configuration TX Gain LUT: " + member + " " + limit.key + " " +
                                      std::to_string(value) + " (0 to " + std::to_string(limit.max) + ")");
            }
        }
    }
}

void checkSx1301Conf(const Json* section) {
    parseSx1301Conf(section, [](std::string_view) {});
    // Rows the reader takes but the library refuses would stop the radio at the restart.
    checkTxGainLimits(*section);
}

}  // namespace tavrin::config
