// The gateway process with the stand-in concentrator: the LoRa thread starts the concentrator from
// the configuration file (retrying for as long as it takes) and hands received frames on, its
// transmit queue is bounded, "lora/send" says what became of a downlink, join answers go out only
// on a count of the concentrator's present counter, and the process stays healthy.
#include "lorawan/lorawan_crypto.h"
#include "support/gateway.h"
#include "support/net_capture.h"
#include "support/sim_knobs.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin::lorawan;
using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A join request of the example configuration's OTAA device (identifiers in frame order) with
// this DevNonce, its MIC under the device's AppKey; as hex.
std::string joinRequestHex(uint16_t devNonce) {
    Bytes frame{0x00};
    for (uint8_t b : parseHexByteArray<8>("70B3D57ED0000001")) frame.push_back(b);
    for (uint8_t b : parseHexByteArray<8>("0004A30B001C0530")) frame.push_back(b);
    frame.push_back(static_cast<uint8_t>(devNonce >> 8));
    frame.push_back(static_cast<uint8_t>(devNonce));
    const Mic mic = cmac(parseHexByteArray<16>("2B7E151628AED2A6ABF7158809CF4F3C"), frame);
    frame.insert(frame.end(), mic.begin(), mic.end());
    return toHex(frame);
}

}  // namespace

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

namespace {

// The error body of the worker-backed routes, whose failures are answered with status 200.
Json workerError(const std::string& message) { return Json{{"error", {{"code", 22000}, {"message", message}}}}; }

// The downlink route for the configuration's ABP device, with `payloadHex`.
HttpReply sendDownlink(Gateway& gw, const std::string& payloadHex, Json extra = Json::object()) {
    Json input = {{"devAddr", "26011F2E"}, {"payload", payloadHex}};
    input.update(extra);
    return gw.call("lora/send", Json{{"input", input}});
}

// Still running, with nothing escaped from the LoRa thread.
void expectRadioHealthy(Gateway& gw) {
    EXPECT_TRUE(gw.process->running());
    EXPECT_EQ(gw.err().find("thread lora: unhandled"), std::string::npos) << gw.err();
}

// The "tmst" of the n-th PUSH_DATA datagram (its count_us).
uint32_t tmstOf(UdpCapture& udp, std::size_t n) {
    const std::string bytes = udp.datagrams().at(n).bytes;
    return parseJson(bytes.substr(12))["rxpk"][0]["tmst"].get<uint32_t>();
}

std::vector<Json> callsNamed(const Gateway& gw, const std::string& call) {
    std::vector<Json> out;
    for (Json& line : simtest::readJsonLines(gw.callLog))
        if (line["call"] == call) out.push_back(std::move(line));
    return out;
}

}  // namespace

// A board whose clock comes from radio 0 while the configuration says 1: the concentrator does not
// start. The attempts go on every 3 s; the reset line cannot be driven here (a pin that does not
// exist), which is one line for the whole run of failures, not one per attempt. Meanwhile the
// console is answered, and the patch that mends the clock source answers once the concentrator
// runs with it.
TEST(LoraProcess, RadioThatDoesNotStartIsRetriedAndMendedFromTheConsole) {
    Json conf = quietConf();
    conf["SX1301_conf"]["BCM_PIN"] = 100000;
    Gateway gw(conf, {{"LORAGW_SIM_CLKSRC", "0"}});
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    ASSERT_TRUE(gw.waitForCount("ERROR: failed to start concentrator. Retry in 3 seconds...\n", 3, 30s)) << gw.out();
    const std::regex resetFailed(
        "\nERROR: concentrator reset failed: cannot open: /sys/class/gpio/[a-z0-9/]+; the start is retried every 3 s "
        "without it\n");
    EXPECT_TRUE(std::regex_search(gw.out(), resetFailed)) << gw.out();
    EXPECT_EQ(countOf(gw.out(), "ERROR: concentrator reset failed: "), 1u) << gw.out();

    EXPECT_EQ(sendDownlink(gw, "01").json(),
              workerError("radio not started: the concentrator does not start; retrying every 3 s"));
    HttpReply patched = gw.call("forwarder-config/patch", Json{{"input", {{"SX1301_conf", {{"clksrc", 0}}}}}});
    EXPECT_EQ(patched.body, R"({"output":{}})");
    EXPECT_TRUE(gw.out().find("INFO: concentrator started") != std::string::npos) << gw.out();
    const std::vector<Json> boards = callsNamed(gw, "lgw_board_setconf");
    ASSERT_FALSE(boards.empty());
    EXPECT_EQ(boards.back()["clksrc"], 0);
    EXPECT_EQ(callsNamed(gw, "lgw_start").back()["result"], 0);

    ASSERT_TRUE(gw.waitRadio()) << gw.err();
    gw.inject(Json{{"payload", "E00A"}});
    EXPECT_TRUE(gw.waitFor(" recv E00A"));
    EXPECT_EQ(sendDownlink(gw, "02").body, R"({"output":{}})");
    EXPECT_EQ(gw.txLines(1).size(), 1u);
    expectRadioHealthy(gw);
}

