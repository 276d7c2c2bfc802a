/*
 * Reads the radio section into the concentrator library's board, RF-chain, IF-chain and TX-gain
 * structures in a fixed order: board flags, both radios, the multi-SF channels, the standard LoRa
 * channel, the FSK channel, then the TX gain rows. It logs one line per part through the caller's
 * sink. MemberReader wraps one JSON object with its dotted path and performs every member read, so
 * each refusal names the member and the expected value, and the error kind tells a wrong kind, an
 * out-of-range value and a missing member apart. The first refusal throws, so no partial result is
 * returned. readResetPin uses the same reader for "BCM_PIN".
 */
#include "config/sx1301_conf.h"

#include "lorawan/downlink.h"
#include "lorawan/lorawan_utils.h"
#include "utils/float_text.h"
#include "utils/json_read.h"
#include "utils/log.h"

#include <cstdint>
#include <optional>
#include <string>

using tavrin::lorawan::loraDatarateCode;
using tavrin::lorawan::quotedForMessage;
using tavrin::utils::Json;
using tavrin::utils::KeyError;
using tavrin::utils::RangeError;
using tavrin::utils::floatText;
using tavrin::utils::jsonFind;
using tavrin::utils::writeLogLine;

namespace tavrin::config {

// Matches Sx1301LogSink and is the default sink of parseSx1301Conf.
void sx1301LogToStdout(std::string_view line) { writeLogLine(line); }

namespace {

constexpr const char* kSectionName = "SX1301_conf";
// A dumped value longer than 40 characters keeps its first 40 and gains "...".
constexpr std::size_t kShownValueLimit = 40;
// Just under the largest finite float, so the cast of rssi_offset to float cannot become an
// infinity.
constexpr double kMaxRssiOffset = 3.4e38;

// A refused value in an error: a text quoted (escaped, cut), anything else as JSON, cut.
std::string shownValue(const Json& value) {
    if (value.is_string()) return quotedForMessage(value.get_ref<const std::string&>(), kShownValueLimit);
    std::string text = value.dump();
    if (text.size() > kShownValueLimit) text = text.substr(0, kShownValueLimit) + "...";
    return text;
}

// The default "expected" text, e.g. (0, 3) gives "an integer from 0 to 3".
std::string integerRange(int64_t low, int64_t high) {
    return "an integer from " + std::to_string(low) + " to " + std::to_string(high);
}

// The members of one object of the section, by the section's rules: a member that is absent or
// null takes its default; one of another kind, or a value outside what the field and the library
// take, is refused with an error that names it by its path and says what is expected.
class MemberReader {
public:
    // Keeps a reference to the JSON object, so a reader must not outlive the document it reads.
    MemberReader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    // E.g. path "SX1301_conf.radio_0" and key "freq" give "SX1301_conf.radio_0.freq"; nested
    // readers take pathOf(key) as their own path.
    std::string pathOf(std::string_view key) const { return path_ + "." + std::string(key); }

    // The member, or null when it is absent or null.
    const Json* find(std::string_view key) const {
        const Json* value = jsonFind(object_, key);
        // Null counts as absent, so every default below also applies to an explicit null.
        return value == nullptr || value->is_null() ? nullptr : value;
    }

    // The three refusal helpers differ only in the error kind: Sx1301ConfError for a wrong JSON
    // kind, RangeError for an out-of-range value, KeyError for a required member that is absent.
    [[noreturn]] void wrongKind(std::string_view key, const Json& value, const std::string& expected) const {
        throw Sx1301ConfError(pathOf(key) + " " + shownValue(value) + ": " + expected + " expected");
    }
    [[noreturn]] void outOfRange(std::string_view key, const Json& value, const std::string& expected) const {
        throw RangeError(pathOf(key) + " " + shownValue(value) + ": " + expected + " expected");
    }
    [[noreturn]] void missing(std::string_view key, const std::string& expected) const {
        throw KeyError(pathOf(key) + " missing: " + expected + " expected");
    }

    bool flag(std::string_view key) const {
        const Json* value = find(key);
        // Absent or null reads as false, so a radio or channel without "enable" stays off.
        if (value == nullptr) return false;
        if (!value->is_boolean()) wrongKind(key, *value, "true or false");
        return value->get<bool>();
    }

