// The real gateway's duplicate filter under a flood of distinct good frames: it fills, says so once,
// forgets the older payloads early instead of growing with the rate, and goes on catching
// duplicates that come close together. The filter's bound is lowered through its environment
// variable: the worker here takes a few thousand frames a second, and two generations of the
// default bound would take a minute and more. Its window runs on the steady clock: steps of the
// gateway's wall clock (moved by the preloaded shim) change nothing it decides.
#include "support/gateway.h"
#include "support/sim_knobs.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "support/text.h"
#include "support/wait.h"
#include "support/wall_clock_shift.h"
#include "utils/json.h"
#include "worker/worker_context.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>

using namespace tavrin::utils;
using namespace tavrin::worker;
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kGeneration = 2000;

std::string floodDatagram(uint32_t n) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", n);
    return std::string(R"({"payload":"40)") + hex + "\"}";
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

}  // namespace

TEST(DuplicateFilterProcess, AFloodFillsTheFilterWhichForgetsEarlyAndKeepsCatchingDuplicates) {
    TempDir dir;
    UdpCapture server;
    Json conf = parseJson(readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json"));
    conf["gateway_conf"]["port"] = freeLoopbackPort();
    conf["gateway_conf"]["http_url"] = "";
    conf["gateway_conf"]["server_address"] = "127.0.0.1";
    conf["gateway_conf"]["serv_port_down"] = server.firstPort();
    conf["gateway_conf"]["serv_port_up"] = server.firstPort();
    writeFile(dir.path + "/global_conf.json", conf.dump(2));
    // Standard output (a line or two a frame) goes to a file, read only when the flood is over.
    const std::string outFile = dir.path + "/stdout.txt";
    const std::string command = "exec '" + tavrinBinary() + "' start -c '" + dir.path + "/global_conf.json' >'" + outFile + "'";
    RunningProcess gateway("/bin/sh", ProcessOptions{.args = {"-c", command},
                                                     .env = {{"LORAGW_SIM_RX_PORT", "0"},
                                                             {kDedupGenerationVariable, std::to_string(kGeneration)}},
                                                     .workDir = dir.path});
    auto output = [&] { return readFile(outFile); };
    ASSERT_TRUE(gateway.waitForError("loragw-sim: listening on 127.0.0.1:", 20s)) << gateway.err();
    std::smatch m;
    std::string err = gateway.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")));
    const int simPort = std::stoi(m[1]);

    // A marker payload, twice: the second is a duplicate. Injected until the worker is up.
    const std::string marker = R"({"payload":"E0DEADBEEF"})";
    const std::string markerLine = " recv E0DEADBEEF";
    for (int probe = 0; server.count() == 0 && probe < 100; ++probe) {
        simtest::injectDatagram(simPort, marker);
        server.waitFor(1, 200ms);
    }
    ASSERT_GT(server.count(), 0u) << gateway.err();
    std::size_t expected = server.count() + 1;
    simtest::injectDatagram(simPort, marker);
    ASSERT_TRUE(server.waitFor(expected, 20s));
    // Taken as new (a proprietary frame), then as a duplicate (each line is written before the
    // frame is forwarded).
    const std::string markerNew = markerLine + " Proprietary\n", markerDuplicate = markerLine + " duplicated\n";
    std::string text = output();
    ASSERT_GE(occurrences(text, markerNew), 1u) << text;
    ASSERT_GE(occurrences(text, markerDuplicate), 1u) << text;

    // Distinct frames until the worker has taken five generations' worth (every frame it takes is
    // forwarded; the few it has no room for are dropped before it and do not count).
    const std::size_t target = server.count() + 5 * kGeneration;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(simPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = Clock::now();
    const std::size_t forwardedBefore = server.count();
    std::size_t sent = 0, taken = 0, lost = 0;
    auto lastTaken = Clock::now();
    while (server.count() < target && Clock::now() - start < 60s && gateway.running()) {
        // As fast as the worker takes them: a few thousand ahead of it, so that hardly any are
        // dropped and the time goes to the worker. Once it has taken nothing for a while, what it
        // has not taken was dropped.
        if (server.count() - forwardedBefore != taken) {
            taken = server.count() - forwardedBefore;
            lastTaken = Clock::now();
        } else if (Clock::now() - lastTaken > 200ms) {
            lost = sent - taken;
        }
        if (sent > taken + lost + 3000) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        for (int i = 0; i < 250; ++i, ++sent) {
            std::string datagram = floodDatagram(static_cast<uint32_t>(sent));
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }
    ::close(fd);
    ASSERT_GE(server.count(), target) << "the worker took " << server.count() << " frames of " << sent;
    // The flood is over once a frame sent behind it has been handled (frames are handled in the
    // order they come; one the worker has no room for is dropped, so it is sent again).
    const std::string fence = R"({"payload":"E0FEEDF00D"})";
    bool fenced = false;
    for (int probe = 0; !fenced && probe < 100 && gateway.running(); ++probe) {
        simtest::injectDatagram(simPort, fence);
        fenced = eventually([&] { return output().find(" recv E0FEEDF00D ") != std::string::npos; }, 500ms, 20ms);
    }
    ASSERT_TRUE(fenced) << gateway.err();

    // One line for the whole flood.
    text = output();
    const std::size_t newBefore = occurrences(text, markerNew), duplicatesBefore = occurrences(text, markerDuplicate);
    static const std::regex full("duplicate filter full: 2000 payloads in [0-9]+\\.[0-9] s; older ones are "
                                 "forgotten before 180 s while frames come this fast\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), full), std::sregex_iterator()), 1)
        << text.substr(0, 2000);

    // Well inside 180 s, the marker was forgotten with the generations the flood pushed out...
    auto markerLines = [&] { return occurrences(output(), markerLine + " "); };
    auto markersForwarded = [&] {
        std::size_t n = 0;
        for (const Datagram& d : server.datagrams()) n += d.bytes.find(R"("data":"4N6tvu8=")") != std::string::npos;
        return n;
    };
    const std::size_t markersBefore = markerLines(), forwardedMarkers = markersForwarded();
    simtest::injectDatagram(simPort, marker);
    ASSERT_TRUE(eventually([&] { return markerLines() >= markersBefore + 1; }, 20s, 20ms));
    // ... and a duplicate right behind a payload is still caught.
    simtest::injectDatagram(simPort, marker);
    ASSERT_TRUE(eventually([&] { return markerLines() >= markersBefore + 2; }, 20s, 20ms));
    EXPECT_TRUE(eventually([&] { return markersForwarded() >= forwardedMarkers + 2; }, 20s, 20ms));
    text = output();
    EXPECT_EQ(occurrences(text, markerNew), newBefore + 1);
    EXPECT_EQ(occurrences(text, markerDuplicate), duplicatesBefore + 1);
    EXPECT_LT(Clock::now() - start, 170s);  // all of it well within one expiry period
    EXPECT_TRUE(gateway.running());
    EXPECT_EQ(gateway.err().find("ERROR"), std::string::npos) << gateway.err();
}

TEST(DuplicateFilterProcess, ABoundAboveTheDefaultIsIgnored) {
    TempDir dir;
    Json conf = parseJson(readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json"));
    conf["gateway_conf"]["port"] = freeLoopbackPort();
    conf["gateway_conf"]["server_address"] = "";
    writeFile(dir.path + "/global_conf.json", conf.dump(2));
    RunningProcess gateway(tavrinBinary(), ProcessOptions{.args = {"start", "-c", dir.path + "/global_conf.json"},
                                                          .env = {{kDedupGenerationVariable, "65537"}},
                                                          .workDir = dir.path});
    EXPECT_TRUE(gateway.waitForOutput("duplicate filter: ignoring TAVRIN_DEDUP_GENERATION=65537 (not a whole "
                                      "number from 1 to 65536)\n",
                                      20s))
        << gateway.out();
}

namespace {

// A gateway whose wall clock the test moves, forwarding to `server` (so that it is ready once the
// worker has its destination).
struct ShiftedGateway {
    WallClockShift wall;
    UdpCapture server;
    Gateway gw;
    std::size_t probes = 0;

    explicit ShiftedGateway(Gateway::Env env = {}) : gw(udpConf(server.firstPort()), withShift(std::move(env))) {}
    Gateway::Env withShift(Gateway::Env env) const {
        for (auto& [name, value] : wall.env()) env[name] = value;
        return env;
    }

    // Moves the gateway's wall clock to `offset` from the real one, and checks on the line of a new
    // frame that it moved.
    ::testing::AssertionResult step(std::chrono::seconds offset) {
        wall.set(offset);
        char hex[16];
        std::snprintf(hex, sizeof hex, "E0AB%04zX", ++probes);
        gw.inject(Json{{"payload", hex}});
        const std::string line = std::string(" recv ") + hex + " ";
        if (!gw.waitFor(line)) return ::testing::AssertionFailure() << "no line for " << hex << ": " << gw.out();
        const std::optional<std::chrono::seconds> ahead = loggedAhead(gw.out(), line);
        if (!ahead || *ahead < offset - 60s || *ahead > offset + 60s)
            return ::testing::AssertionFailure() << "the gateway's clock did not move by " << offset.count() << " s: "
                                                 << gw.out();
        return ::testing::AssertionSuccess();
    }
    // How often the payload was logged as new (a proprietary frame) and as a duplicate.
    std::size_t taken(const std::string& payload) { return countOf(gw.out(), " recv " + payload + " Proprietary\n"); }
    std::size_t duplicates(const std::string& payload) { return countOf(gw.out(), " recv " + payload + " duplicated\n"); }
};

}  // namespace

// Steps of the wall clock an hour forward, then two hours back (corrections by NTP or by hand)
// within the window: a payload that comes again is still a duplicate each time.
TEST(DuplicateFilterProcess, WallClockStepsEitherWayKeepADuplicateADuplicate) {
    ShiftedGateway g;
    ASSERT_TRUE(g.gw.ready()) << g.gw.out() << g.gw.err();
    const std::string payload = "E0C10C4A";
    g.gw.inject(Json{{"payload", payload}});
    ASSERT_TRUE(g.gw.waitForCount(" recv " + payload + " ", 1, 20s)) << g.gw.out();
    std::size_t expected = 0;
    for (std::chrono::seconds offset : {3600s, -3600s}) {
        SCOPED_TRACE(offset.count());
        ASSERT_TRUE(g.step(offset));
        g.gw.inject(Json{{"payload", payload}});
        ASSERT_TRUE(g.gw.waitForCount(" recv " + payload + " ", ++expected + 1, 20s)) << g.gw.out();
        EXPECT_EQ(g.duplicates(payload), expected) << g.gw.out();
    }
    EXPECT_EQ(g.taken(payload), 1u) << g.gw.out();
    g.gw.expectHealthy();
}

// A step back of the wall clock does not make the filter hold a payload past its window. The window
// is lowered to 1 to 2 s for the test: 2 s after a payload came it is new again, although the wall
// clock went an hour back meanwhile.
TEST(DuplicateFilterProcess, AWallClockStepBackKeepsNoPayloadPastItsWindow) {
    ShiftedGateway g(Gateway::Env{{kDedupExpireVariable, "1000"}});
    ASSERT_TRUE(g.gw.ready()) << g.gw.out() << g.gw.err();
    const std::string payload = "E0B0C4C0";
    g.gw.inject(Json{{"payload", payload}});
    ASSERT_TRUE(g.gw.waitForCount(" recv " + payload + " ", 1, 20s)) << g.gw.out();
    const auto seen = Clock::now();  // it came no later than this
    ASSERT_TRUE(g.step(-3600s));
    // Two periods on the steady clock since the payload came, however long the worker took.
    std::this_thread::sleep_until(seen + 2500ms);
    g.gw.inject(Json{{"payload", payload}});
    ASSERT_TRUE(g.gw.waitForCount(" recv " + payload + " ", 2, 20s)) << g.gw.out();
    EXPECT_EQ(g.taken(payload), 2u) << g.gw.out();
    EXPECT_EQ(g.duplicates(payload), 0u) << g.gw.out();
    g.gw.expectHealthy();
}
