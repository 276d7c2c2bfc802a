// Configuration patches on the real gateway with the stand-in concentrator: radio values the
// radio cannot take are refused by name before anything changes; settings the concentrator
// library still refuses at the restart are undone; every patch is answered within its bound,
// one at a time, whatever the radio does; and a file with such values at start leaves one line.
#include "support/gateway.h"
#include "support/sim_knobs.h"
#include "support/text.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The stand-in's logged calls of one kind.
std::vector<Json> simCalls(const Gateway& gw, const std::string& call) {
    std::vector<Json> out;
    for (Json& line : simtest::readJsonLines(gw.callLog))
        if (line["call"] == call) out.push_back(std::move(line));
    return out;
}

Json errorBody(int code, const std::string& message) { return Json{{"error", {{"code", code}, {"message", message}}}}; }

HttpReply patchWith(Gateway& gw, const Json& input) { return gw.call("forwarder-config/patch", Json{{"input", input}}); }

const std::string kRetried = "the start is retried every 3 s";

}  // namespace

// Each is refused with 400 naming the member and what it must hold; the file stays byte for byte
// and the radio is not touched (no stop, no set-up call).
TEST(ConfigPatchProcess, RadioValuesTheRadioCannotTakeAreRefusedByName) {
    Gateway gw;
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    const std::string file = readFile(gw.confPath);
    const std::size_t calls = simtest::readJsonLines(gw.callLog).size();
    Json everyRowNull = Json::object();
    for (int k = 0; k < 16; ++k) everyRowNull["tx_lut_" + std::to_string(k)] = nullptr;
    const std::string band = "an SX1257 centre frequency from 862000000 to 1020000000 Hz expected";
    struct Case {
        Json input;
        std::string message;
    };
    const Case cases[] = {
        {{{"SX1301_conf", {{"tx_lut_0", {{"dac_gain", 2}}}}}}, "SX1301_conf.tx_lut_0.dac_gain 2: 3 expected"},
        {{{"SX1301_conf", {{"chan_multiSF_0", {{"radio", 2}}}}}}, "SX1301_conf.chan_multiSF_0.radio 2: 0 or 1 expected"},
        {{{"SX1301_conf", everyRowNull}}, "SX1301_conf has no TX gain row: at least one of tx_lut_0 to tx_lut_15 expected"},
        {{{"SX1301_conf", {{"radio_0", {{"freq", "923600000"}}}}}}, R"(SX1301_conf.radio_0.freq "923600000": )" + band},
        {{{"SX1301_conf", {{"radio_0", {{"freq", 5218567296}}}}}}, "SX1301_conf.radio_0.freq 5218567296: " + band},
        {{{"SX1301_conf", {{"radio_0", {{"rssi_offset", "-166"}}}}}},
         R"(SX1301_conf.radio_0.rssi_offset "-166": a number of dB from -3.4e38 to 3.4e38 expected)"},
        {{{"SX1301_conf", {{"chan_multiSF_0", {{"radio", 256}}}}}}, "SX1301_conf.chan_multiSF_0.radio 256: 0 or 1 expected"},
        {{{"SX1301_conf", {{"tx_lut_0", {{"dig_gain", 256}}}}}},
         "SX1301_conf.tx_lut_0.dig_gain 256: an integer from 0 to 3 expected"},
        {{{"SX1301_conf", {{"chan_multiSF_3", {{"if", 450000}}}}}},
         "SX1301_conf.chan_multiSF_3.if 450000: an offset from -400000 to 400000 Hz expected"},
        {{{"gateway_conf", {{"gateway_ID", "hello"}}}}, R"(gateway_conf.gateway_ID "hello": 16 hexadecimal digits expected)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.dump());
        const HttpReply r = patchWith(gw, c.input);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json(), errorBody(23001, c.message));
        EXPECT_EQ(readFile(gw.confPath), file);
    }
    EXPECT_EQ(simtest::readJsonLines(gw.callLog).size(), calls);
    EXPECT_EQ(gw.out().find("INFO: concentrator stopped"), std::string::npos) << gw.out();
    gw.expectHealthy();
}

