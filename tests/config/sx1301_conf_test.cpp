// Reading the radio configuration.
#include "config/sx1301_conf.h"

#include "support/sx1301_section.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace tavrin::config;
using namespace tavrin::utils;

namespace {

// Outcome of one parse: every logged line in order, and either the record or the kind and message
// of the error, so a failure can still be checked against the lines logged before it.
struct Parsed {
    std::vector<std::string> lines;
    std::optional<Sx1301Conf> conf;
    std::string errorKind;
    std::string errorText;
};

// nullopt stands for a configuration without SX1301_conf and is passed on as nullptr; any other
// text is parsed to JSON first, outside the try, so a parse error there fails the test instead of
// filling errorKind.
Parsed parse(const std::optional<std::string>& sectionText) {
    Parsed p;
    std::optional<Json> section;
    if (sectionText) section = parseJson(*sectionText);
    try {
        // Each line is appended to p.lines as it is logged, so lines logged before a throw are
        // kept.
        p.conf = parseSx1301Conf(section ? &*section : nullptr,
                                 [&](std::string_view line) { p.lines.emplace_back(line); });
    } catch (const CatchableError& e) {
        p.errorKind = e.kind();
        p.errorText = e.what();
    }
    return p;
}

// Expected log of the full section: the board line, one line per radio, one per multi-SF channel 0
// to 7, then the LoRa standard channel, FSK and each TX LUT row; a disabled channel logs
// "disabled" and an absent one "no configuration for".
const std::vector<std::string> kFullLines = {
    "INFO: lorawan_public true, clksrc 1",
    "INFO: radio 0 enabled (type SX1257, center frequency 867500000, RSSI offset -166.0, tx enabled true, "
    "tx_notch_freq 129000",
    "INFO: radio 1 enabled (type SX1255, center frequency 433500000, RSSI offset -166.5, tx enabled false, "
    "tx_notch_freq 0",
    "INFO: LoRa multi-SF channel 0 enabled, radio 1 selected, IF -400000 Hz, 125 kHz bandwidth, SF 7 to 12",
    "INFO: LoRa multi-SF channel 1 enabled, radio 1 selected, IF -200000 Hz, 125 kHz bandwidth, SF 7 to 12",
    "INFO: LoRa multi-SF channel 2 disabled",
    "INFO: no configuration for LoRa multi-SF channel 3",
    "INFO: LoRa multi-SF channel 4 enabled, radio 0 selected, IF -400000 Hz, 125 kHz bandwidth, SF 7 to 12",
    "INFO: no configuration for LoRa multi-SF channel 5",
    "INFO: no configuration for LoRa multi-SF channel 6",
    "INFO: no configuration for LoRa multi-SF channel 7",
    "INFO: LoRa standard channel enabled, radio 1 selected, IF -200000 Hz, 250000 Hz bandwidth, SF 7",
    "INFO: FSK channel enabled, radio 1 selected, IF 300000 Hz, 125000 Hz bandwidth, 50000 bps datarate",
    "INFO: TX LUT[0] dig_gain=0 pa_gain=0 dac_gain=3 mix_gain=8 rf_power=-6",
    "INFO: TX LUT[1] dig_gain=1 pa_gain=2 dac_gain=3 mix_gain=10 rf_power=14",
};

// A section with both radios disabled and `extra` members added; one TX gain row unless `extra`
// gives rows of its own.
std::string minimalSection(const std::string& extra) {
    // Both radios are disabled, so none of their other members is read.
    std::string text = R"({"radio_0": {"enable": false}, "radio_1": {"enable": false}})";
    std::string members = extra;
    // At least one TX gain row is required, so a default tx_lut_0 with the one accepted dac_gain
    // is added unless extra already names a tx_lut_ member.
    if (members.find("tx_lut_") == std::string::npos)
        members += std::string(members.empty() ? "" : ", ") + R"("tx_lut_0": {"dac_gain": 3})";
    // Inserts before the closing brace: an extra of "clksrc": 0 makes the text end with ,
    // "clksrc": 0, "tx_lut_0": {"dac_gain": 3}}.
    text.insert(text.size() - 1, ", " + members);
    return text;
}

// Log line of that default row: every member left out is logged as 0.
const std::string kMinimalLutLine = "INFO: TX LUT[0] dig_gain=0 pa_gain=0 dac_gain=3 mix_gain=0 rf_power=0";

}  // namespace

