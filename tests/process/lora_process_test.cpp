// The gateway process with the stand-in concentrator: the LoRa thread starts the concentrator from
// the configuration file and hands received frames on, and the process stays healthy.
#include "sim/sim_knobs.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {



// The example configuration with the web console on a free port.
Json testConf() {
    Json conf = parseJson(readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json"));
    conf["gateway_conf"]["port"] = testsupport::freeLoopbackPort(true);
    return conf;
}

// The port the stand-in reports on standard error when told to pick one.
int simPort(RunningProcess& p) {
    if (!p.waitForError("loragw-sim: listening on 127.0.0.1:")) return 0;
    std::smatch m;
    std::string err = p.err();
    if (!std::regex_search(err, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
    return std::stoi(m[1]);
}

}  // namespace

TEST(LoraProcess, StartsTheConcentratorAndTakesFrames) {
    TempDir dir;
    writeFile(dir.path + "/global_conf.json", testConf().dump(2));
    RunningProcess p(tavrinBinary(), {.args = {"start", "-c", dir.path + "/global_conf.json"},
                                      .env = {{"LORAGW_SIM_RX_PORT", "0"},
                                              {"LORAGW_SIM_CALL_LOG", dir.path + "/calls.jsonl"}},
                                      .workDir = dir.path});
    ASSERT_TRUE(p.waitForOutput("INFO: concentrator started"));
    EXPECT_TRUE(p.waitForOutput("INFO: TX LUT[6] dig_gain=0 pa_gain=3 dac_gain=3 mix_gain=10 rf_power=20"));
    int port = simPort(p);
    ASSERT_GT(port, 0) << p.err();

    for (int i = 0; i < 20; ++i)
        simtest::injectDatagram(port, R"({"freq_hz":923200000,"rssi":-80.5,"payload":"40F17DBE4900020001"})");
    simtest::injectDatagram(port, "not a frame");  // dropped by the stand-in with a line on standard error
    EXPECT_TRUE(p.waitForError("not JSON"));
    std::this_thread::sleep_for(500ms);

    EXPECT_TRUE(p.running());
    std::string out = p.out();
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed to fetch packets"), std::string::npos) << out;
    std::string err = p.err();
    EXPECT_EQ(err.find("unhandled"), std::string::npos) << err;
    auto calls = simtest::readJsonLines(dir.path + "/calls.jsonl");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()["call"], "lgw_start");
    EXPECT_EQ(calls.back()["result"], 0);
    p.stop();
}

TEST(LoraProcess, ConfigurationWithoutRadioSectionLeavesTheConcentratorStopped) {
    TempDir dir;
    Json conf = testConf();
    conf.erase("SX1301_conf");
    writeFile(dir.path + "/global_conf.json", conf.dump(2));
    RunningProcess p(tavrinBinary(), {.args = {"start", "-c", dir.path + "/global_conf.json"},
                                      .env = {{"LORAGW_SIM_CALL_LOG", dir.path + "/calls.jsonl"}},
                                      .workDir = dir.path});
    ASSERT_TRUE(p.waitForOutput("ERROR: field SX1301_conf is requried\n"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.out().find("INFO: concentrator started"), std::string::npos);
    EXPECT_EQ(p.err().find("unhandled"), std::string::npos) << p.err();
    EXPECT_EQ(readFile(dir.path + "/calls.jsonl"), "");
    p.stop();
}
