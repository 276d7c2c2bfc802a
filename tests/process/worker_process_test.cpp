// The whole path from the radio to the destinations, with the real gateway process and the
// stand-in concentrator: frames injected over UDP, PUSH_DATA datagrams caught by a loopback UDP
// receiver, HTTP forwards caught by a loopback server.
#include "lorawan/lorawan_crypto.h"
#include "lorawan/lorawan_session.h"
#include "quillutils/buffer.h"
#include "support/gateway.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "support/text.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace tavrin::lorawan;
using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kGatewayId = "AA555A0000000000";
// The example configuration's devices.
const std::string kAbpAddr = "26011F2E";
const AesKey kAbpNwkSKey = parseHexByteArray<16>("0F0E0D0C0B0A09080706050403020100");
const AesKey kAbpAppSKey = parseHexByteArray<16>("000102030405060708090A0B0C0D0E0F");
const Bytes kClimatePayload = {0x77, 0x74, 0x00, 0x50, 0x7D, 0x44, 0x66, 0x66, 0xE4, 0x0C};

// An unconfirmed uplink of the example's ABP device with frame counter `fCnt`.
Bytes abpUplink(uint32_t fCnt, const Bytes& payload = kClimatePayload) {
    LoraWanSession session(Region::AS_923_925, parseHexByteArray<4>(kAbpAddr), parseHexByteArray<3>("000013"),
                           kAbpNwkSKey, kAbpAppSKey);
    session.fCntUp = fCnt;
    return serialize(initMacPayload(session, MType::UNCONFIRMED_DATA_UP, 2, payload), session);
}

Json radioFrame(const Bytes& payload, int status = 16) {
    return Json{{"freq_hz", 923200000}, {"status", status}, {"rssi", -57.0}, {"snr", 7.75}, {"payload", toHex(payload)}};
}

std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Checks one PUSH_DATA datagram for `payload`; returns its token.
uint16_t checkPushData(const Datagram& d, const Bytes& payload) {
    const std::string& b = d.bytes;
    EXPECT_GT(b.size(), 12u);
    if (b.size() <= 12) return 0;
    EXPECT_EQ(static_cast<uint8_t>(b[0]), 2);  // version
    EXPECT_EQ(static_cast<uint8_t>(b[3]), 0);  // PUSH_DATA
    EXPECT_EQ(toHex(std::span(reinterpret_cast<const uint8_t*>(b.data()) + 4, 8)), kGatewayId);
    Json j = parseJson(b.substr(12));
    EXPECT_EQ(b.find_first_of(" \n\r\t", 12), std::string::npos) << "compact JSON";
    EXPECT_EQ(keysOf(j), std::vector<std::string>{"rxpk"});
    const Json& rx = j["rxpk"];
    EXPECT_EQ(rx.size(), 1u);
    const Json& p = rx[0];
    EXPECT_EQ(keysOf(p), (std::vector<std::string>{"tmst", "chan", "rfch", "freq", "stat", "modu", "datr", "codr",
                                                   "lsnr", "rssi", "size", "data"}));
    EXPECT_NE(b.find("\"freq\":923.200000,"), std::string::npos) << b.substr(12);
    EXPECT_EQ(p["stat"], 1);
    EXPECT_EQ(p["modu"], "LORA");
    EXPECT_EQ(p["datr"], "SF10BW125");
    EXPECT_EQ(p["codr"], "4/5");
    EXPECT_EQ(p["rssi"], -57);
    EXPECT_EQ(p["size"], payload.size());
    EXPECT_EQ(quillutils::toString(quillutils::decodeBase64(p["data"].get<std::string>())),
              std::string(payload.begin(), payload.end()));
    return static_cast<uint16_t>(static_cast<uint8_t>(b[1]) | static_cast<uint8_t>(b[2]) << 8);
}