TEST(Sx1301Conf, FullSectionLogsEverySectionAndFillsTheRecord) {
    Parsed p = parse(std::string(testsupport::kFullSx1301Section));
    ASSERT_TRUE(p.conf) << p.errorText;
    EXPECT_EQ(p.lines, kFullLines);
    const Sx1301Conf& c = *p.conf;
    EXPECT_TRUE(c.board.lorawan_public);
    EXPECT_EQ(c.board.clksrc, 1);

    EXPECT_TRUE(c.rxrf[0].enable);
    EXPECT_EQ(c.rxrf[0].freq_hz, 867500000u);
    EXPECT_EQ(c.rxrf[0].rssi_offset, -166.0f);
    EXPECT_EQ(c.rxrf[0].type, LGW_RADIO_TYPE_SX1257);
    EXPECT_TRUE(c.rxrf[0].tx_enable);
    // tx_notch_freq is kept as read for a radio with TX enabled.
    EXPECT_EQ(c.rxrf[0].tx_notch_freq, 129000u);
    EXPECT_TRUE(c.rxrf[1].enable);
    EXPECT_EQ(c.rxrf[1].type, LGW_RADIO_TYPE_SX1255);
    EXPECT_EQ(c.rxrf[1].rssi_offset, -166.5f);
    EXPECT_FALSE(c.rxrf[1].tx_enable);
    EXPECT_EQ(c.rxrf[1].tx_notch_freq, 0u);  // read only when tx is enabled

    // Expected fields of one IF chain; the position in the table is the rxif index.
    struct If {
        bool enable;
        uint8_t rfChain;
        int32_t freq;
        uint8_t bandwidth;
        uint32_t datarate;
    };
    // Multi-SF chains expect bandwidth and datarate 0, left to the library; index 8, the LoRa
    // standard channel, expects 250 kHz and SF7, and index 9, FSK, expects 125 kHz and 50000 bps
    // stored as a plain number.
    const If expected[LGW_IF_CHAIN_NB] = {
        {true, 1, -400000, 0, 0}, {true, 1, -200000, 0, 0}, {false, 0, 0, 0, 0}, {false, 0, 0, 0, 0},
        {true, 0, -400000, 0, 0}, {false, 0, 0, 0, 0},      {false, 0, 0, 0, 0}, {false, 0, 0, 0, 0},
        {true, 1, -200000, BW_250KHZ, DR_LORA_SF7},         {true, 1, 300000, BW_125KHZ, 50000},
    };
    for (int i = 0; i < LGW_IF_CHAIN_NB; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.rxif[i].enable, expected[i].enable);
        EXPECT_EQ(c.rxif[i].rf_chain, expected[i].rfChain);
        EXPECT_EQ(c.rxif[i].freq_hz, expected[i].freq);
        EXPECT_EQ(c.rxif[i].bandwidth, expected[i].bandwidth);
        EXPECT_EQ(c.rxif[i].datarate, expected[i].datarate);
        // No sync word is read from the section, so both fields stay zero on every chain.
        EXPECT_EQ(c.rxif[i].sync_word_size, 0);
        EXPECT_EQ(c.rxif[i].sync_word, 0u);
    }
    // Two rows are read, and row 2 past them stays zero.
    EXPECT_EQ(c.txLut.size, 2);
    EXPECT_EQ(c.txLut.lut[0].dac_gain, 3);
    EXPECT_EQ(c.txLut.lut[0].mix_gain, 8);
    EXPECT_EQ(c.txLut.lut[0].rf_power, -6);
    EXPECT_EQ(c.txLut.lut[1].dig_gain, 1);
    EXPECT_EQ(c.txLut.lut[1].pa_gain, 2);
    EXPECT_EQ(c.txLut.lut[1].rf_power, 14);
    EXPECT_EQ(c.txLut.lut[2].rf_power, 0);
    // Neither listen-before-talk flag is set by reading this section.
    EXPECT_FALSE(c.lbtEnable);
    EXPECT_FALSE(c.lbt.enable);
}

