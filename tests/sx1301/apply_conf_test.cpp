// Pushing the radio configuration into the concentrator library, against the stand-in library
// with its call log.
#include "sx1301/apply_conf.h"

#include "support/process.h"
#include "support/sim_knobs.h"
#include "support/sx1301_section.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

using simtest::readJsonLines;
using simtest::SimKnobs;
using tavrin::config::parseSx1301Conf;
using tavrin::config::Sx1301Conf;
using tavrin::config::Sx1301ConfError;
using tavrin::sx1301::apply;
using tavrin::utils::Json;
using tavrin::utils::parseJson;
using testsupport::TempDir;

namespace {

// Parses the shared full section that the tests here start from; the callback ignores anything the
// parser reports through it.
Sx1301Conf fullConf() {
    Json section = parseJson(testsupport::kFullSx1301Section);
    return parseSx1301Conf(&section, [](std::string_view) {});
}

// "board", "lbt", "rxrf0", "rxif9", "txgain": the calls the stand-in logged, with their results.
std::vector<std::pair<std::string, int>> loggedCalls(const std::string& path) {
    std::vector<std::pair<std::string, int>> calls;
    for (const auto& line : readJsonLines(path)) {
        // substr(4) drops the lgw_ prefix and the next line cuts at _setconf. So lgw_board_setconf
        // becomes board, and lgw_rxif_setconf with if_chain 9 becomes rxif9.
        std::string call = line["call"].get<std::string>().substr(4);
        call = call.substr(0, call.find("_setconf"));
        // rxif lines also log an rf_chain, so the chain number is appended only to rxrf, giving
        // rxrf0 and rxrf1.
        if (line.contains("rf_chain") && call == "rxrf") call += std::to_string(line["rf_chain"].get<int>());
        if (line.contains("if_chain")) call += std::to_string(line["if_chain"].get<int>());
        calls.emplace_back(call, line["result"].get<int>());
    }
    return calls;
}

// Fourteen calls: board, both radios, the ten channels and the gain table. lbt is absent because
// the full configuration leaves listen-before-talk off, as the first test expects.
const std::vector<std::string> kApplyOrder = {"board", "rxrf0", "rxrf1", "rxif0", "rxif1", "rxif2", "rxif3",
                                              "rxif4", "rxif5", "rxif6", "rxif7", "rxif8", "rxif9", "txgain"};

}  // namespace

TEST(Sx1301ConfApply, PushesEveryStructureInOrder) {
    TempDir dir;
    const std::string log = dir.path + "/calls.jsonl";
    // Points the library's call log at the temporary file, one JSON line per call.
    SimKnobs sim({{"LORAGW_SIM_CALL_LOG", log}});
    apply(fullConf());
    auto calls = loggedCalls(log);
    std::vector<std::string> names;
    for (const auto& [name, result] : calls) {
        names.push_back(name);
        EXPECT_EQ(result, 0) << name;
    }
    EXPECT_EQ(names, kApplyOrder);

    auto lines = readJsonLines(log);
    ASSERT_EQ(lines.size(), kApplyOrder.size());
    // The time field differs on every run, so it is dropped before the lines are compared as text.
    for (auto& line : lines) line.erase("time");
    EXPECT_EQ(lines[0].dump(), R"({"call":"lgw_board_setconf","lorawan_public":true,"clksrc":1,"result":0})");
    EXPECT_EQ(lines[1].dump(),
              R"({"call":"lgw_rxrf_setconf","rf_chain":0,"enable":true,"freq_hz":867500000,"rssi_offset":-166.0,)"
              R"("type":2,"tx_enable":true,"tx_notch_freq":129000,"result":0})");
    // Index 6 is rxif3 in the order above: board, rxrf0, rxrf1, then rxif0 to rxif3.
    EXPECT_EQ(lines[6].dump(),  // a disabled chain is pushed with its zero entry
              R"({"call":"lgw_rxif_setconf","if_chain":3,"enable":false,"rf_chain":0,"freq_hz":0,"bandwidth":0,)"
              R"("datarate":0,"result":0})");
    // Index 11 is rxif8, on radio 1.
    EXPECT_EQ(lines[11].dump(),
              R"({"call":"lgw_rxif_setconf","if_chain":8,"enable":true,"rf_chain":1,"freq_hz":-200000,"bandwidth":2,)"
              R"("datarate":2,"result":0})");
    // Index 13, the last call, carries the gain table with its size and each entry's five fields.
    EXPECT_EQ(lines[13].dump(),
              R"({"call":"lgw_txgain_setconf","size":2,"lut":[)"
              R"({"dig_gain":0,"pa_gain":0,"dac_gain":3,"mix_gain":8,"rf_power":-6},)"
              R"({"dig_gain":1,"pa_gain":2,"dac_gain":3,"mix_gain":10,"rf_power":14}],"result":0})");
}