// A transmitter that never frees holds each send for its time on air plus a second (about 10 s at
// SF12 with the longest frame). Behind the one on the air at most 16 wait; the next downlink is
// refused with the reason and keeps no downlink counter, and the join answers that find the queue
// full are dropped with a line each. Uplinks are handed on all the while.
TEST(LoraProcess, TransmitQueueIsBoundedAndReceptionGoesOn) {
    Gateway gw(quietConf(), {{"LORAGW_SIM_TX_BUSY_MS", "3600000"}});
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    auto longest = [](int n) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", n);
        return std::string(hex) + std::string(2 * 242, 'A');
    };
    EXPECT_EQ(sendDownlink(gw, longest(0), {{"sf", 12}}).body, R"({"output":{}})");
    ASSERT_EQ(gw.txLines(1).size(), 1u) << gw.out();
    for (int n = 1; n <= 16; ++n) EXPECT_EQ(sendDownlink(gw, longest(n), {{"sf", 12}}).body, R"({"output":{}})") << n;
    EXPECT_EQ(sendDownlink(gw, longest(17), {{"sf", 12}}).json(), workerError("transmit queue full: 16 sends waiting"));
    EXPECT_TRUE(gw.waitFor(" refused: transmit queue full: 16 sends waiting\n")) << gw.out();
    const Json sessions = gw.call("lora-session/list").json()["output"]["items"];
    EXPECT_EQ(sessions[0]["fCntDn"], 17) << sessions;

    gw.inject(Json{{"payload", "E0AB"}});
    ASSERT_TRUE(gw.waitFor(" recv E0AB"));
    EXPECT_EQ(gw.out().find("Tx not done"), std::string::npos) << "the first send still holds the transmitter";

    gw.inject(Json{{"payload", joinRequestHex(0x0404)}});
    ASSERT_TRUE(gw.waitFor(" accept OTAA"));
    EXPECT_TRUE(gw.waitForCount(" refused: transmit queue full: 16 sends waiting\n", 3, 20s)) << gw.out();
    EXPECT_EQ(gw.txLines(1, 0ms).size(), 1u);
    expectRadioHealthy(gw);
    // The refused downlink request was answered, the dropped answers are no failure of the worker:
    // nothing is reported as unhandled.
    EXPECT_EQ(countOf(gw.err(), "unhandled"), 0u) << gw.err();
}