TEST(Sx1301Conf, Failures) {
    struct Case {
        const char* name;
        // The text is parsed as JSON, so "null" is a section that exists but is not an object,
        // unlike nullopt, where there is no section.
        std::optional<std::string> section;
        std::string kind;
        // The IF cases use 3000000000, above the int32 range, -2147483649, one below its lowest
        // value, and 18446744073709551615, the largest uint64; each must be a RangeError rather
        // than being wrapped into range.
        std::string text;
        std::vector<std::string> lines;  // logged before the failure
    };
    // The board line for an absent lorawan_public and clksrc, logged with their defaults false and
    // 1.
    const std::string board = "INFO: lorawan_public false, clksrc 1";
    // Radio 0 logs tx enabled false because the only radio_0 given has no tx_enable.
    const std::string radio0 =
        "INFO: radio 0 enabled (type SX1257, center frequency 867500000, RSSI offset -166.0, tx enabled false, "
        "tx_notch_freq 0";
    // The lines show where reading stops: "only radio_0" logs the board and radio 0 and then fails
    // on radio_1, while a bad radio_0 type fails before radio 0's line is logged.
    const Case cases[] = {
        {"no section", std::nullopt, "Sx1301ConfError", "ERROR: field SX1301_conf is requried", {}},
        {"only radio_0",
         R"({"radio_0": {"enable": true, "type": "SX1257", "freq": 867500000, "rssi_offset": -166}})",
         "KeyError", "SX1301_conf.radio_1 missing: an object expected", {board, radio0}},
        {"not an object", "[1, 2]", "Sx1301ConfError", "SX1301_conf [1,2]: an object expected", {}},
        {"null section", "null", "Sx1301ConfError", "SX1301_conf null: an object expected", {}},
        {"lower-case type", R"({"radio_0": {"enable": true, "type": "sx1257"}, "radio_1": {"enable": false}})",
         "Sx1301ConfError", R"(SX1301_conf.radio_0.type "sx1257": "SX1255" or "SX1257" expected)", {board}},
        {"missing type", R"({"radio_0": {"enable": false}, "radio_1": {"enable": true}})", "KeyError",
         R"(SX1301_conf.radio_1.type missing: "SX1255" or "SX1257" expected)", {board, "INFO: radio 0 disabled"}},
        {"IF above the range", minimalSection(R"("chan_multiSF_0": {"enable": true, "if": 3000000000})"),
         "RangeError", "SX1301_conf.chan_multiSF_0.if 3000000000: an offset from -400000 to 400000 Hz expected",
         {board, "INFO: radio 0 disabled", "INFO: radio 1 disabled"}},
        {"IF below the range", minimalSection(R"("chan_Lora_std": {"enable": true, "if": -2147483649})"),
         "RangeError", "SX1301_conf.chan_Lora_std.if -2147483649: an offset from -400000 to 400000 Hz expected", {}},
        {"IF huge", minimalSection(R"("chan_FSK": {"enable": true, "if": 18446744073709551615})"), "RangeError",
         "SX1301_conf.chan_FSK.if 18446744073709551615: an offset from -400000 to 400000 Hz expected", {}},
        {"rf_power above the range", minimalSection(R"("tx_lut_0": {"rf_power": 200, "dac_gain": 3})"), "RangeError",
         "SX1301_conf.tx_lut_0.rf_power 200: an integer from -128 to 127 dBm expected", {}},
        {"rf_power below the range", minimalSection(R"("tx_lut_0": {"rf_power": -129, "dac_gain": 3})"), "RangeError",
         "SX1301_conf.tx_lut_0.rf_power -129: an integer from -128 to 127 dBm expected", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.section);
        // A failing parse must return no record.
        EXPECT_FALSE(p.conf);
        EXPECT_EQ(p.errorKind, c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(p.errorText, c.text);
        }
        // The lines are compared unless the case is a RangeError listed with no lines; those cases
        // check only the error.
        if (!c.lines.empty() || c.kind != "RangeError") {
            EXPECT_EQ(p.lines, c.lines);
        }
    }
    // A failing TX LUT row logs nothing of its own.
    Parsed p = parse(minimalSection(R"("tx_lut_0": {"rf_power": 1, "dac_gain": 3}, "tx_lut_1": {"rf_power": 128, "dac_gain": 3})"));
    // tx_lut_1 with rf_power 128 fails after row 0 is logged, so the last line is row 0's.
    EXPECT_EQ(p.errorKind, "RangeError");
    EXPECT_EQ(p.lines.back(), "INFO: TX LUT[0] dig_gain=0 pa_gain=0 dac_gain=3 mix_gain=0 rf_power=1");
}

