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

struct Parsed {
    std::vector<std::string> lines;
    std::optional<Sx1301Conf> conf;
    std::string errorKind;
    std::string errorText;
};

Parsed parse(const std::optional<std::string>& sectionText) {
    Parsed p;
    std::optional<Json> section;
    if (sectionText) section = parseJson(*sectionText);
    try {
        p.conf = parseSx1301Conf(section ? &*section : nullptr,
                                 [&](std::string_view line) { p.lines.emplace_back(line); });
    } catch (const CatchableError& e) {
        p.errorKind = e.kind();
        p.errorText = e.what();
    }
    return p;
}

const std::vector<std::string> kFullLines = {
    "INFO: lorawan_public true, clksrc 1",
    "INFO: radio 0 enabled (type SX1257, center frequency 867500000, RSSI offset -166.0, tx enabled true, "
    "tx_notch_freq 129000",
    "INFO: radio 1 enabled (type SX1255, center frequency 868500000, RSSI offset -166.5, tx enabled false, "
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

// A section with both radios disabled and `extra` members added.
std::string minimalSection(const std::string& extra) {
    std::string text = R"({"radio_0": {"enable": false}, "radio_1": {"enable": false}})";
    if (!extra.empty()) text.insert(text.size() - 1, ", " + extra);
    return text;
}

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
    EXPECT_EQ(c.rxrf[0].tx_notch_freq, 129000u);
    EXPECT_TRUE(c.rxrf[1].enable);
    EXPECT_EQ(c.rxrf[1].type, LGW_RADIO_TYPE_SX1255);
    EXPECT_EQ(c.rxrf[1].rssi_offset, -166.5f);
    EXPECT_FALSE(c.rxrf[1].tx_enable);
    EXPECT_EQ(c.rxrf[1].tx_notch_freq, 0u);  // read only when tx is enabled

    struct If {
        bool enable;
        uint8_t rfChain;
        int32_t freq;
        uint8_t bandwidth;
        uint32_t datarate;
    };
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
        EXPECT_EQ(c.rxif[i].sync_word_size, 0);
        EXPECT_EQ(c.rxif[i].sync_word, 0u);
    }
    EXPECT_EQ(c.txLut.size, 2);
    EXPECT_EQ(c.txLut.lut[0].dac_gain, 3);
    EXPECT_EQ(c.txLut.lut[0].mix_gain, 8);
    EXPECT_EQ(c.txLut.lut[0].rf_power, -6);
    EXPECT_EQ(c.txLut.lut[1].dig_gain, 1);
    EXPECT_EQ(c.txLut.lut[1].pa_gain, 2);
    EXPECT_EQ(c.txLut.lut[1].rf_power, 14);
    EXPECT_EQ(c.txLut.lut[2].rf_power, 0);
    EXPECT_FALSE(c.lbtEnable);
    EXPECT_FALSE(c.lbt.enable);
}

TEST(Sx1301Conf, Failures) {
    struct Case {
        const char* name;
        std::optional<std::string> section;
        std::string kind;
        std::string text;
        std::vector<std::string> lines;  // logged before the failure
    };
    const std::string board = "INFO: lorawan_public false, clksrc 1";
    const std::string radio0 =
        "INFO: radio 0 enabled (type SX1257, center frequency 867500000, RSSI offset -166.0, tx enabled false, "
        "tx_notch_freq 0";
    const Case cases[] = {
        {"no section", std::nullopt, "Sx1301ConfError", "ERROR: field SX1301_conf is requried", {}},
        {"only radio_0",
         R"({"radio_0": {"enable": true, "type": "SX1257", "freq": 867500000, "rssi_offset": -166}})",
         "KeyError", "key not found: radio_1", {board, radio0}},
        {"not an object", "[1, 2]", "KeyError", "key not found: radio_0", {board}},
        {"null section", "null", "KeyError", "key not found: radio_0", {board}},
        {"lower-case type", R"({"radio_0": {"enable": true, "type": "sx1257"}, "radio_1": {"enable": false}})",
         "Sx1301ConfError", "invalid radio type: sx1257 (should be SX1255 or SX1257)", {board}},
        {"missing type", R"({"radio_0": {"enable": false}, "radio_1": {"enable": true}})", "Sx1301ConfError",
         "invalid radio type:  (should be SX1255 or SX1257)", {board, "INFO: radio 0 disabled"}},
        {"IF above the range", minimalSection(R"("chan_multiSF_0": {"enable": true, "if": 3000000000})"),
         "RangeError", "", {board, "INFO: radio 0 disabled", "INFO: radio 1 disabled"}},
        {"IF below the range", minimalSection(R"("chan_Lora_std": {"enable": true, "if": -2147483649})"),
         "RangeError", "", {}},
        {"IF huge", minimalSection(R"("chan_FSK": {"enable": true, "if": 18446744073709551615})"), "RangeError", "",
         {}},
        {"rf_power above the range", minimalSection(R"("tx_lut_0": {"rf_power": 200})"), "RangeError", "", {}},
        {"rf_power below the range", minimalSection(R"("tx_lut_0": {"rf_power": -129})"), "RangeError", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.section);
        EXPECT_FALSE(p.conf);
        EXPECT_EQ(p.errorKind, c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(p.errorText, c.text);
        }
        if (!c.lines.empty() || c.kind != "RangeError") {
            EXPECT_EQ(p.lines, c.lines);
        }
    }
    // A failing TX LUT row logs nothing of its own.
    Parsed p = parse(minimalSection(R"("tx_lut_0": {"rf_power": 1}, "tx_lut_1": {"rf_power": 128})"));
    EXPECT_EQ(p.errorKind, "RangeError");
    EXPECT_EQ(p.lines.back(), "INFO: TX LUT[0] dig_gain=0 pa_gain=0 dac_gain=0 mix_gain=0 rf_power=1");
}