// A board whose filters do not pass the new frequency: the library refuses the radio's settings at
// the restart. The previous file comes back byte for byte, the concentrator starts again with it
// and takes frames, and the answer says so with the library's reason.
TEST(ConfigPatchProcess, SettingsTheLibraryRefusesAreUndone) {
    Gateway gw(quietConf(), {{"LORAGW_SIM_REFUSE_FREQ", "923000000"}});
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    const std::string file = readFile(gw.confPath);
    const HttpReply r = patchWith(gw, {{"SX1301_conf", {{"radio_0", {{"freq", 923000000}}}}}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json(), errorBody(23001, "SX1301_conf: the concentrator refused the new settings (invalid configuration "
                                         "for radio 0); the previous configuration is back in the file and the "
                                         "concentrator runs with it"));
    EXPECT_EQ(readFile(gw.confPath), file);
    EXPECT_EQ(countOf(gw.out(), "configuration change undone: the concentrator refused it (invalid configuration for "
                                "radio 0)\n"),
              1u)
        << gw.out();

    const std::vector<Json> radios = simCalls(gw, "lgw_rxrf_setconf");
    // Radio 0 refused (the set-up stops there), then radios 0 and 1 with the previous settings.
    ASSERT_GE(radios.size(), 5u);
    EXPECT_EQ(radios[radios.size() - 3]["freq_hz"], 923000000);
    EXPECT_EQ(radios[radios.size() - 3]["result"], -1);
    EXPECT_EQ(radios[radios.size() - 2]["freq_hz"], 923600000);  // the previous settings, taken
    EXPECT_EQ(radios[radios.size() - 2]["result"], 0);
    EXPECT_EQ(simCalls(gw, "lgw_start").back()["result"], 0);
    EXPECT_EQ(countOf(gw.out(), "INFO: concentrator started\n"), 2u);

    gw.inject(Json{{"payload", "E0C1"}});
    EXPECT_TRUE(gw.waitFor(" recv E0C1")) << gw.out();
    gw.expectHealthy();
}

// The concentrator does not start with the new settings (the first attempts fail; or a clock
// source the board does not have): the patch is answered at once with what happened, the file
// keeps it, and the start goes on being retried. In the first case the retries succeed; in the
// second a patch that mends the clock source is answered with success.
TEST(ConfigPatchProcess, PatchIsAnsweredWhileTheRadioDoesNotStart) {
    const std::string notStarted =
        "the settings were saved, but the concentrator did not start with them (lgw_start returned -1); " + kRetried;
    {
        SCOPED_TRACE("start failures");
        Gateway gw(quietConf(), {{"LORAGW_SIM_START_FAILURES", "2"}});
        ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
        ASSERT_TRUE(gw.waitFor("ERROR: failed to start concentrator. Retry in 3 seconds...\n")) << gw.out();
        ASSERT_FALSE(gw.login().empty());
        const HttpReply r = patchWith(gw, {{"gateway_conf", {{"gateway_ID", "0102030405060708"}}}});
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.json(), errorBody(10000, notStarted));
        EXPECT_EQ(parseJson(readFile(gw.confPath))["gateway_conf"]["gateway_ID"], "0102030405060708");
        EXPECT_TRUE(gw.waitFor("INFO: concentrator started\n", 20s)) << gw.out();
        EXPECT_EQ(countOf(gw.out(), "ERROR: failed to start concentrator. Retry in 3 seconds...\n"), 2u);
        gw.expectHealthy();
    }
    {
        SCOPED_TRACE("clock source");
        Gateway gw(quietConf(), {{"LORAGW_SIM_CLKSRC", "1"}});
        ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
        ASSERT_FALSE(gw.login().empty());
        const HttpReply r = patchWith(gw, {{"SX1301_conf", {{"clksrc", 0}}}});
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.json(), errorBody(10000, notStarted));
        EXPECT_EQ(parseJson(readFile(gw.confPath))["SX1301_conf"]["clksrc"], 0);
        EXPECT_EQ(countOf(gw.out(), "ERROR: failed to start concentrator. Retry in 3 seconds...\n"), 1u) << gw.out();

        const HttpReply mended = patchWith(gw, {{"SX1301_conf", {{"clksrc", 1}}}});
        EXPECT_EQ(mended.body, R"({"output":{}})");
        EXPECT_EQ(countOf(gw.out(), "INFO: concentrator started\n"), 2u) << gw.out();
        EXPECT_EQ(simCalls(gw, "lgw_start").back()["result"], 0);
        gw.expectHealthy();
    }
}

