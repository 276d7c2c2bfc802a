// The console's own address on the real gateway process: values at start that cannot be used are
// reported and replaced by the defaults, the "Listening" line names the address the server is
// bound to, and a configuration patch of the address is checked and tried on this host before the
// file is written, so that the next start always brings the console back.
#include "support/gateway.h"
#include "support/http_client.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "support/text.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The gateway with its configuration file replaced by `conf` (the runner's own port setting
// dropped), before the process starts.
std::unique_ptr<Gateway> startWith(const Json& conf) {
    return std::make_unique<Gateway>(conf, Gateway::Env{}, GatewayOptions{.prepare = [conf](const std::string& dir) {
                                         writeFile(dir + "/global_conf.json", conf.dump(2));
                                     }});
}

bool answersHealth(int port) {
    try {
        return httpExchange(static_cast<std::uint16_t>(port), "GET /health HTTP/1.1\r\nHost: t\r\n\r\n").status == 200;
    } catch (const std::runtime_error&) {
        return false;
    }
}

bool hostHasIpv6Loopback() {
    std::ifstream interfaces("/proc/net/if_inet6");
    std::string line;
    while (std::getline(interfaces, line)) {
        if (line.rfind("00000000000000000000000000000001", 0) == 0) return true;
    }
    return false;
}

}  // namespace

TEST(ConsoleAddressProcess, ListenValuesThatCannotBeUsedAreReportedAndTheDefaultAddressServes) {
    struct Case {
        Json listen;
        std::string logged;     // "" when nothing is reported
        std::string listening;  // the address of the "Listening" line
    };
    const std::string usesDefault = "; the console uses the default instead\n";
    std::vector<Case> cases = {
        {"not an address", "ERROR: gateway_conf: listen \"not an address\" is not an IP address" + usesDefault,
         "127.0.0.1"},
        {"localhost", "ERROR: gateway_conf: listen \"localhost\" is not an IP address" + usesDefault, "127.0.0.1"},
        // An address of another host (a documentation network's).
        {"192.0.2.1", "ERROR: gateway_conf: listen 192.0.2.1 cannot be bound: Cannot assign requested address" + usesDefault,
         "127.0.0.1"},
        {7, "", "127.0.0.1"},  // another kind: the default, without a word
        {"0.0.0.0", "", "0.0.0.0"},
    };
    if (hostHasIpv6Loopback()) cases.push_back({"::1", "", "[::1]"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen.dump());
        // A port of its own for each start: one kept across the starts could be handed to a test
        // running beside this one while it is free in between.
        const int port = freeLoopbackPort(true);
        Json conf = quietConf();
        conf["gateway_conf"]["listen"] = c.listen;
        conf["gateway_conf"]["port"] = port;
        auto gw = startWith(conf);
        ASSERT_TRUE(gw->waitFor("Listening " + c.listening + ":" + std::to_string(port) + "\n", kStartTimeout)) << gw->out();
        // One line for a value that cannot be used, none otherwise.
        EXPECT_EQ(countOf(gw->out(), "ERROR"), c.logged.empty() ? 0u : 1u) << gw->out();
        if (!c.logged.empty()) {
            EXPECT_NE(gw->out().find(c.logged), std::string::npos) << gw->out();
        }
        if (c.listening != "[::1]") {
            EXPECT_TRUE(gw->waitUntil([&] { return answersHealth(port); }, 10s));
        }
        gw->expectHealthy();
    }
}

TEST(ConsoleAddressProcess, PortsOutOfRangeAreReportedAndTheConsoleListensOnTheDefaultPort) {
    // The default port must be free here for the console to come up on it.
    {
        HeldTcpPort probe(9992, false);
        if (!probe.ok()) GTEST_SKIP() << "port 9992 is in use on this host";
    }
    for (const Json& port : {Json(70000), Json(0), Json(-1)}) {
        SCOPED_TRACE(port.dump());
        Json conf = quietConf();
        conf["gateway_conf"]["port"] = port;
        auto gw = startWith(conf);
        ASSERT_TRUE(gw->waitFor("Listening 127.0.0.1:9992\n", 20s)) << gw->out();
        EXPECT_NE(gw->out().find("ERROR: gateway_conf: port " + port.dump() +
                                 " is not an integer from 1 to 65535; the console uses the default instead\n"),
                  std::string::npos)
            << gw->out();
        EXPECT_TRUE(gw->waitUntil([&] { return answersHealth(9992); }, 10s));
    }
}

TEST(ConsoleAddressProcess, APatchOfTheAddressIsTriedBeforeItIsWritten) {
    Gateway gw(quietConf());
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    ASSERT_TRUE(gw.waitFor("INFO: concentrator started"));
    const std::string before = readFile(gw.confPath);
    const std::size_t starts = gw.concentratorStarts();
    HeldTcpPort taken;
    ASSERT_TRUE(taken.ok());

    struct Case {
        Json gatewayConf;
        std::string message;
    };
    const Case refused[] = {
        {{{"port", 70000}}, "gateway_conf: port 70000 is not an integer from 1 to 65535"},
        {{{"port", -1}}, "gateway_conf: port -1 is not an integer from 1 to 65535"},
        {{{"listen", "not an address"}}, R"(gateway_conf: listen "not an address" is not an IP address)"},
        {{{"listen", "192.0.2.1"}}, "gateway_conf: listen 192.0.2.1 cannot be bound: Cannot assign requested address"},
        {{{"port", taken.port()}},
         "gateway_conf: port " + std::to_string(taken.port()) + " cannot be bound on 127.0.0.1: Address already in use"},
    };
    for (const Case& c : refused) {
        HttpReply r = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", c.gatewayConf}}}});
        EXPECT_EQ(r.status, 400) << c.gatewayConf;
        EXPECT_EQ(r.json(), rpcError(23001, c.message)) << c.gatewayConf;
    }
    // Neither the file nor the running console nor the radio saw any of them.
    EXPECT_EQ(readFile(gw.confPath), before);
    EXPECT_EQ(gw.concentratorStarts(), starts);
    EXPECT_EQ(gw.get("/health").status, 200);

    // Every address of the host on the port the console holds itself: only the address is tried.
    HttpReply wider = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"listen", "0.0.0.0"}}}}}});
    EXPECT_EQ(wider.status, 200) << wider.body;
    // A port that is free here.
    const int next = freeLoopbackPort(true);
    HttpReply moved = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"port", next}}}}}});
    EXPECT_EQ(moved.status, 200) << moved.body;
    Json onDisk = parseJson(readFile(gw.confPath));
    EXPECT_EQ(onDisk["gateway_conf"]["listen"], "0.0.0.0");
    EXPECT_EQ(onDisk["gateway_conf"]["port"], next);
    // Read at start only: the console stays where it is until then.
    EXPECT_EQ(gw.get("/health").status, 200);
    gw.expectHealthy();
}