void checkReport(const std::string& body, const Bytes& payload) {
    Json r = parseJson(body);
    EXPECT_EQ(body, r.dump()) << "compact JSON";
    EXPECT_EQ(keysOf(r), (std::vector<std::string>{"timestamp", "bandwidth", "datarate", "coderate", "freq",
                                                   "modulation", "rssi", "size", "snr_min", "snr", "snr_max", "status",
                                                   "payload", "content"}));
    EXPECT_TRUE(std::regex_match(r["timestamp"].get<std::string>(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z")))
        << r["timestamp"];
    EXPECT_EQ(r["freq"], 923200000);
    EXPECT_EQ(r["datarate"], 16);
    EXPECT_EQ(r["snr"], 7.75);
    EXPECT_EQ(r["size"], payload.size());
    EXPECT_EQ(r["status"], 16);
    EXPECT_EQ(r["payload"], toHex(payload));
}

}  // namespace

// Three UDP ports and an HTTP destination: every frame gives one datagram per port, in port
// order, each with its own token, then one HTTP request with the frame's report; a duplicate is
// logged as such and forwarded all the same.
TEST(WorkerProcess, ForwardsEachFrameToEveryPortAndOverHttp) {
    for (std::string method : {"POST", "PUT"}) {
        SCOPED_TRACE(method);
        UdpCapture udp(3);
        HttpCapture http;
        Gateway gw(confWith({{"server_address", "127.0.0.1"},
                             {"serv_port_down", udp.firstPort()},
                             {"serv_port_up", udp.lastPort()},
                             {"http_url", http.url()},
                             {"http_method", method}}));
        ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
        for (int port : udp.ports())
            EXPECT_NE(gw.out().find("forward to udp://127.0.0.1:" + std::to_string(port) + " id=" + kGatewayId),
                      std::string::npos);
        EXPECT_NE(gw.out().find("forward to " + method + " " + http.url() + " id=" + kGatewayId), std::string::npos);

        Bytes frame = abpUplink(7);
        gw.inject(radioFrame(frame));
        ASSERT_TRUE(udp.waitFor(3)) << gw.out();
        ASSERT_TRUE(http.waitFor(1)) << gw.out();
        gw.inject(radioFrame(frame));  // the same bytes again
        ASSERT_TRUE(udp.waitFor(6)) << gw.out();
        ASSERT_TRUE(http.waitFor(2)) << gw.out();

        auto datagrams = udp.datagrams();
        ASSERT_EQ(datagrams.size(), 6u);
        std::set<uint16_t> tokens;
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(datagrams[i].port, udp.ports()[i % 3]) << i;
            tokens.insert(checkPushData(datagrams[i], frame));
        }
        EXPECT_GE(tokens.size(), 5u);  // drawn at random per datagram; two equal ones are rare

        for (const HttpRequestSeen& r : http.requests()) {
            EXPECT_EQ(r.method, method);
            EXPECT_EQ(r.target, "/uplink");
            EXPECT_EQ(r.header("Connection"), "close");
            EXPECT_EQ(r.header("User-Agent"), "tavrin");
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            checkReport(r.body, frame);
        }
        Json first = parseJson(http.requests()[0].body);
        EXPECT_EQ(first["content"].dump(),
                  R"({"deviceType":"climate_sensor","devAddr":"26011F2E","fPort":2,"temperature2":25.0,)"
                  R"("pressure":1013.25,"temperature1":23.436927490234375,"vcc":3300})");
        EXPECT_EQ(parseJson(http.requests()[1].body)["content"], Json::object());

        // The ABP uplink decrypted and decoded, then the duplicate; the forwarding lines in port order.
        std::string hex = toHex(frame);
        ASSERT_TRUE(gw.waitFor(" recv " + hex + " duplicated"));
        std::string out = gw.out();
        EXPECT_TRUE(std::regex_search(
            out, std::regex(" recv " + hex + " devAddr=26011F2E fCnt=\\[7, 0\\] fPort=2 freq=923\\.2 rssi=-57\\.0 "
                            "data_rate=10 snr=7\\.75 snr_min=7\\.75 snr_max=7\\.75 temperature2=25\\.0 "
                            "pressure=1013\\.25 temperature1=23\\.43692749023437 vcc=3300 "
                            "payload\\[10\\]=777400507D446666E40C\n")))
            << out;
        std::string udpLines;
        for (int port : udp.ports()) udpLines += " UDP to 127.0.0.1:" + std::to_string(port) + " id=" + kGatewayId + "\n[^\n]*";
        EXPECT_TRUE(std::regex_search(out, std::regex(udpLines + method + " to " + http.url())))
            << out;
        EXPECT_EQ(countOf(out, " " + method + " to " + http.url() + "\n"), 2u);
        EXPECT_EQ(out.find("failed"), std::string::npos) << out;
        gw.expectHealthy();
    }
}

// An HTTP destination that never answers fails after 5000 ms with its line; meanwhile frames are
// forwarded over UDP without delay.
TEST(WorkerProcess, SilentHttpDestinationFailsAfterFiveSecondsWithoutHoldingFramesUp) {
    UdpCapture udp(1);
    HttpCapture silent(/*answer=*/false);
    Gateway gw(confWith({{"server_address", "127.0.0.1"},
                         {"serv_port_down", udp.firstPort()},
                         {"serv_port_up", udp.firstPort()},
                         {"http_url", silent.url("/never")},
                         {"http_method", "PUT"}}));
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    auto injected = Clock::now();
    gw.inject(radioFrame(abpUplink(1)));
    gw.inject(radioFrame(abpUplink(2)));
    // Both datagrams and both requests go out before the first request times out.
    const std::string failed = "PUT to " + silent.url("/never") + " failed: timeout=5000ms\n";
    ASSERT_TRUE(udp.waitFor(2, 20s));
    EXPECT_EQ(gw.out().find(failed), std::string::npos);
    ASSERT_TRUE(silent.waitFor(2, 20s));
    EXPECT_EQ(gw.out().find(failed), std::string::npos);
    ASSERT_TRUE(gw.waitFor(failed, 30s));
    auto failedAfter = Clock::now() - injected;
    EXPECT_GT(failedAfter, 4800ms);
    EXPECT_LT(failedAfter, 20s);
    ASSERT_TRUE(gw.waitForCount(failed, 2, 20s)) << gw.out();
    std::string out = gw.out();
    EXPECT_EQ(countOf(out, failed), 2u);
    EXPECT_EQ(countOf(out, "\n" + failed), 2u);  // without a timestamp
    gw.expectHealthy();
}

// A UDP host that cannot be resolved is logged and skipped: the HTTP destination after it still
// gets every frame.
TEST(WorkerProcess, UnresolvableUdpHostDoesNotStopTheLaterDestinations) {
    HttpCapture http;
    Gateway gw(confWith({{"server_address", "no-such-host.invalid"},
                         {"serv_port_down", 1700},
                         {"serv_port_up", 1700},
                         {"http_url", http.url()}}));
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    gw.inject(radioFrame(abpUplink(1)));
    gw.inject(radioFrame(abpUplink(2)));
    ASSERT_TRUE(http.waitFor(2, 8s)) << gw.out();
    // Each frame's look-up fails on its own, in any order and at its own time.
    ASSERT_TRUE(gw.waitForCount(" UDP to no-such-host.invalid:1700 failed: ", 2, 20s)) << gw.out();
    std::string out = gw.out();
    EXPECT_EQ(countOf(out, " UDP to no-such-host.invalid:1700 id=" + kGatewayId + "\n"), 2u);
    EXPECT_EQ(countOf(out, " UDP to no-such-host.invalid:1700 failed: "), 2u);
    gw.expectHealthy();
}

// A worker whose start fails writes one ERROR line; the other threads go on.
TEST(WorkerProcess, FailedStartIsOneErrorLineAndTheGatewayRunsOn) {
    struct Row {
        std::string name;
        std::function<void(Json&)> spoil;
        std::string line;
    };
    const Row rows[] = {
        {"gateway_ID", [](Json& c) { c["gateway_conf"]["gateway_ID"] = "AA555A00"; },
         "ERROR: worker not started: gateway_conf.gateway_ID \"AA555A00\": 16 hexadecimal digits expected\n"},
        {"lorawan_conf", [](Json& c) { c["lorawan_conf"]["region"] = "MARS"; },
         "ERROR: worker not started: Unknown region `MARS`\n"},
        // A device's member: the device and the member, never the key's text.
        {"ABP key", [](Json& c) { c["lorawan_conf"]["abp"][0]["nwkSKey"] = "2B7E151628AED2A6ABF7158809CF4F3"; },
         "ERROR: worker not started: ABP device 26011F2E: nwkSKey must be 32 hexadecimal digits\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Json conf = exampleConf();
        row.spoil(conf);
        Gateway gw(conf);
        ASSERT_TRUE(gw.waitFor(row.line)) << gw.out();
        ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
        gw.inject(radioFrame(abpUplink(1)));  // reaches the worker's default action, which is silent
        gw.pause(300ms);  // no signal to wait for: a worker that did not start takes the frame silently
        std::string out = gw.out();
        EXPECT_EQ(countOf(out, "ERROR"), 1u) << out;
        EXPECT_EQ(out.find(" recv "), std::string::npos) << out;
        gw.expectHealthy();
        // The console's session list gives the same reason (the worker reports its failed action
        // on standard error, as every failed request).
        ASSERT_FALSE(gw.login().empty());
        const std::string reason = row.line.substr(std::string("ERROR: ").size(), row.line.size() - 8);
        EXPECT_EQ(gw.call("lora-session/list").json(), rpcError(22000, reason));
    }
}