    // An integer from `low` to `high`; `fallback` when absent (refused as missing without one).
    int64_t integer(std::string_view key, int64_t low, int64_t high, std::optional<int64_t> fallback,
                    const std::string& expected) const {
        const Json* value = find(key);
        if (value == nullptr) {
            // missing() throws, so the dereference below runs only when a fallback exists.
            if (!fallback) missing(key, expected);
            return *fallback;
        }
        // A float such as 1.0 is refused as the wrong kind rather than rounded.
        if (!value->is_number_integer()) wrongKind(key, *value, expected);
        if (value->is_number_unsigned()) {
            const uint64_t u = value->get<uint64_t>();
            // The INT64_MAX test precedes the casts: 18446744073709551615 would otherwise cast to
            // -1 and could pass a range that includes -1.
            if (u > static_cast<uint64_t>(INT64_MAX) || static_cast<int64_t>(u) > high || static_cast<int64_t>(u) < low)
                outOfRange(key, *value, expected);
            return static_cast<int64_t>(u);
        }
        const int64_t s = value->get<int64_t>();
        if (s < low || s > high) outOfRange(key, *value, expected);
        return s;
    }
    int64_t integer(std::string_view key, int64_t low, int64_t high, std::optional<int64_t> fallback = 0) const {
        return integer(key, low, high, fallback, integerRange(low, high));
    }

    // A number (integer or not) from `low` to `high`, 0 when absent.
    double number(std::string_view key, double low, double high, const std::string& expected) const {
        const Json* value = find(key);
        // Absent or null gives 0.0; this reader has no required form.
        if (value == nullptr) return 0.0;
        if (!value->is_number()) wrongKind(key, *value, expected);
        const double d = value->get<double>();
        // Negated so that a value comparing false with both bounds, such as NaN, is refused as
        // well.
        if (!(d >= low && d <= high)) outOfRange(key, *value, expected);
        return d;
    }

