// Join requests answered by the real gateway on the stand-in concentrator, with frames built and
// join accepts read by lora-packet (tests/process/lorapacket), an implementation independent of
// the gateway's: the answers timed on the concentrator's counter in both receive windows, a
// replayed request refused, and a transmitter that never frees given up.
#include "quillutils/buffer.h"
#include "support/gateway.h"
#include "support/make_frames.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "support/text.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The example configuration's OTAA device (identifiers in frame order).
const std::string kAppKey = "2B7E151628AED2A6ABF7158809CF4F3C";
const std::string kAppEui = "70B3D57ED0000001";
const std::string kDevEui = "0004A30B001C0530";
const std::string kJoinedDevAddr = "26011BDA";
const std::string kNetId = "000013";

std::string joinRequest(const std::string& devNonce, const std::string& appKey = kAppKey) {
    return makeFrames({"join", appKey, kAppEui, kDevEui, devNonce});
}

// A received frame for the stand-in, on the given channel and LoRa data rate (125 kHz).
Json radioFrame(const std::string& payloadHex, uint32_t freqHz, uint32_t datarate) {
    return Json{{"freq_hz", freqHz}, {"datarate", datarate}, {"bandwidth", 3}, {"payload", payloadHex}};
}

// The "rxpk" entry of a PUSH_DATA datagram.
Json rxpkOf(const Datagram& d) { return parseJson(d.bytes.substr(12))["rxpk"][0]; }

int datarateCode(int sf) { return 1 << (sf - 6); }

}  // namespace

// Two join requests on two channels and spreading factors: each is forwarded at once and answered
// twice through the concentrator's timestamped mode, RX1 at its count_us + 5 s on its own channel
// and data rate, RX2 at count_us + 6 s at 923.2 MHz SF10, each handed over shortly before its time.
// The stand-in's counter starts 5.5 s before 2^32, so the counts wrap. A request with a wrong MIC gets
// nothing. lora-packet decrypts every join accept with the AppKey.
TEST(JoinProcess, JoinRequestsAreAnsweredInBothWindowsOnTheConcentratorsCounter) {
    UdpCapture udp;
    // The counter starts 15 s before it wraps: time enough for a start on a loaded machine, after
    // which the first request is injected 4.5 s before the wrap, so that its answers' counts wrap.
    Gateway gw(udpConf(udp.firstPort()), {{"LORAGW_SIM_COUNT_US_START", std::to_string(4294967296ull - 15000000)}});
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    struct Request {
        std::string devNonce;
        uint32_t freq;
        int sf;
        std::string frame;
    };
    std::vector<Request> requests = {{"0101", 868100000, 7, ""}, {"0202", 923400000, 9, ""}};
    for (Request& r : requests) r.frame = joinRequest(r.devNonce);
    const std::string wrongMic = joinRequest("0303", "00000000000000000000000000000001");
    ASSERT_EQ(requests[0].frame.size(), 46u) << requests[0].frame;

    gw.inject(radioFrame(wrongMic, 923200000, datarateCode(10)));
    // A configured device's request that its AppKey does not sign is told from an unknown device.
    ASSERT_TRUE(gw.waitFor(" recv " + wrongMic + " join request MIC invalid for DevEUI " + kDevEui + "\n"));
    {
        const auto probed = Clock::now();
        const std::size_t seen = udp.count();
        gw.inject(Json{{"payload", "00"}});
        ASSERT_TRUE(udp.waitFor(seen + 1, 10s));
        const uint32_t count = rxpkOf(udp.datagrams()[seen])["tmst"].get<uint32_t>();
        const uint32_t firstRequestAt = 4294967296ull - 4500000;
        ASSERT_LT(count, firstRequestAt) << "the gateway took more than 10 s to start and forward a frame";
        std::this_thread::sleep_until(probed + std::chrono::microseconds(firstRequestAt - count));
    }
    // Two seconds apart, so that no answer of one falls on the other's (one radio sends one frame
    // at a time).
    for (const Request& r : requests) {
        const auto injected = Clock::now();
        const std::size_t before = udp.count();
        gw.inject(radioFrame(r.frame, r.freq, datarateCode(r.sf)));
        ASSERT_TRUE(udp.waitFor(before + 1, 3s));  // forwarded at once, long before the answers
        EXPECT_LT(Clock::now() - injected, 3s);
        if (&r == &requests[0]) std::this_thread::sleep_until(injected + 2s);
    }

    const std::vector<Json> tx = gw.txLines(4, 15s);
    ASSERT_EQ(tx.size(), 4u) << gw.out();
    std::map<uint32_t, Json> byCount;
    for (const Json& line : tx) byCount[line["count_us"].get<uint32_t>()] = line;
    std::map<double, Json> rxpkByFreq;
    for (const Datagram& d : udp.datagrams()) {
        Json p = rxpkOf(d);
        rxpkByFreq[p["freq"].get<double>()] = p;
    }
    for (const Request& r : requests) {
        const Json& rxpk = rxpkByFreq[r.freq / 1e6];
        ASSERT_TRUE(rxpk.is_object()) << r.freq;
        const uint32_t tmst = rxpk["tmst"].get<uint32_t>();
        if (r.devNonce == "0101") {
            EXPECT_LT(tmst + 6000000u, tmst) << "the counts wrap";
        }
        struct Window {
            uint32_t count;
            uint32_t freq;
            int sf;
        };
        for (const Window& w : {Window{tmst + 5000000u, r.freq, r.sf}, Window{tmst + 6000000u, 923200000, 10}}) {
            ASSERT_EQ(byCount.count(w.count), 1u) << r.devNonce << " " << w.count << "\n" << gw.out();
            const Json& line = byCount[w.count];
            EXPECT_EQ(line["tx_mode"], 1) << line.dump();
            EXPECT_EQ(line["freq_hz"], w.freq) << line.dump();
            EXPECT_EQ(line["datarate"], datarateCode(w.sf)) << line.dump();
            EXPECT_EQ(line["bandwidth"], 3) << line.dump();
            EXPECT_EQ(line["coderate"], 1) << line.dump();
            EXPECT_EQ(line["invert_pol"], true) << line.dump();
            EXPECT_EQ(line["rf_power"], 14) << line.dump();
            // Handed to the concentrator before its time, and not much earlier.
            const uint32_t ahead = w.count - line["counter_us"].get<uint32_t>();
            EXPECT_GT(ahead, 0u) << line.dump();
            EXPECT_LE(ahead, 500000u) << line.dump();

            const Json accept = parseJson(makeFrames({"accept", kAppKey, line["payload"].get<std::string>(), r.devNonce}));
            EXPECT_EQ(accept["micOk"], true) << accept.dump();
            EXPECT_EQ(accept["devAddr"], kJoinedDevAddr);
            EXPECT_EQ(accept["netId"], kNetId);
        }
    }
    EXPECT_EQ(gw.out().find("ERROR"), std::string::npos) << gw.out();
    gw.expectHealthy();
}

