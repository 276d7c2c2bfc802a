// Downlinks asked of the real gateway through the console on the stand-in concentrator: a burst
// of requests right after the start goes on air in the order the frame counters were taken, and a
// request the radio could not or should not send is refused by the member at fault, with nothing
// sent and no counter used.
#include "support/gateway.h"
#include "support/http_client.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The configuration's ABP device.
const std::string kDownlinkDevice = "26011F2E";

// The FCnt a downlink frame carries (hex of the frame: MHDR, DevAddr, FCtrl, then FCnt low byte
// first).
int downlinkFCnt(const Json& txLine) {
    const std::string frame = txLine["payload"].get<std::string>();
    return std::stoi(frame.substr(14, 2) + frame.substr(12, 2), nullptr, 16);
}

long listedFCntDn(Gateway& gw) {
    const Json items = gw.call("lora-session/list").json()["output"]["items"];
    for (const Json& s : items)
        if (s["devAddr"] == kDownlinkDevice) return s["fCntDn"].get<long>();
    return -1;
}

}  // namespace

// Forty requests written at once, on connections of their own, as the first the worker gets after
// the start (nothing has been sent to the radio thread before): each takes the next counter, and
// the frames reach the concentrator with their counters in that order, none overtaking another.
// A request that finds the radio's queue full is refused and its counter left unused; the others
// still go in order.
TEST(DownlinkProcess, FirstBurstGoesOnAirInCounterOrder) {
    Gateway gw(Gateway::Env{{"LORAGW_SIM_TX_BUSY_MS", "1"}});  // each send done at once
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    constexpr int kRequests = 40;
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < kRequests; ++i) clients.push_back(std::make_unique<HttpClient>(static_cast<uint16_t>(gw.port)));
    for (int i = 0; i < kRequests; ++i) {
        const Json body = {{"auth", gw.token}, {"input", {{"devAddr", kDownlinkDevice}, {"payload", "0A0B"}}}};
        ASSERT_TRUE(clients[i]->send(postRequest("/rpc/lora/send", body.dump())));
    }
    std::size_t queued = 0;
    for (int i = 0; i < kRequests; ++i) {
        const std::string body = parseReply(clients[i]->readReply(60s)).body;
        if (body == R"({"output":{}})") ++queued;
        else EXPECT_EQ(parseJson(body), rpcError(22000, "transmit queue full: 16 sends waiting")) << i;
    }
    // The queue's 16 at least; more when the radio thread sends some while the burst comes in,
    // which a loaded machine may not let it do.
    ASSERT_GE(queued, 16u);
    const std::vector<Json> tx = gw.txLines(queued, 20s);
    ASSERT_EQ(tx.size(), queued) << gw.out();
    std::vector<int> onAir;
    for (const Json& line : tx) onAir.push_back(downlinkFCnt(line));
    EXPECT_TRUE(std::is_sorted(onAir.begin(), onAir.end())) << testing::PrintToString(onAir);
    EXPECT_EQ(std::set<int>(onAir.begin(), onAir.end()).size(), queued) << testing::PrintToString(onAir);
    gw.expectHealthy();
}

// Requests outside what the radio can send, refused each with the member at fault and what it
// must be, answered as the route's error and written as one "downlink not sent" line, nothing on
// standard error. The band is radio_0's tx_freq_min..tx_freq_max here (inside the SX1257's), the
// powers those of the example's TX gain table (-6 to 20 dBm). Then a request at the edges of both
// goes out with the first downlink counter: the refusals used none.
TEST(DownlinkProcess, RequestsOutsideWhatTheRadioSendsAreRefusedByName) {
    Json conf = quietConf();
    conf["SX1301_conf"]["radio_0"]["tx_freq_min"] = 920000000;
    conf["SX1301_conf"]["radio_0"]["tx_freq_max"] = 925000000;
    Gateway gw(conf);
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    const std::string band = " expected (Hz, radio_0's transmit band: tx_freq_min to tx_freq_max)";
    struct Case {
        Json input;  // besides devAddr and payload
        std::string message;
    };
    const Case cases[] = {
        {{{"freq", 0}}, "freq 0: an integer from 920000000 to 925000000" + band},
        {{{"freq", -1}}, "freq -1: an integer from 920000000 to 925000000" + band},
        {{{"freq", 2400000000LL}}, "freq 2400000000: an integer from 920000000 to 925000000" + band},
        {{{"freq", 868100000}}, "freq 868100000: an integer from 920000000 to 925000000" + band},
        {{{"payload", 12}}, "payload 12: hexadecimal text expected (two digits a byte)"},
        {{{"payload", Json::array({"A1"})}}, "payload [\"A1\"]: hexadecimal text expected (two digits a byte)"},
        {{{"sf", 13}}, "sf 13: an integer from 7 to 12 expected"},
        {{{"sf", "SF9"}}, "sf \"SF9\": an integer from 7 to 12 expected"},
        {{{"cr", 9}}, "cr 9: an integer from 5 to 8 expected (coding rate 4/5 to 4/8)"},
        {{{"power", 127}}, "power 127: an integer from -6 to 20 expected (dBm, the TX gain table's rf_power)"},
        {{{"devAddr", "26011F"}}, "devAddr \"26011F\": 8 hexadecimal digits expected"},
    };
    for (const Case& c : cases) {
        Json input = {{"devAddr", kDownlinkDevice}, {"payload", "C0FFEE"}};
        input.update(c.input);
        const HttpReply r = gw.call("lora/send", Json{{"input", input}});
        EXPECT_EQ(r.status, 200) << c.message;
        EXPECT_EQ(r.json(), rpcError(22000, c.message)) << r.body;
        EXPECT_TRUE(gw.waitFor("downlink not sent: " + c.message + "\n")) << gw.out();
    }
    const std::string out = gw.out();
    for (const Case& c : cases) EXPECT_EQ(countOf(out, "downlink not sent: " + c.message + "\n"), 1u) << c.message;
    EXPECT_TRUE(gw.txLines(0, 0ms).empty());
    EXPECT_EQ(listedFCntDn(gw), 0);

    const Json edges = {{"devAddr", kDownlinkDevice}, {"payload", "C0FFEE"}, {"freq", 925000000},
                        {"power", 20},                {"sf", 7},             {"cr", 8}};
    EXPECT_EQ(gw.call("lora/send", Json{{"input", edges}}).body, R"({"output":{}})");
    const std::vector<Json> tx = gw.txLines(1, 20s);
    ASSERT_EQ(tx.size(), 1u) << gw.out();
    EXPECT_EQ(tx[0]["freq_hz"], 925000000);
    EXPECT_EQ(tx[0]["rf_power"], 20);
    EXPECT_EQ(tx[0]["datarate"], 2);  // SF7
    EXPECT_EQ(tx[0]["coderate"], 4);  // 4/8
    EXPECT_EQ(downlinkFCnt(tx[0]), 0);
    EXPECT_EQ(listedFCntDn(gw), 1);
    gw.expectHealthy();
}