    // A member that must be an object when present: null when absent or null.
    const Json* object(std::string_view key) const {
        const Json* value = find(key);
        // Absent or null returns null; each caller decides whether that is an error.
        if (value != nullptr && !value->is_object()) wrongKind(key, *value, "an object");
        return value;
    }

private:
    const Json& object_;
    std::string path_;
};

const char* boolText(bool b) { return b ? "true" : "false"; }

// The radio an IF chain takes its signal from, 0 or 1.
uint8_t readRfChain(const MemberReader& channel) {
    // An absent "radio" means radio 0.
    return static_cast<uint8_t>(channel.integer("radio", 0, LGW_RF_CHAIN_NB - 1, 0, "0 or 1"));
}

// The channel's offset from its radio's centre: its edges inside the radio's receive band.
int32_t readIfOffset(const MemberReader& channel, uint8_t bandwidth) {
    // For the multi-SF chains, whose bandwidth code is still 0, this is 925000 / 2 - 62500 =
    // 400000 Hz; for BW_250KHZ it is 337500 Hz.
    const int32_t most = maxIfOffset(bandwidth);
    return static_cast<int32_t>(channel.integer(
        "if", -most, most, 0, "an offset from " + std::to_string(-most) + " to " + std::to_string(most) + " Hz"));
}

uint8_t loraBandwidthCode(int64_t hz) {
    // Only the three exact LoRa widths map to a code; anything else gives BW_UNDEFINED, which the
    // caller refuses when the member is present.
    switch (hz) {
        case 125000: return BW_125KHZ;
        case 250000: return BW_250KHZ;
        case 500000: return BW_500KHZ;
        default: return BW_UNDEFINED;
    }
}

uint8_t fskBandwidthCode(uint32_t hz) {
    // Rounds up to the next supported width: 100000 Hz maps to BW_125KHZ. The caller caps input at
    // kMaxFskBandwidth, so the final return is not reached from it.
    if (hz <= 7800) return BW_7K8HZ;
    if (hz <= 15600) return BW_15K6HZ;
    if (hz <= 31200) return BW_31K2HZ;
    if (hz <= 62500) return BW_62K5HZ;
    if (hz <= 125000) return BW_125KHZ;
    if (hz <= 250000) return BW_250KHZ;
    if (hz <= 500000) return BW_500KHZ;
    return BW_UNDEFINED;
}

void readRadio(const MemberReader& radio, lgw_conf_rxrf_s& rf, const std::string& type) {
    // rf.type must already be set, because it selects the band that limits "freq": 868100000
    // passes for an SX1257 but is refused for an SX1255.
    const RadioBand band = rf.type == LGW_RADIO_TYPE_SX1255 ? kSx1255Band : kSx1257Band;
    rf.freq_hz = static_cast<uint32_t>(radio.integer("freq", band.low, band.high, std::nullopt,
                                                     "an " + type + " centre frequency from " +
                                                         std::to_string(band.low) + " to " +
                                                         std::to_string(band.high) + " Hz"));
    // Kept in single precision: a larger value would become an infinity.
    rf.rssi_offset = static_cast<float>(radio.number("rssi_offset", -kMaxRssiOffset, kMaxRssiOffset,
                                                     "a number of dB from -3.4e38 to 3.4e38"));
    rf.tx_enable = radio.flag("tx_enable");
    // tx_notch_freq is read only for a transmitting radio; otherwise it stays 0 and the member is
    // not checked.
    rf.tx_notch_freq = rf.tx_enable ? static_cast<uint32_t>(radio.integer("tx_notch_freq", 0, UINT32_MAX)) : 0;
}

}  // namespace

Sx1301Conf parseSx1301Conf(const Json* section, const Sx1301LogSink& log) {
    if (section == nullptr) throw Sx1301ConfError("ERROR: field SX1301_conf is requried");
    // A section that exists but is not an object, a JSON null included, is refused with its shown
    // value.
    if (!section->is_object()) throw Sx1301ConfError(std::string(kSectionName) + " " + shownValue(*section) + ": an object expected");
    const MemberReader conf(*section, kSectionName);
    Sx1301Conf result{};

    result.board.lorawan_public = conf.flag("lorawan_public");
    // Defaults to 1 when absent and must be an RF chain index, 0 or 1.
    result.board.clksrc = static_cast<uint8_t>(conf.integer("clksrc", 0, LGW_RF_CHAIN_NB - 1, 1, "0 or 1"));
    log("INFO: lorawan_public " + std::string(boolText(result.board.lorawan_public)) + ", clksrc " +
        std::to_string(result.board.clksrc));

    for (int j = 0; j < LGW_RF_CHAIN_NB; ++j) {
        const std::string key = "radio_" + std::to_string(j);
        const Json* member = conf.object(key);
        // Every radio_<j> below LGW_RF_CHAIN_NB must be present as an object, even a disabled one.
        if (member == nullptr) conf.missing(key, "an object");
        const MemberReader radio(*member, conf.pathOf(key));
        // A disabled radio leaves rxrf[j] all zero, and its other members are neither read nor
        // checked.
        if (!radio.flag("enable")) {
            log("INFO: radio " + std::to_string(j) + " disabled");
            continue;
        }
        lgw_conf_rxrf_s& rf = result.rxrf[j];
        rf.enable = true;
        const Json* typeValue = radio.find("type");
        if (typeValue == nullptr) radio.missing("type", "\"SX1255\" or \"SX1257\"");
        // A non-text type becomes the empty text, so it reaches wrongKind below, which shows the
        // actual value.
        const std::string type = typeValue->is_string() ? typeValue->get<std::string>() : std::string();
        if (type == "SX1255") rf.type = LGW_RADIO_TYPE_SX1255;
        else if (type == "SX1257") rf.type = LGW_RADIO_TYPE_SX1257;
        else radio.wrongKind("type", *typeValue, "\"SX1255\" or \"SX1257\"");
        // This runs only after rf.type is set, because readRadio picks the frequency band from it.
        readRadio(radio, rf, type);
        log("INFO: radio " + std::to_string(j) + " enabled (type " + type + ", center frequency " +
            std::to_string(rf.freq_hz) + ", RSSI offset " + floatText(rf.rssi_offset) + ", tx enabled " +
            boolText(rf.tx_enable) + ", tx_notch_freq " + std::to_string(rf.tx_notch_freq));
    }

    for (int i = 0; i < LGW_MULTI_NB; ++i) {
        const std::string key = "chan_multiSF_" + std::to_string(i);
        const Json* member = conf.object(key);
        // Unlike radios, multi-SF channels are optional; an absent one stays unconfigured.
        if (member == nullptr) {
            log("INFO: no configuration for LoRa multi-SF channel " + std::to_string(i));
            continue;
        }
        const MemberReader channel(*member, conf.pathOf(key));
        if (!channel.flag("enable")) {
            log("INFO: LoRa multi-SF channel " + std::to_string(i) + " disabled");
            continue;
        }
        // Bandwidth and data rate stay 0: the library's own, 125 kHz and SF 7 to 12.
        lgw_conf_rxif_s& chain = result.rxif[i];
        chain.enable = true;
        chain.rf_chain = readRfChain(channel);
        // chain.bandwidth is still 0 here, so the offset must lie within ±400000 Hz.
        chain.freq_hz = readIfOffset(channel, chain.bandwidth);
        log("INFO: LoRa multi-SF channel " + std::to_string(i) + " enabled, radio " + std::to_string(chain.rf_chain) +
            " selected, IF " + std::to_string(chain.freq_hz) + " Hz, 125 kHz bandwidth, SF 7 to 12");
    }

    // The if-initialiser keeps member alive through the else branches, where the reader refers to
    // *member.
    if (const Json* member = conf.object("chan_Lora_std"); member == nullptr) {
        log("INFO: no configuration for LoRa standard channel");
    } else if (const MemberReader channel(*member, conf.pathOf("chan_Lora_std")); !channel.flag("enable")) {
        log("INFO: LoRa standard channel disabled");
    } else {
        // An absent bandwidth or spreading factor leaves the library's default (code 0).
        lgw_conf_rxif_s& chain = result.rxif[kLoraStandardIfChain];
        chain.enable = true;
        chain.rf_chain = readRfChain(channel);
        const std::string widths = "125000, 250000 or 500000";
        // Any non-negative integer passes this call, and a negative one is refused here; the exact
        // widths are enforced by the mapping and the check below.
        const int64_t bandwidth = channel.integer("bandwidth", 0, INT64_MAX, 0, widths);
        chain.bandwidth = loraBandwidthCode(bandwidth);
        // Only a present bandwidth is refused for having no code: 200000 maps to BW_UNDEFINED and
        // throws RangeError. An absent one reads 0 and keeps BW_UNDEFINED.
        if (channel.find("bandwidth") != nullptr && chain.bandwidth == BW_UNDEFINED)
            channel.outOfRange("bandwidth", *channel.find("bandwidth"), widths);
        const int64_t spreadFactor =
            channel.find("spread_factor") == nullptr ? 0 : channel.integer("spread_factor", 7, 12);
        chain.datarate = loraDatarateCode(spreadFactor);
        // Read after the bandwidth because the offset limit depends on it: 337500 Hz for 250 kHz,
        // 400000 Hz otherwise.
        chain.freq_hz = readIfOffset(channel, chain.bandwidth);
        log("INFO: LoRa standard channel enabled, radio " + std::to_string(chain.rf_chain) + " selected, IF " +
            std::to_string(chain.freq_hz) + " Hz, " + std::to_string(bandwidth) + " Hz bandwidth, SF " +
            std::to_string(spreadFactor));
    }

    if (const Json* member = conf.object("chan_FSK"); member == nullptr) {
        log("INFO: no configuration for FSK channel");
    } else if (const MemberReader channel(*member, conf.pathOf("chan_FSK")); !channel.flag("enable")) {
        log("INFO: FSK channel disabled");
    } else {
        lgw_conf_rxif_s& chain = result.rxif[kFskIfChain];
        chain.enable = true;
        chain.rf_chain = readRfChain(channel);
        const auto bandwidth = static_cast<uint32_t>(channel.integer("bandwidth", 0, kMaxFskBandwidth));
        chain.bandwidth = fskBandwidthCode(bandwidth);
        const std::string rates = "0 or an integer from " + std::to_string(kMinFskDatarate) + " to " +
                                  std::to_string(kMaxFskDatarate);
        chain.datarate = static_cast<uint32_t>(channel.integer("datarate", 0, kMaxFskDatarate, 0, rates));
        // The reader accepts 0 to kMaxFskDatarate as one range, so the gap from 1 to 499 is
        // refused here: 300 throws, while 0 keeps the library default.
        if (chain.datarate != 0 && chain.datarate < kMinFskDatarate)
            channel.outOfRange("datarate", *channel.find("datarate"), rates);
        // This uses the mapped code, so only a width that rounds to BW_250KHZ (125001 to 250000
        // Hz) narrows the limit to 337500 Hz.
        chain.freq_hz = readIfOffset(channel, chain.bandwidth);
        log("INFO: FSK channel enabled, radio " + std::to_string(chain.rf_chain) + " selected, IF " +
            std::to_string(chain.freq_hz) + " Hz, " + std::to_string(bandwidth) + " Hz bandwidth, " +
            std::to_string(chain.datarate) + " bps datarate");
    }

    for (int k = 0; k < TX_GAIN_LUT_SIZE_MAX; ++k) {
        const std::string key = "tx_lut_" + std::to_string(k);
        const Json* member = conf.object(key);
        // Row keys may skip indexes; present rows are packed from lut[0], so tx_lut_2 alone
        // becomes row 0 with size 1.
        if (member == nullptr) continue;
        const MemberReader row(*member, conf.pathOf(key));
        // The next free slot; it stays below TX_GAIN_LUT_SIZE_MAX because the loop visits at most
        // that many keys.
        const int s = result.txLut.size;
        lgw_tx_gain_s& gain = result.txLut.lut[s];
        gain.dig_gain = static_cast<uint8_t>(row.integer("dig_gain", 0, kMaxTxDigGain));
        gain.pa_gain = static_cast<uint8_t>(row.integer("pa_gain", 0, kMaxTxPaGain));
        gain.dac_gain = static_cast<uint8_t>(
            row.integer("dac_gain", kTxDacGain, kTxDacGain, std::nullopt, std::to_string(kTxDacGain)));
        gain.mix_gain = static_cast<uint8_t>(row.integer("mix_gain", 0, kMaxTxMixGain));
        // Defaults to 0; the range is that of the int8_t field, -128 to 127, so the cast cannot
        // wrap.
        gain.rf_power = static_cast<int8_t>(row.integer("rf_power", INT8_MIN, INT8_MAX, 0, integerRange(INT8_MIN, INT8_MAX) + " dBm"));
        log("INFO: TX LUT[" + std::to_string(s) + "] dig_gain=" + std::to_string(gain.dig_gain) +
            " pa_gain=" + std::to_string(gain.pa_gain) + " dac_gain=" + std::to_string(gain.dac_gain) +
            " mix_gain=" + std::to_string(gain.mix_gain) + " rf_power=" + std::to_string(gain.rf_power));
        // Incremented only after the whole row has been read; a refusal partway through throws out
        // of the entire parse.
        result.txLut.size = static_cast<uint8_t>(s + 1);
    }
    // The library takes no empty table, and every start pushes one.
    if (result.txLut.size == 0) {
        throw Sx1301ConfError(std::string(kSectionName) + " has no TX gain row: at least one of tx_lut_0 to tx_lut_" +
                              std::to_string(TX_GAIN_LUT_SIZE_MAX - 1) + " expected");
    }
    return result;
}

int64_t readResetPin(const Json* section) {
    // Unlike parseSx1301Conf, an absent or non-object section is not an error here and gives pin
    // 17.
    if (section == nullptr || !section->is_object()) return kDefaultResetPin;
    const MemberReader conf(*section, kSectionName);
    // The shared path prefix makes errors read "SX1301_conf.BCM_PIN ...", as in the main reader.
    return conf.integer("BCM_PIN", 0, kMaxResetPin, kDefaultResetPin,
                        "a GPIO number from 0 to " + std::to_string(kMaxResetPin));
}

}  // namespace tavrin::config