// A join request replayed after the duplicate filter forgot it (its window lowered to 1 to 2 s) is
// neither answered nor allowed to touch the session: an uplink under the first join's keys still
// decrypts, and the next frames on air are the answers to a fresh request. The replay is still
// forwarded.
TEST(JoinProcess, ReplayedJoinRequestLeavesTheSessionWorking) {
    UdpCapture udp;
    Gateway gw(udpConf(udp.firstPort()), {{"TAVRIN_DEDUP_EXPIRE_MS", "1000"}});
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();

    const std::string join = joinRequest("7A5C");
    gw.inject(radioFrame(join, 923200000, datarateCode(10)));
    ASSERT_TRUE(gw.waitFor(" accept OTAA"));
    const auto joinSeen = Clock::now();  // the request came no later than this
    // Its two answers: on air, or (on a loaded machine) dropped as too late with their line.
    const auto settled = [&](std::size_t answers) {
        return gw.waitUntil([&] { return gw.txLines(0, 0ms).size() + countOf(gw.out(), " too late (count_us ") >= answers; }, 30s);
    };
    ASSERT_TRUE(settled(2)) << gw.out();
    std::vector<Json> tx = gw.txLines(0, 0ms);
    ASSERT_FALSE(tx.empty()) << gw.out();
    const std::size_t firstOnAir = tx.size();
    const Json keys = parseJson(makeFrames({"accept", kAppKey, tx[0]["payload"].get<std::string>(), "7A5C"}));
    ASSERT_EQ(keys["micOk"], true);
    ASSERT_EQ(keys["devAddr"], kJoinedDevAddr);
    const std::string nwkSKey = keys["nwkSKey"].get<std::string>();
    const std::string appSKey = keys["appSKey"].get<std::string>();
    const std::string first = makeFrames({"uplink", nwkSKey, appSKey, kJoinedDevAddr, "1", "2", "77740050"});
    gw.inject(radioFrame(first, 923200000, datarateCode(10)));
    ASSERT_TRUE(gw.waitFor(" payload[4]=77740050"));

    // Past the duplicate filter's window (at most 2 s, on the steady clock), the same request again.
    std::this_thread::sleep_until(joinSeen + 2500ms);
    ASSERT_TRUE(udp.waitFor(2, 15s));
    const std::size_t forwarded = udp.count();
    gw.inject(radioFrame(join, 923200000, datarateCode(10)));
    ASSERT_TRUE(gw.waitFor(" join request replayed: devEUI=" + kDevEui + " devNonce=7A5C")) << gw.out();
    EXPECT_EQ(gw.out().find(" duplicated"), std::string::npos) << gw.out();

    const std::string second = makeFrames({"uplink", nwkSKey, appSKey, kJoinedDevAddr, "2", "2", "E40C"});
    gw.inject(radioFrame(second, 923200000, datarateCode(10)));
    ASSERT_TRUE(gw.waitFor(" payload[2]=E40C")) << gw.out();
    ASSERT_TRUE(udp.waitFor(forwarded + 2, 15s));  // the replay and the uplink are forwarded
    // A fresh request after them: its two answers are the next frames on air. Whatever the replay
    // would have caused would be due earlier, and would have gone out before them.
    // Its datagram is found by its payload.
    const std::string fresh = joinRequest("7A5D");
    const std::string freshData = quillutils::base64(quillutils::newBufferHex(fresh));
    gw.inject(radioFrame(fresh, 923200000, datarateCode(10)));
    std::optional<uint32_t> freshTmst;
    ASSERT_TRUE(eventually(
        [&] {
            for (const Datagram& d : udp.datagrams()) {
                if (d.bytes.size() > 12 && rxpkOf(d)["data"] == freshData) freshTmst = rxpkOf(d)["tmst"].get<uint32_t>();
            }
            return freshTmst.has_value();
        },
        15s, 20ms))
        << gw.out();
    // Four answers in all, none for the replay.
    ASSERT_TRUE(settled(4)) << gw.out();
    EXPECT_EQ(countOf(gw.out(), " send "), 4u) << gw.out();
    std::vector<uint32_t> expected;
    for (const uint32_t due : {*freshTmst + 5000000u, *freshTmst + 6000000u}) {
        if (gw.out().find(" too late (count_us " + std::to_string(due) + ")") == std::string::npos) expected.push_back(due);
    }
    tx = gw.txLines(0, 0ms);
    std::vector<uint32_t> sent;
    for (std::size_t i = firstOnAir; i < tx.size(); ++i) sent.push_back(tx[i]["count_us"].get<uint32_t>());
    EXPECT_EQ(sent, expected) << gw.out();
    EXPECT_EQ(gw.out().find(" no session"), std::string::npos) << gw.out();
    EXPECT_EQ(gw.out().find(" invalid MIC"), std::string::npos) << gw.out();
    gw.expectHealthy();
}