// "lora/send" says what became of the downlink: a device without a session and a radio that does
// not run are errors with the reason; a send that the concentrator refuses once it was queued is a
// log line, the request having succeeded.
TEST(LoraProcess, DownlinkRequestTellsWhatBecameOfIt) {
    Json noRadio = quietConf();
    noRadio.erase("SX1301_conf");
    struct Case {
        std::string name;
        Json conf;
        Gateway::Env env;
        std::string devAddr;
        Json reply;
        std::string line;
    } cases[] = {
        {"no session", quietConf(), {}, "01020304", workerError("no session for DevAddr 01020304"),
         "downlink not sent: no session for DevAddr 01020304\n"},
        {"radio not started", noRadio, {}, "26011F2E", workerError("radio not started: field SX1301_conf is requried"),
         " refused: radio not started: field SX1301_conf is requried\n"},
        {"refused by the concentrator", quietConf(), {{"LORAGW_SIM_SEND_RESULTS", "-1"}}, "26011F2E",
         Json{{"output", Json::object()}}, "ERROR: Tx for DevAddr 26011F2E failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gateway gw(c.conf, c.env);
        ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
        if (c.conf.contains("SX1301_conf")) {
            ASSERT_TRUE(gw.waitRadio()) << gw.err();
        }
        ASSERT_FALSE(gw.login().empty());
        HttpReply r = gw.call("lora/send", Json{{"input", {{"devAddr", c.devAddr}, {"payload", "C0FFEE"}}}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json(), c.reply) << r.body;
        ASSERT_TRUE(gw.waitFor(c.line)) << gw.out();
        EXPECT_EQ(countOf(gw.out(), c.line), 1u) << gw.out();
        EXPECT_TRUE(gw.txLines(0, 0ms).empty());
        expectRadioHealthy(gw);
    }
}

// Join answers go to the concentrator only on a count of its present counter. Here the request is
// stamped 3 s behind the counter, as if it had waited that long in the concentrator before it was
// read: its answers (5 s and 6 s after it) are due before the worker hands them over. Each is
// dropped with a line; neither is handed to the chip, which would hold it until its counter came
// round (about 71 minutes).
TEST(LoraProcess, JoinAnswersAlreadyDueAreDropped) {
    UdpCapture udp;
    Gateway gw(udpConf(udp.firstPort()));
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    const auto injected = Clock::now();
    gw.inject(Json{{"payload", "E001"}});
    ASSERT_TRUE(udp.waitFor(1));
    // The counter now is at most that frame's count plus the time since it was injected.
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - injected);
    const uint32_t late = tmstOf(udp, 0) + static_cast<uint32_t>(since.count()) - 3'000'000;
    gw.inject(Json{{"payload", joinRequestHex(0x0101)}, {"count_us", late}});
    ASSERT_TRUE(gw.waitFor(" accept OTAA"));

    for (uint32_t delay : {5'000'000u, 6'000'000u}) {
        EXPECT_TRUE(gw.waitFor("ERROR: Tx for DevEUI 0004A30B001C0530 too late (count_us " +
                                   std::to_string(late + delay) + "), dropped\n",
                               20s))
            << gw.out();
    }
    EXPECT_TRUE(gw.txLines(0, 0ms).empty());
    gw.expectHealthy();
}

// A configuration patch right after a join request restarts the concentrator before the answers
// are due. On the new counter the old counts would be a few seconds ahead (a frame received since
// the restart tells the radio thread where that counter is): both answers are dropped, each with
// a line. A request received after the restart is answered in both windows.
TEST(LoraProcess, JoinAnswersToARequestBeforeARestartAreDropped) {
    UdpCapture udp;
    Gateway gw(udpConf(udp.firstPort()));
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    gw.inject(Json{{"payload", joinRequestHex(0x0202)}});
    ASSERT_TRUE(udp.waitFor(1));
    const uint32_t before = tmstOf(udp, 0);
    const HttpReply patched = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"http_method", "PUT"}}}}}});
    EXPECT_EQ(patched.body, R"({"output":{}})");
    gw.inject(Json{{"payload", "E002"}});
    ASSERT_TRUE(udp.waitFor(2));

    for (uint32_t delay : {5'000'000u, 6'000'000u}) {
        EXPECT_TRUE(gw.waitFor("ERROR: Tx for DevEUI 0004A30B001C0530 answers a frame received before the "
                               "concentrator restarted (count_us " +
                                   std::to_string(before + delay) + "), dropped\n",
                               20s))
            << gw.out();
    }
    EXPECT_TRUE(gw.txLines(0, 0ms).empty());

    gw.inject(Json{{"payload", joinRequestHex(0x0303)}});
    ASSERT_TRUE(udp.waitFor(3));
    const uint32_t after = tmstOf(udp, 2);
    const std::vector<Json> tx = gw.txLines(2, 20s);
    ASSERT_EQ(tx.size(), 2u) << gw.out();
    EXPECT_EQ(tx[0]["count_us"], after + 5'000'000u);
    EXPECT_EQ(tx[1]["count_us"], after + 6'000'000u);
    EXPECT_EQ(countOf(gw.out(), "ERROR: "), 2u) << gw.out();
    gw.expectHealthy();
}

