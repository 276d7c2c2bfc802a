// What the radio configuration reader refuses: values of the wrong kind, values outside their
// field, and values the concentrator library would refuse, each named by its path with what is
// expected; and the values at the edge of what is taken.
#include "config/sx1301_conf.h"

#include "config/checks.h"
#include "support/sx1301_section.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

using tavrin::config::checkSx1301Conf;
using tavrin::config::parseSx1301Conf;
using tavrin::config::readResetPin;
using tavrin::config::Sx1301Conf;
using tavrin::utils::CatchableError;
using tavrin::utils::Json;
using tavrin::utils::parseJson;

namespace {

// Kind and text of the thrown error, held apart so a case can check the error class, such as
// RangeError against KeyError, as well as the message.
struct Refusal {
    std::string kind;
    std::string text;
};

// Runs the check on a section and turns the outcome into a value: the kind and what() of the
// CatchableError caught, or nullopt when the section is accepted. An exception not derived from
// CatchableError is not caught here and fails the test.
std::optional<Refusal> refusalOf(const Json& section) {
    try {
        checkSx1301Conf(&section);
    } catch (const CatchableError& e) {
        return Refusal{e.kind(), e.what()};
    }
    return std::nullopt;
}

}  // namespace

// Each patch is applied to the full section from the test support and must be refused. The kinds
// expected split the cases: a value of the wrong JSON type or an unknown type name is an
// Sx1301ConfError, a number outside its field or outside what the library accepts is a RangeError,
// and a null that removes a required member is a KeyError.
TEST(Sx1301ConfRefusal, EachValueTheRadioCannotTakeIsRefusedByName) {
    struct Case {
        const char* patch;
        const char* kind;
        std::string text;
    };
    // The SX1257 reason is also what radio_1 gets once its type becomes SX1257 while its frequency
    // stays 433500000, below 862000000.
    const std::string sx1257 = "an SX1257 centre frequency from 862000000 to 1020000000 Hz expected";
    // Shared by dig_gain and pa_gain; dac_gain takes the single value 3 and mix_gain runs from 0
    // to 15.
    const std::string gain3 = "an integer from 0 to 3 expected";
    // FSK datarate: 0 is accepted by itself, otherwise 500 to 250000 bps; 499 and 250001 sit one
    // outside each end.
    const std::string rates = "0 or an integer from 500 to 250000 expected";
    // The out-of-field numbers are picked so that cutting them to their field's width would give
    // an accepted value: 5162467296 is 2^32 + 867500000, 4295092296 is 2^32 + 125000, clksrc 257
    // and radio 256 leave 1 and 0 in their low byte, and tx_notch_freq -1 would become 4294967295.
    // Each must still be a RangeError quoting the number as written.
    const Case cases[] = {
        // Of the wrong kind: never read as 0, false or a default.
        {R"({"radio_0": {"freq": "867500000"}})", "Sx1301ConfError", R"(SX1301_conf.radio_0.freq "867500000": )" + sx1257},
        {R"({"radio_0": {"freq": 867500000.0}})", "Sx1301ConfError", "SX1301_conf.radio_0.freq 867500000.0: " + sx1257},
        {R"({"radio_0": {"rssi_offset": "x"}})", "Sx1301ConfError",
         R"(SX1301_conf.radio_0.rssi_offset "x": a number of dB from -3.4e38 to 3.4e38 expected)"},
        {R"({"radio_0": {"enable": "yes"}})", "Sx1301ConfError", R"(SX1301_conf.radio_0.enable "yes": true or false expected)"},
        {R"({"radio_0": {"tx_enable": 1}})", "Sx1301ConfError", "SX1301_conf.radio_0.tx_enable 1: true or false expected"},
        {R"({"radio_0": {"type": 1257}})", "Sx1301ConfError", R"(SX1301_conf.radio_0.type 1257: "SX1255" or "SX1257" expected)"},
        {R"({"radio_1": 5})", "Sx1301ConfError", "SX1301_conf.radio_1 5: an object expected"},
        {R"({"lorawan_public": "true"})", "Sx1301ConfError", R"(SX1301_conf.lorawan_public "true": true or false expected)"},
        {R"({"chan_multiSF_0": []})", "Sx1301ConfError", "SX1301_conf.chan_multiSF_0 []: an object expected"},
        {R"({"chan_multiSF_1": {"radio": "1"}})", "Sx1301ConfError", R"(SX1301_conf.chan_multiSF_1.radio "1": 0 or 1 expected)"},
        {R"({"chan_Lora_std": {"spread_factor": 7.0}})", "Sx1301ConfError",
         "SX1301_conf.chan_Lora_std.spread_factor 7.0: an integer from 7 to 12 expected"},
        {R"({"tx_lut_1": "x"})", "Sx1301ConfError", R"(SX1301_conf.tx_lut_1 "x": an object expected)"},
        {R"({"tx_lut_0": {"mix_gain": [8]}})", "Sx1301ConfError",
         "SX1301_conf.tx_lut_0.mix_gain [8]: an integer from 0 to 15 expected"},
        // Outside the field: never cut to its low bits.
        {R"({"radio_0": {"freq": 5162467296}})", "RangeError", "SX1301_conf.radio_0.freq 5162467296: " + sx1257},
        {R"({"radio_0": {"rssi_offset": 1e39}})", "RangeError",
         "SX1301_conf.radio_0.rssi_offset 1e+39: a number of dB from -3.4e38 to 3.4e38 expected"},
        {R"({"radio_0": {"tx_notch_freq": -1}})", "RangeError",
         "SX1301_conf.radio_0.tx_notch_freq -1: an integer from 0 to 4294967295 expected"},
        {R"({"clksrc": 257})", "RangeError", "SX1301_conf.clksrc 257: 0 or 1 expected"},
        {R"({"chan_multiSF_0": {"radio": 256}})", "RangeError", "SX1301_conf.chan_multiSF_0.radio 256: 0 or 1 expected"},
        {R"({"tx_lut_0": {"dig_gain": 256}})", "RangeError", "SX1301_conf.tx_lut_0.dig_gain 256: " + gain3},
        {R"({"tx_lut_1": {"rf_power": 128}})", "RangeError",
         "SX1301_conf.tx_lut_1.rf_power 128: an integer from -128 to 127 dBm expected"},
        {R"({"chan_FSK": {"bandwidth": -1}})", "RangeError",
         "SX1301_conf.chan_FSK.bandwidth -1: an integer from 0 to 500000 expected"},
        {R"({"chan_Lora_std": {"bandwidth": 4295092296}})", "RangeError",
         "SX1301_conf.chan_Lora_std.bandwidth 4295092296: 125000, 250000 or 500000 expected"},
        // What the concentrator library's set-up calls or its start refuse.
        {R"({"clksrc": 2})", "RangeError", "SX1301_conf.clksrc 2: 0 or 1 expected"},
        {R"({"radio_0": {"type": "SX1276"}})", "Sx1301ConfError",
         R"(SX1301_conf.radio_0.type "SX1276": "SX1255" or "SX1257" expected)"},
        {R"({"radio_0": {"type": null}})", "KeyError", R"(SX1301_conf.radio_0.type missing: "SX1255" or "SX1257" expected)"},
        {R"({"radio_0": {"freq": 861999999}})", "RangeError", "SX1301_conf.radio_0.freq 861999999: " + sx1257},
        {R"({"radio_0": {"freq": null}})", "KeyError", "SX1301_conf.radio_0.freq missing: " + sx1257},
        {R"({"radio_1": {"freq": 510000001}})", "RangeError",
         "SX1301_conf.radio_1.freq 510000001: an SX1255 centre frequency from 400000000 to 510000000 Hz expected"},
        {R"({"radio_1": {"type": "SX1257"}})", "RangeError", "SX1301_conf.radio_1.freq 433500000: " + sx1257},
        {R"({"chan_multiSF_0": {"radio": 2}})", "RangeError", "SX1301_conf.chan_multiSF_0.radio 2: 0 or 1 expected"},
        {R"({"chan_multiSF_4": {"if": 400001}})", "RangeError",
         "SX1301_conf.chan_multiSF_4.if 400001: an offset from -400000 to 400000 Hz expected"},
        {R"({"chan_Lora_std": {"if": -337501}})", "RangeError",
         "SX1301_conf.chan_Lora_std.if -337501: an offset from -337500 to 337500 Hz expected"},
        {R"({"chan_Lora_std": {"bandwidth": 200000}})", "RangeError",
         "SX1301_conf.chan_Lora_std.bandwidth 200000: 125000, 250000 or 500000 expected"},
        {R"({"chan_Lora_std": {"spread_factor": 13}})", "RangeError",
         "SX1301_conf.chan_Lora_std.spread_factor 13: an integer from 7 to 12 expected"},
        {R"({"chan_FSK": {"bandwidth": 500001}})", "RangeError",
         "SX1301_conf.chan_FSK.bandwidth 500001: an integer from 0 to 500000 expected"},
        {R"({"chan_FSK": {"bandwidth": 250000, "if": 337501}})", "RangeError",
         "SX1301_conf.chan_FSK.if 337501: an offset from -337500 to 337500 Hz expected"},
        {R"({"chan_FSK": {"datarate": 499}})", "RangeError", "SX1301_conf.chan_FSK.datarate 499: " + rates},
        {R"({"chan_FSK": {"datarate": 250001}})", "RangeError", "SX1301_conf.chan_FSK.datarate 250001: " + rates},
        {R"({"tx_lut_0": {"dac_gain": 2}})", "RangeError", "SX1301_conf.tx_lut_0.dac_gain 2: 3 expected"},
        {R"({"tx_lut_1": {"dac_gain": null}})", "KeyError", "SX1301_conf.tx_lut_1.dac_gain missing: 3 expected"},
        {R"({"tx_lut_1": {"dig_gain": 4}})", "RangeError", "SX1301_conf.tx_lut_1.dig_gain 4: " + gain3},
        {R"({"tx_lut_0": {"pa_gain": 4}})", "RangeError", "SX1301_conf.tx_lut_0.pa_gain 4: " + gain3},
        {R"({"tx_lut_0": {"mix_gain": 16}})", "RangeError", "SX1301_conf.tx_lut_0.mix_gain 16: an integer from 0 to 15 expected"},
        {R"({"tx_lut_0": null, "tx_lut_1": null})", "Sx1301ConfError",
         "SX1301_conf has no TX gain row: at least one of tx_lut_0 to tx_lut_15 expected"},
        // The reset line.
        {R"({"BCM_PIN": "17"})", "Sx1301ConfError", R"(SX1301_conf.BCM_PIN "17": a GPIO number from 0 to 2147483647 expected)"},
        {R"({"BCM_PIN": -1})", "RangeError", "SX1301_conf.BCM_PIN -1: a GPIO number from 0 to 2147483647 expected"},
        // A long value is cut.
        {R"({"radio_0": {"freq": "12345678901234567890123456789012345678901234567890"}})", "Sx1301ConfError",
         R"(SX1301_conf.radio_0.freq "1234567890123456789012345678901234567890"...: )" + sx1257},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        // ASSERT rather than EXPECT, because an accepted patch leaves refusal empty and the lines
        // below would dereference it; the test ends at the first accepted patch.
        const std::optional<Refusal> refusal = refusalOf(testsupport::fullSx1301SectionWith(c.patch));
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->kind, c.kind);
        EXPECT_EQ(refusal->text, c.text);
    }
}