TEST(Sx1301Conf, ValuesReadByTheReadingRules) {
    struct Case {
        const char* name;
        std::string section;
        std::string line;  // a line that must be logged ("" for none to look for)
        std::function<void(const Sx1301Conf&)> check;
    };
    const Case cases[] = {
        {"rssi_offset as an integer, and in single precision",
         R"({"radio_0": {"enable": true, "type": "SX1255", "freq": 433100000, "rssi_offset": -166},
             "radio_1": {"enable": true, "type": "SX1257", "freq": 867500000, "rssi_offset": -166.1},
             "tx_lut_0": {"dac_gain": 3}})",
         "INFO: radio 1 enabled (type SX1257, center frequency 867500000, RSSI offset -166.1000061035156, tx enabled "
         "false, tx_notch_freq 0",
         [](const Sx1301Conf& c) {
             EXPECT_EQ(c.rxrf[0].freq_hz, 433100000u);
             // rssi_offset -166 written as an integer is read as -166.0; -166.1 is kept in single
             // precision, and its log line shows that float widened back as -166.1000061035156.
             EXPECT_EQ(c.rxrf[0].rssi_offset, -166.0f);
             EXPECT_EQ(c.rxrf[1].rssi_offset, -166.1f);
         }},
        {"clksrc absent", minimalSection(""), "INFO: lorawan_public false, clksrc 1",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.board.clksrc, 1); }},
        {"clksrc 0", minimalSection(R"("clksrc": 0)"), "INFO: lorawan_public false, clksrc 0",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.board.clksrc, 0); }},
        {"null members are absent ones",
         minimalSection(R"("clksrc": null, "lorawan_public": null, "chan_multiSF_1": null, "chan_FSK": {"enable": null},
                           "tx_lut_0": null, "tx_lut_2": {"dac_gain": 3, "rf_power": null})"),
         "INFO: no configuration for LoRa multi-SF channel 1",
         [](const Sx1301Conf& c) {
             // A null clksrc falls back to 1 and a null FSK enable leaves that channel off.
             // Because extra names tx_lut_ members, minimalSection adds no default row, so
             // tx_lut_2, whose null rf_power reads as absent, is the only row.
             EXPECT_EQ(c.board.clksrc, 1);
             EXPECT_FALSE(c.rxif[9].enable);
             EXPECT_EQ(c.txLut.size, 1);
         }},
        {"multi-SF channel at the band's edge",
         minimalSection(R"("chan_multiSF_7": {"enable": true, "radio": 1, "if": -400000})"),
         "INFO: LoRa multi-SF channel 7 enabled, radio 1 selected, IF -400000 Hz, 125 kHz bandwidth, SF 7 to 12",
         [](const Sx1301Conf& c) {
             // chan_multiSF_7 is the last multi-SF chain, rxif[7], and -400000 is its lowest IF.
             EXPECT_EQ(c.rxif[7].rf_chain, 1);
             EXPECT_EQ(c.rxif[7].freq_hz, -400000);
             EXPECT_EQ(c.rxif[7].bandwidth, BW_UNDEFINED);  // the library's own: 125 kHz
         }},
        {"LoRa standard 500 kHz SF12",
         minimalSection(R"("chan_Lora_std": {"enable": true, "bandwidth": 500000, "spread_factor": 12})"),
         "INFO: LoRa standard channel enabled, radio 0 selected, IF 0 Hz, 500000 Hz bandwidth, SF 12",
         [](const Sx1301Conf& c) {
             EXPECT_EQ(c.rxif[8].bandwidth, BW_500KHZ);
             EXPECT_EQ(c.rxif[8].datarate, static_cast<uint32_t>(DR_LORA_SF12));
         }},
        {"LoRa standard without bandwidth and spreading factor: the library's defaults",
         minimalSection(R"("chan_Lora_std": {"enable": true, "if": 400000})"),
         "INFO: LoRa standard channel enabled, radio 0 selected, IF 400000 Hz, 0 Hz bandwidth, SF 0",
         [](const Sx1301Conf& c) {
             // Without bandwidth and spread_factor the record keeps the library's undefined
             // values, and the log prints them as 0 Hz and SF 0.
             EXPECT_EQ(c.rxif[8].bandwidth, BW_UNDEFINED);
             EXPECT_EQ(c.rxif[8].datarate, static_cast<uint32_t>(DR_UNDEFINED));
         }},
        {"LoRa standard 250 kHz at its band's edge",
         minimalSection(R"("chan_Lora_std": {"enable": true, "if": -337500, "bandwidth": 250000, "spread_factor": 7})"),
         "INFO: LoRa standard channel enabled, radio 0 selected, IF -337500 Hz, 250000 Hz bandwidth, SF 7",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.rxif[8].bandwidth, BW_250KHZ); }},
        {"LoRa standard disabled", minimalSection(R"("chan_Lora_std": {"enable": false})"),
         "INFO: LoRa standard channel disabled", [](const Sx1301Conf& c) { EXPECT_FALSE(c.rxif[8].enable); }},
        {"FSK bandwidth 0", minimalSection(R"("chan_FSK": {"enable": true, "bandwidth": 0, "datarate": 50000})"),
         "INFO: FSK channel enabled, radio 0 selected, IF 0 Hz, 0 Hz bandwidth, 50000 bps datarate",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.rxif[9].bandwidth, BW_7K8HZ); }},
        {"FSK bandwidth 100000", minimalSection(R"("chan_FSK": {"enable": true, "bandwidth": 100000})"), "",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.rxif[9].bandwidth, BW_125KHZ); }},
        {"FSK bandwidth 15601", minimalSection(R"("chan_FSK": {"enable": true, "bandwidth": 15601})"), "",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.rxif[9].bandwidth, BW_31K2HZ); }},
        {"FSK bandwidth 500000, the slowest bit rate",
         minimalSection(R"("chan_FSK": {"enable": true, "bandwidth": 500000, "datarate": 500})"),
         "INFO: FSK channel enabled, radio 0 selected, IF 0 Hz, 500000 Hz bandwidth, 500 bps datarate",
         [](const Sx1301Conf& c) {
             // The FSK bandwidth cases map Hz onto the library's steps: 0 gives BW_7K8HZ, 15601
             // gives BW_31K2HZ, 100000 gives BW_125KHZ and 500000 gives BW_500KHZ. In each case
             // the value lands on a step at or above it, and the log keeps the number as written.
             EXPECT_EQ(c.rxif[9].bandwidth, BW_500KHZ);
             EXPECT_EQ(c.rxif[9].datarate, 500u);
         }},
        {"FSK disabled", minimalSection(R"("chan_FSK": {})"), "INFO: FSK channel disabled",
         [](const Sx1301Conf& c) { EXPECT_FALSE(c.rxif[9].enable); }},
        {"TX LUT rows are packed",
         minimalSection(R"("tx_lut_5": {"rf_power": 27, "dac_gain": 3}, "tx_lut_0": {"dig_gain": 3, "dac_gain": 3})"),
         "INFO: TX LUT[1] dig_gain=0 pa_gain=0 dac_gain=3 mix_gain=0 rf_power=27",
         [](const Sx1301Conf& c) {
             // Rows are ordered by their tx_lut_ number, not by where they appear in the text:
             // tx_lut_0 becomes row 0 and tx_lut_5 becomes row 1, with no empty rows between them.
             EXPECT_EQ(c.txLut.size, 2);
             EXPECT_EQ(c.txLut.lut[0].dig_gain, 3);
             // In the same way a lone tx_lut_3 is row 0, and tx_lut_16 is not read, since only
             // tx_lut_0 to tx_lut_15 are read, which leaves one row in the last case.
             EXPECT_EQ(c.txLut.lut[1].rf_power, 27);
         }},
        {"a lone tx_lut_3 is row 0", minimalSection(R"("tx_lut_3": {"rf_power": -128, "dac_gain": 3})"),
         "INFO: TX LUT[0] dig_gain=0 pa_gain=0 dac_gain=3 mix_gain=0 rf_power=-128",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.txLut.size, 1); }},
        {"the largest gains, and no tx_lut_16",
         minimalSection(R"("tx_lut_15": {"dig_gain": 3, "pa_gain": 3, "dac_gain": 3, "mix_gain": 15, "rf_power": 127},
                           "tx_lut_16": {"rf_power": 1})"),
         "INFO: TX LUT[0] dig_gain=3 pa_gain=3 dac_gain=3 mix_gain=15 rf_power=127",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.txLut.size, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.section);
        ASSERT_TRUE(p.conf) << p.errorText;
        if (!c.line.empty()) {
            // The line only needs to appear somewhere in the log; its position is not checked.
            EXPECT_NE(std::find(p.lines.begin(), p.lines.end(), c.line), p.lines.end()) << c.line;
        }
        c.check(*p.conf);
    }
}

// Every channel and the LUT row are logged even when absent, in the same order as for the full
// section.
TEST(Sx1301Conf, MinimalSectionLogsEverySection) {
    Parsed p = parse(minimalSection(""));
    ASSERT_TRUE(p.conf);
    std::vector<std::string> expected = {"INFO: lorawan_public false, clksrc 1", "INFO: radio 0 disabled",
                                         "INFO: radio 1 disabled"};
    // Multi-SF channels 0 to 7 are each logged as having no configuration.
    for (int i = 0; i < 8; ++i) expected.push_back("INFO: no configuration for LoRa multi-SF channel " + std::to_string(i));
    expected.push_back("INFO: no configuration for LoRa standard channel");
    expected.push_back("INFO: no configuration for FSK channel");
    expected.push_back(kMinimalLutLine);
    EXPECT_EQ(p.lines, expected);
}