// The radio thread remembers the join requests of the last 8 s, at most 1,024, to tell the run of
// the concentrator their answers belong to. A flood of join requests beyond that is reported in one
// line, and the answers to the requests it pushed out are dropped rather than placed on a guess: as
// answering no request, or, when their time has passed, as too late: a late answer says so, whether
// or not its request is still remembered. The second request here is stamped 3 s behind the
// counter, as if it had waited in the concentrator.
TEST(LoraProcess, JoinRequestsBeyondTheRememberedOnesAreNotAnswered) {
    UdpCapture udp;
    Gateway gw(udpConf(udp.firstPort()), {}, {.outputToFile = true});
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    const auto injected = Clock::now();
    gw.inject(Json{{"payload", joinRequestHex(0x0505)}});
    ASSERT_TRUE(udp.waitFor(1));
    const uint32_t inTime = tmstOf(udp, 0);
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - injected);
    const uint32_t late = inTime + static_cast<uint32_t>(since.count()) - 3'000'000;
    gw.inject(Json{{"payload", joinRequestHex(0x0506)}, {"count_us", late}});
    ASSERT_TRUE(udp.waitFor(2));
    // Join requests of unknown devices, each its own.
    for (int n = 0; n < 1024; ++n) {
        char devEui[24];
        std::snprintf(devEui, sizeof devEui, "%016X", 0xE0000000u + n);
        gw.inject(Json{{"payload", "00" + std::string(16, '0') + devEui + "0000" + "00000000"}});
    }
    ASSERT_TRUE(gw.waitFor("more than 1024 join requests in 8 s: the oldest are forgotten and not answered\n", 20s))
        << gw.err();
    for (uint32_t delay : {5'000'000u, 6'000'000u}) {
        // Forgotten, so not answered; on a machine so loaded that the worker hands the answer on
        // after its time, it is too late first.
        const std::string device = "ERROR: Tx for DevEUI 0004A30B001C0530 ";
        const std::string count = "(count_us " + std::to_string(inTime + delay) + "), dropped\n";
        EXPECT_TRUE(eventually([&] {
            const std::string out = gw.out();
            return out.find(device + "answers no join request received in the last 8 s " + count) != std::string::npos ||
                   out.find(device + "too late " + count) != std::string::npos;
        }, 20s, 50ms)) << gw.out();
        EXPECT_TRUE(gw.waitFor("ERROR: Tx for DevEUI 0004A30B001C0530 too late (count_us " +
                                   std::to_string(late + delay) + "), dropped\n",
                               20s));
    }
    EXPECT_EQ(countOf(gw.out(), "more than 1024 join requests"), 1u);
    EXPECT_TRUE(gw.txLines(0, 0ms).empty());
    gw.expectHealthy();
}

namespace {

// The stand-in's calls of these names, in order.
std::vector<std::string> callSequence(const Gateway& gw, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const Json& line : simtest::readJsonLines(gw.callLog)) {
        const std::string call = line["call"].get<std::string>();
        if (std::find(names.begin(), names.end(), call) != names.end()) out.push_back(call);
    }
    return out;
}

}  // namespace

// A receive path that fails until the concentrator restarts (the stand-in's failing runs), with the
// limit lowered to half a second: once the calls have failed that long, one line says so and the
// concentrator is stopped and started again. One that recovers then receives; one that keeps failing
// is restarted again after the next half second of failures, one line each time, never one per call.
TEST(LoraProcess, ReceiveThatKeepsFailingRestartsTheConcentrator) {
    struct Case {
        std::string name;
        std::string failingRuns;
        std::size_t restarts;  // awaited
    } cases[] = {
        {"mended by the restart", "1", 1},
        {"failing on", "1000", 2},
    };
    const std::regex streak(R"((^|\n)ERROR: failed to fetch packets: \d+ calls in (\d+) ms failed, restarting the concentrator\n)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpCapture udp;
        Gateway gw(udpConf(udp.firstPort()),
                   {{"LORAGW_SIM_RECEIVE_FAILING_RUNS", c.failingRuns}, {"TAVRIN_RECEIVE_FAILURE_LIMIT_MS", "500"}});
        ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
        ASSERT_TRUE(gw.waitForCount("INFO: concentrator started", c.restarts + 1, 30s)) << gw.out();
        const std::string out = gw.out();
        EXPECT_EQ(countOf(out, "failed to fetch packets"), c.restarts) << out;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), streak); it != std::sregex_iterator(); ++it)
            EXPECT_GE(std::stoi((*it)[2]), 500) << (*it)[0];
        std::vector<std::string> expected{"lgw_start"};
        for (std::size_t i = 0; i < c.restarts; ++i) expected.insert(expected.end(), {"lgw_stop", "lgw_start"});
        const std::vector<std::string> calls = callSequence(gw, {"lgw_start", "lgw_stop"});
        ASSERT_GE(calls.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<long>(expected.size())), expected);
        if (c.failingRuns == "1") {
            gw.inject(Json{{"payload", "E00B"}});
            EXPECT_TRUE(udp.waitFor(1)) << gw.out();
            gw.pause(300ms);
            EXPECT_EQ(countOf(gw.out(), "failed to fetch packets"), 1u);
        }
        gw.expectHealthy();
    }
}

