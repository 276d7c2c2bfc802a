// A UDP port range that would forward nothing ("serv_port_down" above "serv_port_up", a habit of
// packet-forwarder configurations) is refused like the other range errors, on the real gateway: at
// start, where the worker says why it did not start, and by the console's configuration patch,
// before the file or the threads are touched.
#include "support/gateway.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "support/text.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::string reversed(int down, int up) {
    return "gateway_conf.serv_port_down " + std::to_string(down) + " is above serv_port_up " + std::to_string(up) +
           ": the range holds no port";
}

// Injects frames until one is forwarded to `server`.
bool forwards(Gateway& gw, UdpCapture& server) {
    const std::size_t before = server.count();
    for (int probe = 0; probe < 50; ++probe) {
        gw.inject(Json{{"payload", "E0F0" + std::to_string(10 + probe)}});
        if (server.waitFor(before + 1, 400ms)) return true;
    }
    return false;
}

}  // namespace

TEST(PortRangeProcess, AReversedRangeStopsTheWorkerAtStartUntilAPatchMendsIt) {
    UdpCapture server;
    const int port = server.firstPort();
    Gateway gw(confWith({{"server_address", "127.0.0.1"}, {"serv_port_down", port + 1}, {"serv_port_up", port}}));
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_TRUE(gw.waitFor("ERROR: worker not started: " + reversed(port + 1, port) + "\n")) << gw.out();
    EXPECT_EQ(gw.out().find("forward to udp"), std::string::npos) << gw.out();
    EXPECT_EQ(countOf(gw.out(), "ERROR"), 1u) << gw.out();

    ASSERT_FALSE(gw.login().empty());
    const HttpReply mended = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"serv_port_down", port}}}}}});
    EXPECT_EQ(mended.status, 200) << mended.body;
    EXPECT_TRUE(gw.waitFor("forward to udp://127.0.0.1:" + std::to_string(port) + " id=")) << gw.out();
    EXPECT_TRUE(forwards(gw, server)) << gw.out();
    gw.expectHealthy();
}

TEST(PortRangeProcess, APatchThatReversesTheRangeIsRefusedAndChangesNothing) {
    UdpCapture server;
    const int port = server.firstPort();
    Gateway gw(udpConf(port));
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    const std::string file = readFile(gw.confPath);
    const std::size_t starts = gw.concentratorStarts();

    const HttpReply refused = gw.call(
        "forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"serv_port_down", 1701}, {"serv_port_up", 1700}}}}}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(),
              (Json{{"error", {{"code", 23001}, {"message", reversed(1701, 1700)}}}}))
        << refused.body;
    EXPECT_EQ(readFile(gw.confPath), file);
    EXPECT_EQ(gw.concentratorStarts(), starts);
    // The worker kept its destination.
    EXPECT_TRUE(forwards(gw, server)) << gw.out();
    EXPECT_EQ(countOf(gw.out(), "forward to "), 1u) << gw.out();
    EXPECT_EQ(gw.out().find("ERROR"), std::string::npos) << gw.out();
    gw.expectHealthy();
}
