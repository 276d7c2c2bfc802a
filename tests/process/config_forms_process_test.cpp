// What the real gateway makes of configuration texts and forwarding addresses that cannot work: a
// file nested too deep or edited by hand while the gateway runs, addresses of the wrong form in
// a patch (refused by name, the file untouched) or in the file at start (that destination left
// out with one line, the others forwarding).
#include "support/gateway.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// An uplink of the example's ABP device.
const char* const kUplinkHex = "40F17DBE4900020001954378762B11FF0D";

TEST(ConfigForms, PatchWithAnAddressOfTheWrongFormIsRefusedByName) {
    Gateway gw;
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    const std::string before = readFile(gw.confPath);
    const std::size_t starts = gw.concentratorStarts();

    const std::string udp = "gateway_conf.server_address ";
    const std::string http = "gateway_conf.http_url ";
    struct Case {
        Json gatewayConf;
        std::string message;
    };
    const Case cases[] = {
        {{{"server_address", "300.300.300.300"}}, udp + R"("300.300.300.300": an IPv4 address or a host name expected)"},
        {{{"server_address", "-bad-"}}, udp + R"("-bad-": an IPv4 address or a host name expected)"},
        {{{"server_address", "a b"}}, udp + R"("a b": an IPv4 address or a host name expected)"},
        {{{"http_url", "http://[::1"}}, http + R"("http://[::1": an http or https URL with a host expected (not a URL))"},
        {{{"http_url", "ftp://x"}},
         http + R"("ftp://x": an http or https URL with a host expected (the scheme is not http or https))"},
        {{{"http_url", "example.org/up"}}, http + R"("example.org/up": an http or https URL with a host expected (not a URL))"},
    };
    for (const Case& c : cases) {
        HttpReply r = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", c.gatewayConf}}}});
        EXPECT_EQ(r.status, 400) << c.gatewayConf;
        EXPECT_EQ(r.json(), rpcError(23001, c.message)) << c.gatewayConf;
    }
    EXPECT_EQ(readFile(gw.confPath), before);
    EXPECT_EQ(gw.concentratorStarts(), starts);
    EXPECT_EQ(gw.out().find("forward to"), std::string::npos);

    // Only the form counts: names that no name server knows (yet) are saved at once.
    HttpReply good = gw.call("forwarder-config/patch",
                             Json{{"input", {{"gateway_conf", {{"server_address", "gw.not-yet.invalid"},
                                                               {"http_url", "https://[::1]:8443/up"}}}}}});
    EXPECT_EQ(good.status, 200) << good.body;
    EXPECT_TRUE(gw.waitFor("forward to udp://gw.not-yet.invalid:1700 id="));
    EXPECT_TRUE(gw.waitFor("forward to POST https://[::1]:8443/up id="));
    gw.expectHealthy();
}

TEST(ConfigForms, AddressOfTheWrongFormInTheFileIsLeftOutAndTheOthersForward) {
    HttpCapture capture;
    Gateway gw(confWith({{"server_address", "-bad-"}, {"serv_port_down", 1700}, {"serv_port_up", 1700},
                         {"http_url", capture.url()}}));
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_TRUE(gw.waitFor(
        "ERROR: gateway_conf.server_address \"-bad-\": an IPv4 address or a host name expected; that destination is "
        "left out\n"));
    gw.inject(Json{{"payload", kUplinkHex}});
    ASSERT_TRUE(capture.waitFor(1)) << gw.out();
    EXPECT_EQ(gw.out().find("-bad-:"), std::string::npos) << "no UDP destination was made of it";
    EXPECT_EQ(gw.out().find("ERROR: worker not started"), std::string::npos);

    // The console names the fault until the file is mended: a patch of another member is refused.
    ASSERT_FALSE(gw.login().empty());
    HttpReply refused = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"serv_port_up", 1701}}}}}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), rpcError(23001, "gateway_conf.server_address \"-bad-\": an IPv4 address or a "
                                              "host name expected"));
    gw.expectHealthy();
}

// A file edited by hand while the gateway runs: the console answers with the reason, and the
// process lives on.
TEST(ConfigForms, HandEditedFileThatCannotBeReadIsAnsweredWithTheReason) {
    Gateway gw;
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    const std::string good = readFile(gw.confPath);
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        // 60,000 nested arrays under a member nobody reads.
        {"{\n  \"extra\": " + std::string(60000, '[') + std::string(60000, ']') + "\n}",
         "invalid JSON format at " + gw.confPath + ":2:75: JSON nested deeper than 64 levels"},
        {"{\n  \"gateway_conf\": {\"serv_port_up\": -1e400}\n}",
         "invalid JSON format at " + gw.confPath + ":2:36: number overflow parsing '-1e400'"},
    };
    for (const Case& c : cases) {
        writeFile(gw.confPath, c.text);
        for (const char* route : {"forwarder-config/get", "forwarder-config/patch"}) {
            HttpReply r = gw.call(route, Json{{"input", Json::object()}});
            EXPECT_EQ(r.status, 500) << route;
            EXPECT_EQ(r.json(), rpcError(10000, c.message)) << route;
        }
        EXPECT_EQ(readFile(gw.confPath), c.text);
    }
    writeFile(gw.confPath, good);
    HttpReply read = gw.call("forwarder-config/get");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.json()["output"]["gateway_conf"]["port"], gw.port);
    gw.expectHealthy();
}

}  // namespace