TEST(Sx1301Conf, ValuesReadByTheReadingRules) {
    struct Case {
        const char* name;
        std::string section;
        std::string line;  // a line that must be logged ("" for none to look for)
        std::function<void(const Sx1301Conf&)> check;
    };
    const Case cases[] = {
        {"float freq reads as the default",
         R"({"radio_0": {"enable": true, "type": "SX1255", "freq": 868100000.0, "rssi_offset": -166},
             "radio_1": {"enable": false}})",
         "INFO: radio 0 enabled (type SX1255, center frequency 0, RSSI offset -166.0, tx enabled false, "
         "tx_notch_freq 0",
         [](const Sx1301Conf& c) {
             EXPECT_EQ(c.rxrf[0].freq_hz, 0u);
             EXPECT_EQ(c.rxrf[0].rssi_offset, -166.0f);
         }},
        {"rssi_offset in single precision",
         R"({"radio_0": {"enable": true, "type": "SX1257", "freq": 4294967297, "rssi_offset": -166.1},
             "radio_1": {"enable": false}})",
         "INFO: radio 0 enabled (type SX1257, center frequency 1, RSSI offset -166.1000061035156, tx enabled false, "
         "tx_notch_freq 0",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.rxrf[0].freq_hz, 1u); }},
        {"radio that is not an object is disabled", R"({"radio_0": 5, "radio_1": {"enable": "yes"}})",
         "INFO: radio 1 disabled", [](const Sx1301Conf& c) { EXPECT_FALSE(c.rxrf[0].enable); }},
        {"clksrc keeps its low 8 bits", minimalSection(R"("clksrc": 257, "lorawan_public": 1)"),
         "INFO: lorawan_public false, clksrc 1", [](const Sx1301Conf& c) { EXPECT_EQ(c.board.clksrc, 1); }},
        {"clksrc absent", minimalSection(""), "INFO: lorawan_public false, clksrc 1",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.board.clksrc, 1); }},
        {"clksrc 0", minimalSection(R"("clksrc": 0)"), "INFO: lorawan_public false, clksrc 0",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.board.clksrc, 0); }},
        {"multi-SF radio keeps its low 8 bits, IF at the range's end",
         minimalSection(R"("chan_multiSF_7": {"enable": true, "radio": 257, "if": -2147483648})"),
         "INFO: LoRa multi-SF channel 7 enabled, radio 1 selected, IF -2147483648 Hz, 125 kHz bandwidth, SF 7 to 12",
         [](const Sx1301Conf& c) {
             EXPECT_EQ(c.rxif[7].rf_chain, 1);
             EXPECT_EQ(c.rxif[7].freq_hz, INT32_MIN);
         }},
        {"multi-SF channel that is not an object", minimalSection(R"("chan_multiSF_3": [])"),
         "INFO: LoRa multi-SF channel 3 disabled", [](const Sx1301Conf& c) { EXPECT_FALSE(c.rxif[3].enable); }},
        {"LoRa standard bandwidth 200000 has no code",
         minimalSection(R"("chan_Lora_std": {"enable": true, "bandwidth": 200000, "spread_factor": 13})"),
         "INFO: LoRa standard channel enabled, radio 0 selected, IF 0 Hz, 200000 Hz bandwidth, SF 13",
         [](const Sx1301Conf& c) {
             EXPECT_TRUE(c.rxif[8].enable);
             EXPECT_EQ(c.rxif[8].bandwidth, BW_UNDEFINED);
             EXPECT_EQ(c.rxif[8].datarate, static_cast<uint32_t>(DR_UNDEFINED));
         }},
        {"LoRa standard 500 kHz SF12",
         minimalSection(R"("chan_Lora_std": {"enable": true, "bandwidth": 500000, "spread_factor": 12})"),
         "INFO: LoRa standard channel enabled, radio 0 selected, IF 0 Hz, 500000 Hz bandwidth, SF 12",
         [](const Sx1301Conf& c) {
             EXPECT_EQ(c.rxif[8].bandwidth, BW_500KHZ);
             EXPECT_EQ(c.rxif[8].datarate, static_cast<uint32_t>(DR_LORA_SF12));
         }},
        {"LoRa standard values as written, not their low bits",
         minimalSection(R"("chan_Lora_std": {"enable": true, "bandwidth": 4295092296, "spread_factor": 4294967305})"),
         "INFO: LoRa standard channel enabled, radio 0 selected, IF 0 Hz, 4295092296 Hz bandwidth, SF 4294967305",
         [](const Sx1301Conf& c) {
             EXPECT_EQ(c.rxif[8].bandwidth, BW_UNDEFINED);
             EXPECT_EQ(c.rxif[8].datarate, static_cast<uint32_t>(DR_UNDEFINED));
         }},
        {"LoRa standard disabled", minimalSection(R"("chan_Lora_std": {"enable": false})"),
         "INFO: LoRa standard channel disabled", [](const Sx1301Conf& c) { EXPECT_FALSE(c.rxif[8].enable); }},
        {"FSK bandwidth 0", minimalSection(R"("chan_FSK": {"enable": true, "bandwidth": 0, "datarate": 50000})"),
         "INFO: FSK channel enabled, radio 0 selected, IF 0 Hz, 0 Hz bandwidth, 50000 bps datarate",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.rxif[9].bandwidth, BW_7K8HZ); }},
        {"FSK bandwidth 100000", minimalSection(R"("chan_FSK": {"enable": true, "bandwidth": 100000})"), "",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.rxif[9].bandwidth, BW_125KHZ); }},
        {"FSK bandwidth 15601", minimalSection(R"("chan_FSK": {"enable": true, "bandwidth": 15601})"), "",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.rxif[9].bandwidth, BW_31K2HZ); }},
        {"FSK bandwidth 500001", minimalSection(R"("chan_FSK": {"enable": true, "bandwidth": 500001})"), "",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.rxif[9].bandwidth, BW_UNDEFINED); }},
        {"FSK bandwidth -1", minimalSection(R"("chan_FSK": {"enable": true, "bandwidth": -1})"),
         "INFO: FSK channel enabled, radio 0 selected, IF 0 Hz, 4294967295 Hz bandwidth, 0 bps datarate",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.rxif[9].bandwidth, BW_UNDEFINED); }},
        {"FSK disabled", minimalSection(R"("chan_FSK": {})"), "INFO: FSK channel disabled",
         [](const Sx1301Conf& c) { EXPECT_FALSE(c.rxif[9].enable); }},
        {"TX LUT rows are packed", minimalSection(R"("tx_lut_5": {"rf_power": 27}, "tx_lut_0": {"dig_gain": 259})"),
         "INFO: TX LUT[1] dig_gain=0 pa_gain=0 dac_gain=0 mix_gain=0 rf_power=27",
         [](const Sx1301Conf& c) {
             EXPECT_EQ(c.txLut.size, 2);
             EXPECT_EQ(c.txLut.lut[0].dig_gain, 3);
             EXPECT_EQ(c.txLut.lut[1].rf_power, 27);
         }},
        {"a lone tx_lut_3 is row 0", minimalSection(R"("tx_lut_3": {"rf_power": -128})"),
         "INFO: TX LUT[0] dig_gain=0 pa_gain=0 dac_gain=0 mix_gain=0 rf_power=-128",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.txLut.size, 1); }},
        {"a TX LUT row that is not an object takes a row of zeros",
         minimalSection(R"("tx_lut_15": "x", "tx_lut_16": {"rf_power": 1})"),
         "INFO: TX LUT[0] dig_gain=0 pa_gain=0 dac_gain=0 mix_gain=0 rf_power=0",
         [](const Sx1301Conf& c) { EXPECT_EQ(c.txLut.size, 1); }},
        {"no TX LUT", minimalSection(""), "", [](const Sx1301Conf& c) { EXPECT_EQ(c.txLut.size, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.section);
        ASSERT_TRUE(p.conf) << p.errorText;
        if (!c.line.empty()) {
            EXPECT_NE(std::find(p.lines.begin(), p.lines.end(), c.line), p.lines.end()) << c.line;
        }
        c.check(*p.conf);
    }
}

TEST(Sx1301Conf, MinimalSectionLogsEverySection) {
    Parsed p = parse(minimalSection(""));
    ASSERT_TRUE(p.conf);
    std::vector<std::string> expected = {"INFO: lorawan_public false, clksrc 1", "INFO: radio 0 disabled",
                                         "INFO: radio 1 disabled"};
    for (int i = 0; i < 8; ++i) expected.push_back("INFO: no configuration for LoRa multi-SF channel " + std::to_string(i));
    expected.push_back("INFO: no configuration for LoRa standard channel");
    expected.push_back("INFO: no configuration for FSK channel");
    EXPECT_EQ(p.lines, expected);
}
