// The console's configuration patch and worker-backed routes on the real gateway process with the
// stand-in concentrator: a patch is checked before the file is written, a worker that could not
// start says so and is started by a patch that mends its configuration, and a temporary file left
// by an interrupted rewrite is gone after the next start.
#include "support/gateway.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(ConsoleProcess, PatchIsRefusedBeforeTheFileOrTheThreadsAreTouched) {
    Gateway gw(exampleConf());
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    ASSERT_TRUE(gw.process->waitForOutput("INFO: concentrator started"));
    const std::string before = readFile(gw.confPath);
    const std::size_t starts = gw.concentratorStarts();

    struct Case {
        Json input;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, "Field input is not an object"},
        {Json::array({1}), "Field input is not an object"},
        {Json::parse(R"({"SX1301_conf":{"radio_0":{"type":"SX1258"}}})"),
         R"(SX1301_conf.radio_0.type "SX1258": "SX1255" or "SX1257" expected)"},
        {Json::parse(R"({"gateway_conf":{"gateway_ID":"hello"}})"), R"(gateway_conf.gateway_ID "hello": 16 hexadecimal digits expected)"},
        {Json::parse(R"({"lorawan_conf":{"otaa":{}}})"), "lorawan_conf: Missing otaa or not an array"},
    };
    for (const Case& c : cases) {
        HttpReply r = gw.call("forwarder-config/patch", Json{{"input", c.input}});
        EXPECT_EQ(r.status, 400) << c.input;
        EXPECT_EQ(r.json(), rpcError(23001, c.message)) << c.input;
    }
    EXPECT_EQ(readFile(gw.confPath), before);
    EXPECT_EQ(gw.concentratorStarts(), starts);
    EXPECT_EQ(gw.process->out().find("ERROR: worker not started"), std::string::npos);
    EXPECT_EQ(gw.process->out().find("SX1258"), std::string::npos) << "the LoRa thread never saw it";

    // The next good patch goes through as before.
    HttpReply good = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"serv_port_up", 1701}}}}}});
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.json().dump(), R"({"output":{}})");
    EXPECT_EQ(parseJson(readFile(gw.confPath))["gateway_conf"]["serv_port_up"], 1701);
    EXPECT_EQ(gw.concentratorStarts(), starts + 1);
}

TEST(ConsoleProcess, WorkerThatCouldNotStartSaysSoUntilAPatchMendsItsConfiguration) {
    UdpCapture udp;
    Json conf = exampleConf();
    conf["lorawan_conf"]["region"] = "NOWHERE";
    conf["gateway_conf"]["serv_port_down"] = udp.firstPort();
    conf["gateway_conf"]["serv_port_up"] = udp.firstPort();
    Gateway gw(conf);
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    EXPECT_TRUE(gw.process->waitForOutput("ERROR: worker not started: Unknown region `NOWHERE`\n"));

    // Nothing that needs the worker answers success while it is down.
    const Json down = rpcError(22000, "worker not started: Unknown region `NOWHERE`");
    const char* routes[] = {"lora/send", "lora-session/list", "lora-session/delete", "lora-session/add"};
    for (const char* route : routes) {
        HttpReply r = gw.call(route, Json{{"input", {{"devAddr", "26011F2E"}, {"payload", "0102"}}}});
        EXPECT_EQ(r.status, 200) << route;
        EXPECT_EQ(r.json(), down) << route;
    }

    // A patch of "lorawan_conf" alone: the document is whole now, and the worker starts with it.
    HttpReply patched = gw.call("forwarder-config/patch", Json{{"input", {{"lorawan_conf", {{"region", "AS_923_925"}}}}}});
    EXPECT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(patched.json().dump(), R"({"output":{}})");
    HttpReply listed = gw.call("lora-session/list");
    EXPECT_EQ(listed.json().dump(), R"({"output":{"items":[{"netId":"000013","devAddr":"26011F2E","fCntUp":0,"fCntDn":0}]}})");

    // Frames are forwarded from now on.
    ASSERT_TRUE(gw.waitRadio()) << gw.err();
    gw.inject(Json{{"payload", "40F17DBE4900020001954378762B11FF0D"}});
    EXPECT_TRUE(udp.waitFor(1, 10s)) << gw.process->out();
}

TEST(ConsoleProcess, TemporaryFileOfAnInterruptedRewriteIsGoneAfterTheNextStart) {
    const std::string strayName = "/.global_conf.json.patch-Xy12Z9";
    const std::string unrelatedName = "/.global_conf.json.backup";
    Gateway gw(exampleConf(), {}, {.prepare = [&](const std::string& dir) {
                                       writeFile(dir + strayName, "{\"SX1301_conf\": {");
                                       writeFile(dir + unrelatedName, "{}");
                                   }});
    const std::string stray = gw.dir.path + strayName;
    const std::string unrelated = gw.dir.path + unrelatedName;
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_EQ(parseJson(readFile(gw.confPath))["gateway_conf"]["port"], gw.port);
}

}  // namespace