// The values at the edge of what the library takes are read as written; null stands for an
// absent member (a console patch can only write null where it means "none").
TEST(Sx1301ConfRefusal, ValuesAtTheEdgeAreTaken) {
    struct Case {
        const char* patch;
        std::function<void(const Sx1301Conf&)> check;
    };
    // Each case sets values on the inclusive ends of a range: SX1257 from 862000000 to 1020000000
    // Hz, SX1255 from 400000000 to 510000000 Hz, and an IF of ±400000 Hz, or ±337500 Hz at 250000
    // Hz bandwidth. The check must accept them and the parser must store them unchanged.
    const Case cases[] = {
        {R"({"radio_0": {"freq": 862000000}, "radio_1": {"freq": 400000000}})",
         [](const Sx1301Conf& c) {
             EXPECT_EQ(c.rxrf[0].freq_hz, 862000000u);
             EXPECT_EQ(c.rxrf[1].freq_hz, 400000000u);
         }},
        {R"({"radio_0": {"freq": 1020000000}, "radio_1": {"freq": 510000000, "rssi_offset": -3.4e38}})",
         [](const Sx1301Conf& c) {
             EXPECT_EQ(c.rxrf[0].freq_hz, 1020000000u);
             EXPECT_EQ(c.rxrf[1].freq_hz, 510000000u);
             // -3.4e38 is compared as the float -3.4e38f, the lowest rssi_offset the check
             // accepts.
             EXPECT_EQ(c.rxrf[1].rssi_offset, -3.4e38f);
         }},
        {R"({"clksrc": 0, "radio_0": {"tx_notch_freq": 4294967295}})",
         [](const Sx1301Conf& c) {
             EXPECT_EQ(c.board.clksrc, 0);
             // 4294967295 is the largest uint32, the top of tx_notch_freq's field.
             EXPECT_EQ(c.rxrf[0].tx_notch_freq, 4294967295u);
         }},
        {R"({"radio_1": {"enable": false, "freq": "anything", "type": 7}})",
         [](const Sx1301Conf& c) { EXPECT_FALSE(c.rxrf[1].enable); }},
        {R"({"chan_multiSF_0": {"if": 400000}, "chan_multiSF_1": {"if": -400000, "radio": 0}})",
         [](const Sx1301Conf& c) {
             // Multi-SF channels are stored in rxif[0] to rxif[7] by their number; the LoRa
             // standard channel is rxif[8] and FSK is rxif[9].
             EXPECT_EQ(c.rxif[0].freq_hz, 400000);
             EXPECT_EQ(c.rxif[1].freq_hz, -400000);
             EXPECT_EQ(c.rxif[1].rf_chain, 0);
         }},
        {R"({"chan_Lora_std": {"if": 337500}})", [](const Sx1301Conf& c) { EXPECT_EQ(c.rxif[8].freq_hz, 337500); }},
        {R"({"chan_Lora_std": {"if": -400000, "bandwidth": 500000}})",
         [](const Sx1301Conf& c) {
             // At 500000 Hz bandwidth the LoRa standard IF may reach -400000, past the ±337500
             // that is refused at 250000.
             EXPECT_EQ(c.rxif[8].freq_hz, -400000);
             EXPECT_EQ(c.rxif[8].bandwidth, BW_500KHZ);
         }},
        {R"({"chan_Lora_std": {"bandwidth": 125000, "spread_factor": 12, "if": 400000}})",
         [](const Sx1301Conf& c) {
             EXPECT_EQ(c.rxif[8].bandwidth, BW_125KHZ);
             // The spreading factor is stored as the library's data-rate constant, so 12 becomes
             // DR_LORA_SF12.
             EXPECT_EQ(c.rxif[8].datarate, static_cast<uint32_t>(DR_LORA_SF12));
         }},
        {R"({"chan_FSK": {"datarate": 250000, "bandwidth": 500000, "if": -400000}})",
         [](const Sx1301Conf& c) {
             EXPECT_EQ(c.rxif[9].datarate, 250000u);
             EXPECT_EQ(c.rxif[9].bandwidth, BW_500KHZ);
         }},
        {R"({"chan_FSK": {"datarate": 0, "if": 337500, "bandwidth": 250000}})",
         [](const Sx1301Conf& c) {
             // An FSK datarate of 0 is accepted and stored as 0, the one value allowed below 500.
             EXPECT_EQ(c.rxif[9].datarate, 0u);
             EXPECT_EQ(c.rxif[9].bandwidth, BW_250KHZ);
         }},
        {R"({"chan_multiSF_0": null, "chan_Lora_std": {"enable": null}, "tx_lut_0": null})",
         [](const Sx1301Conf& c) {
             // A null channel section is dropped and a null enable leaves the LoRa standard
             // channel off. With tx_lut_0 null, the remaining row is packed into row 0, so size is
             // 1 and rf_power at row 0 is expected to be 14.
             EXPECT_FALSE(c.rxif[0].enable);
             EXPECT_FALSE(c.rxif[8].enable);
             EXPECT_EQ(c.txLut.size, 1);
             EXPECT_EQ(c.txLut.lut[0].rf_power, 14);
         }},
        {R"({"tx_lut_1": {"dig_gain": 3, "pa_gain": 3, "mix_gain": 15, "rf_power": -128}})",
         [](const Sx1301Conf& c) {
             // rf_power -128 is the bottom of the int8 range; dig_gain and pa_gain 3 and mix_gain
             // 15 are the tops of theirs.
             EXPECT_EQ(c.txLut.lut[1].dig_gain, 3);
             EXPECT_EQ(c.txLut.lut[1].pa_gain, 3);
             EXPECT_EQ(c.txLut.lut[1].mix_gain, 15);
             EXPECT_EQ(c.txLut.lut[1].rf_power, -128);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        const Json section = testsupport::fullSx1301SectionWith(c.patch);
        // The message after << is built only when the assertion fails, which is when refusalOf
        // holds a refusal; the check runs a second time to get its text.
        ASSERT_FALSE(refusalOf(section)) << refusalOf(section)->text;
        // The logger drops every line, since only the record is checked here.
        c.check(parseSx1301Conf(&section, [](std::string_view) {}));
    }
}

TEST(Sx1301ConfRefusal, ResetLine) {
    // With no section at all the reset line defaults to 17; an absent or null BCM_PIN gives the
    // same value.
    EXPECT_EQ(readResetPin(nullptr), 17);
    const Json absent = parseJson(R"({"radio_0": {}})");
    EXPECT_EQ(readResetPin(&absent), 17);
    const Json null = parseJson(R"({"BCM_PIN": null})");
    EXPECT_EQ(readResetPin(&null), 17);
    // 2147483647 is the largest int32 and is taken; one more is a RangeError rather than a wrapped
    // negative number.
    const Json high = parseJson(R"({"BCM_PIN": 2147483647})");
    EXPECT_EQ(readResetPin(&high), 2147483647);
    const Json tooHigh = parseJson(R"({"BCM_PIN": 2147483648})");
    EXPECT_THROW(readResetPin(&tooHigh), tavrin::utils::RangeError);
}