// A configuration patch restarts the concentrator. Like the chip, the stand-in receives nothing
// while it is stopped: frames sent then never reach the worker, and none is handed on after the
// start with the old run's count (which would place the new run's counter seconds early and have
// its join answers dropped as too late). Frames after the start come with the new run's counts.
TEST(LoraProcess, NothingIsReceivedWhileTheConcentratorIsStopped) {
    UdpCapture udp;
    Gateway gw(udpConf(udp.firstPort()));
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    gw.pause(500ms);  // the run's counter well past the next run's first counts
    gw.inject(Json{{"payload", "E001"}});
    ASSERT_TRUE(udp.waitFor(1));
    std::thread patch([&] {
        const HttpReply patched =
            gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"http_method", "PUT"}}}}}});
        EXPECT_EQ(patched.body, R"({"output":{}})");
    });
    const bool stopped = gw.waitFor("INFO: concentrator stopped");
    for (int n = 0; n < 5; ++n) gw.inject(Json{{"payload", "E0F" + std::to_string(n)}});
    patch.join();
    ASSERT_TRUE(stopped) << gw.out();
    ASSERT_TRUE(gw.process->waitForError("5 datagrams dropped while the concentrator was stopped")) << gw.err();

    gw.inject(Json{{"payload", "E002"}});
    ASSERT_TRUE(udp.waitFor(2));
    EXPECT_LT(tmstOf(udp, 1), tmstOf(udp, 0)) << "a count of the new run";
    gw.pause(200ms);
    EXPECT_EQ(udp.count(), 2u);
    EXPECT_EQ(gw.out().find(" recv E0F"), std::string::npos) << gw.out();
    gw.expectHealthy();
}

// One frame stamped with a wrong count, 21 s ahead of the counter, places the counter too early for
// a while (here 1 s, in place of a minute): join answers would look already due. Past that while,
// a join request is answered in both windows.
TEST(LoraProcess, FrameWithAWrongCountHoldsJoinAnswersUpForAWhileAtMost) {
    UdpCapture udp;
    Gateway gw(udpConf(udp.firstPort()), {{"TAVRIN_COUNTER_MEMORY_MS", "1000"}});
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    gw.inject(Json{{"payload", "E001"}});
    ASSERT_TRUE(udp.waitFor(1));
    const auto wrongSent = Clock::now();
    gw.inject(Json{{"payload", "E002"}, {"count_us", tmstOf(udp, 0) + 21'000'000u}});
    ASSERT_TRUE(udp.waitFor(2));
    std::this_thread::sleep_until(wrongSent + 1500ms);  // the while has passed

    gw.inject(Json{{"payload", joinRequestHex(0x0707)}});
    ASSERT_TRUE(udp.waitFor(3));
    const uint32_t request = tmstOf(udp, 2);
    const std::vector<Json> tx = gw.txLines(2, 20s);
    ASSERT_EQ(tx.size(), 2u) << gw.out();
    EXPECT_EQ(tx[0]["count_us"], request + 5'000'000u);
    EXPECT_EQ(tx[1]["count_us"], request + 6'000'000u);
    EXPECT_EQ(countOf(gw.out(), "ERROR: "), 0u) << gw.out();
    gw.expectHealthy();
}

namespace {

// Voluntary context switches of thread `tid` of process `pid` so far: how often it went to sleep.
long wakeUps(int pid, long tid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    const std::string field = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    return -1;
}

}  // namespace

// With no frame for a second, the radio thread asks the concentrator every 10 ms, not every 3 ms:
// at most about 100 wake-ups a second (a loaded machine only makes fewer). A frame then is still
// taken, and the next empty calls come every 3 ms again.
TEST(LoraProcess, IdleRadioThreadWakesAtMostEveryTenMilliseconds) {
    UdpCapture udp;
    Gateway gw(udpConf(udp.firstPort()));
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    std::smatch m;
    const std::string out = gw.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("LoRa thread started threadId=([0-9]+)")));
    const long tid = std::stol(m[1]);
    gw.pause(1500ms);  // quiet for more than a second
    const long before = wakeUps(gw.process->pid(), tid);
    const auto from = Clock::now();
    gw.pause(2000ms);
    const long after = wakeUps(gw.process->pid(), tid);
    const auto seconds = std::chrono::duration<double>(Clock::now() - from).count();
    ASSERT_GE(before, 0);
    EXPECT_LE(static_cast<double>(after - before), 125 * seconds) << after - before << " in " << seconds << " s";
    gw.inject(Json{{"payload", "E00C"}});
    EXPECT_TRUE(udp.waitFor(1));
    gw.expectHealthy();
}