// A transmitter that never reports free: each send is given up after its time on air plus a
// second with one error line, and frames keep being received and forwarded. The stuck RX1 holds the
// radio past the RX2 window, whose answer is then dropped as too late; a later join's answer goes
// out again.
TEST(JoinProcess, StuckTransmitterIsGivenUpAndReceivingGoesOn) {
    UdpCapture udp;
    Gateway gw(udpConf(udp.firstPort()), {{"LORAGW_SIM_TX_BUSY_MS", "3600000"}});
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    const std::regex givenUp("\nERROR: Tx for DevEUI " + kDevEui +
                             R"( not done \d+ ms after it began \(transmit status 4\), back to receiving\n)");

    // Each answer ends given up or dropped. On a loaded machine both answers of a join can miss
    // their windows (dropped as too late): another join request is sent then, at most five for
    // each answer wanted on air.
    const auto onAir = [&] { return countOf(gw.out(), ", back to receiving"); };
    const auto ended = [&] { return onAir() + countOf(gw.out(), "), dropped"); };
    const auto joinUntilOnAir = [&](const std::vector<std::string>& nonces, std::size_t wanted) {
        for (const std::string& nonce : nonces) {
            const std::size_t endedBefore = ended();
            gw.inject(radioFrame(joinRequest(nonce), 923200000, datarateCode(10)));
            if (!gw.waitUntil([&] { return ended() >= endedBefore + 2; }, 20s)) return false;
            if (onAir() >= wanted) return true;
        }
        return false;
    };

    ASSERT_TRUE(joinUntilOnAir({"0A0A", "0A1A", "0A2A", "0A3A", "0A4A"}, 1)) << gw.out();
    ASSERT_TRUE(udp.waitFor(1));
    EXPECT_TRUE(std::regex_search(gw.out(), givenUp)) << gw.out();
    EXPECT_EQ(gw.txLines(1, 0ms).size(), 1u);

    const std::size_t forwarded = udp.count();
    gw.inject(Json{{"payload", "E0AB"}});
    ASSERT_TRUE(udp.waitFor(forwarded + 1, 15s));
    ASSERT_TRUE(gw.waitFor(" recv E0AB"));

    // The next join's answers go out again.
    ASSERT_TRUE(joinUntilOnAir({"0B0B", "0C0C", "0D0D", "0E0E", "0F0F"}, 2)) << gw.out();
    ASSERT_EQ(onAir(), 2u) << gw.out();
    EXPECT_EQ(gw.txLines(2, 1s).size(), 2u);
    EXPECT_EQ(countOf(gw.out(), "ERROR: "), ended()) << gw.out();
    gw.expectHealthy();
}
