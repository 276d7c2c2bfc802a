// The gateway process with the stand-in concentrator: the LoRa thread starts the concentrator from
// the configuration file and hands received frames on, and the process stays healthy.
#include "support/gateway.h"
#include "support/net_capture.h"
#include "support/sim_knobs.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;

TEST(LoraProcess, StartsTheConcentratorAndTakesFrames) {
    Gateway gw(exampleConf());
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    EXPECT_TRUE(gw.waitFor("INFO: TX LUT[6] dig_gain=0 pa_gain=3 dac_gain=3 mix_gain=10 rf_power=20"));

    for (int i = 0; i < 20; ++i) gw.inject(Json{{"freq_hz", 923200000}, {"rssi", -80.5}, {"payload", "40F17DBE4900020001"}});
    sendDatagram(gw.simPort, "not a frame");  // dropped by the stand-in with a line on standard error
    EXPECT_TRUE(gw.process->waitForError("not JSON"));
    // Every frame went through to the worker, which writes a line for each.
    EXPECT_TRUE(gw.waitForCount(" recv 40F17DBE4900020001", 20, 10s)) << gw.out();

    EXPECT_TRUE(gw.process->running());
    std::string out = gw.out();
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed to fetch packets"), std::string::npos) << out;
    std::string err = gw.err();
    EXPECT_EQ(err.find("unhandled"), std::string::npos) << err;
    auto calls = simtest::readJsonLines(gw.callLog);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()["call"], "lgw_start");
    EXPECT_EQ(calls.back()["result"], 0);
}

TEST(LoraProcess, ConfigurationWithoutRadioSectionLeavesTheConcentratorStopped) {
    Json conf = exampleConf();
    conf.erase("SX1301_conf");
    Gateway gw(conf);
    ASSERT_TRUE(gw.waitFor("ERROR: field SX1301_conf is requried\n"));
    // The rest of the start-up went on: the console serves.
    ASSERT_TRUE(gw.waitServing()) << gw.out();
    EXPECT_TRUE(gw.process->running());
    EXPECT_EQ(gw.out().find("INFO: concentrator started"), std::string::npos);
    EXPECT_EQ(gw.err().find("unhandled"), std::string::npos) << gw.err();
    EXPECT_EQ(readFile(gw.callLog), "");
}