// With the answer time shortened below the restart's own pause, a patch is answered at that time
// saying the settings were saved and the concentrator has not reported; it still runs to its end
// (here the library refuses the settings, so the file is put back after the answer), and holds
// its turn until then: a patch that does not get its turn by its own answer time changes nothing.
TEST(ConfigPatchProcess, AnswerTimeAndTurnAreBounded) {
    Gateway gw(quietConf(), {{"TAVRIN_PATCH_ANSWER_MS", "300"}, {"LORAGW_SIM_REFUSE_FREQ", "923000000"}});
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    const std::string file = readFile(gw.confPath);
    const HttpReply first = patchWith(gw, {{"SX1301_conf", {{"radio_0", {{"freq", 923000000}}}}}});
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.json(), errorBody(10000, "the settings were saved, but the concentrator has not reported its "
                                             "restart within 300 ms; it may still be starting"));
    // The first one is still restarting (twice, a second apart at least).
    const HttpReply second = patchWith(gw, {{"gateway_conf", {{"gateway_ID", "0102030405060708"}}}});
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.json(), errorBody(10000, "another configuration change is still waiting for the concentrator "
                                              "after 300 ms: nothing was changed; try again once it is done"));
    ASSERT_TRUE(gw.waitFor("configuration change undone: the concentrator refused it (invalid configuration for radio "
                           "0)\n"))
        << gw.out();
    ASSERT_TRUE(gw.waitForCount("INFO: concentrator started\n", 2, 20s)) << gw.out();
    EXPECT_EQ(readFile(gw.confPath), file);
    EXPECT_EQ(countOf(gw.out(), "configuration change refused: the previous one is still waiting for the concentrator\n"),
              1u);
    EXPECT_EQ(countOf(gw.out(), "configuration change: the settings were saved, but the concentrator has not reported "
                                "its restart within 300 ms; it may still be starting\n"),
              1u);
    gw.expectHealthy();
}

// A file that holds a value the radio cannot take: the radio thread's start fails with one line
// naming it (nothing is read as 0, the library is not called), the console serves, and a patch
// that mends the value starts the concentrator.
TEST(ConfigPatchProcess, UnusableRadioValueInTheFileAtStart) {
    struct Case {
        const char* member;
        Json value;
        Json mended;
        std::string line;
    };
    const Case cases[] = {
        {"freq", "923600000", 923600000,
         R"(ERROR: SX1301_conf.radio_0.freq "923600000": an SX1257 centre frequency from 862000000 to 1020000000 Hz )"
         "expected\n"},
        {"rssi_offset", Json::array({-166}), -166.0,
         "ERROR: SX1301_conf.radio_0.rssi_offset [-166]: a number of dB from -3.4e38 to 3.4e38 expected\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        Json conf = quietConf();
        conf["SX1301_conf"]["radio_0"][c.member] = c.value;
        Gateway gw(conf);
        ASSERT_TRUE(gw.waitFor(c.line)) << gw.out();
        ASSERT_TRUE(gw.waitServing()) << gw.out();
        EXPECT_EQ(readFile(gw.callLog), "");
        ASSERT_FALSE(gw.login().empty());
        const HttpReply r = patchWith(gw, {{"SX1301_conf", {{"radio_0", {{c.member, c.mended}}}}}});
        EXPECT_EQ(r.body, R"({"output":{}})");
        EXPECT_EQ(countOf(gw.out(), "INFO: concentrator started\n"), 1u) << gw.out();
        EXPECT_EQ(countOf(gw.out(), c.line), 1u);
        gw.expectHealthy();
    }
}