TEST(Sx1301ConfApply, ListenBeforeTalkIsPushedOnlyWhenEnabled) {
    TempDir dir;
    const std::string log = dir.path + "/calls.jsonl";
    SimKnobs sim({{"LORAGW_SIM_CALL_LOG", log}});
    Sx1301Conf conf = fullConf();
    // Enabling listen-before-talk must insert exactly one call, lbt, between board and the first
    // radio.
    conf.lbtEnable = true;
    apply(conf);
    auto calls = loggedCalls(log);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, "board");
    EXPECT_EQ(calls[1].first, "lbt");
    EXPECT_EQ(calls[2].first, "rxrf0");
}

TEST(Sx1301ConfApply, StopsAtTheFirstRefusedCall) {
    struct Case {
        std::string refuse;
        bool lbt;
        std::string text;
        std::string lastCall;
    };
    // LORAGW_SIM_REFUSE_CONF names the calls to refuse, with a chain number after a colon. Each
    // case expects the error text apply throws, and expects the refused call to be logged last
    // with result -1.
    const Case cases[] = {
        {"board", false, "ERROR: Failed to configure board", "board"},
        {"lbt", true, "ERROR: invalid configuration for LBT", "lbt"},
        {"rxrf:0", false, "ERROR: invalid configuration for radio 0", "rxrf0"},
        {"rxrf:1", false, "ERROR: invalid configuration for radio 1", "rxrf1"},
        {"rxif:0", false, "ERROR: invalid configuration for Lora multi-SF channel 0", "rxif0"},
        {"rxif:7", false, "ERROR: invalid configuration for Lora multi-SF channel 7", "rxif7"},
        {"rxif:8", false, "ERROR: invalid configuration for Lora standard channel", "rxif8"},
        {"rxif:9", false, "ERROR: invalid configuration for FSK channel", "rxif9"},
        {"txgain", false, "ERROR: invalid configuration TX Gain LUT", "txgain"},
        {"rxif:2,txgain", false, "ERROR: invalid configuration for Lora multi-SF channel 2", "rxif2"},
    };
    // In the rxif:2,txgain case only the first refusal is reached: apply stops at rxif2, so txgain
    // is never called.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refuse);
        // A fresh directory and log for each case keep one case's calls out of the next.
        TempDir dir;
        const std::string log = dir.path + "/calls.jsonl";
        SimKnobs sim({{"LORAGW_SIM_CALL_LOG", log}, {"LORAGW_SIM_REFUSE_CONF", c.refuse}});
        Sx1301Conf conf = fullConf();
        conf.lbtEnable = c.lbt;
        try {
            apply(conf);
            // Reached only if apply returned without throwing.
            ADD_FAILURE() << "apply succeeded";
        } catch (const Sx1301ConfError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
        auto calls = loggedCalls(log);
        // ASSERT here ends the whole test, not just this case.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), (std::pair<std::string, int>{c.lastCall, -1}));
        // Every call before the refused one must have succeeded.
        for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i].second, 0) << calls[i].first;
    }
}

// The empty table is still pushed; the concentrator (like the stand-in) refuses it.
TEST(Sx1301ConfApply, EmptyTxTableIsStillPushed) {
    TempDir dir;
    const std::string log = dir.path + "/calls.jsonl";
    SimKnobs sim({{"LORAGW_SIM_CALL_LOG", log}});
    // Starts as a marker, so a successful apply shows up as a mismatch naming it.
    std::string error = "<no error>";
    try {
        // A default configuration has an empty gain table, yet every call up to the gain table is
        // still made and the refusal comes only there.
        apply(Sx1301Conf{});
    } catch (const Sx1301ConfError& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "ERROR: invalid configuration TX Gain LUT");
    auto lines = readJsonLines(log);
    ASSERT_EQ(lines.size(), kApplyOrder.size());
    EXPECT_EQ(lines.back()["call"], "lgw_txgain_setconf");
    // A size of 0 shows the empty table itself reached the library.
    EXPECT_EQ(lines.back()["size"], 0);
}
