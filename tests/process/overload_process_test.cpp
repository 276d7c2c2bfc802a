// The real gateway flooded through the stand-in concentrator faster than its worker can forward:
// the frames it cannot take are dropped at the LoRa thread's hand-off and reported once a second,
// its memory stays bounded, and it forwards normally once the flood is over. A flood of the console
// meanwhile costs the feed, never the forwarding.
#include "quillutils/buffer.h"
#include "support/gateway.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <set>
#include <string>
#include <thread>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string frameDatagram(uint32_t n) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", n);
    return std::string(R"({"payload":"40)") + hex + "\"}";
}
Json frame(uint32_t n) { return parseJson(frameDatagram(n)); }

// Waits (up to a minute) until no datagram has come to `server` for 2 s.
void waitQuiet(UdpCapture& server) {
    std::size_t seen = 0;
    auto quietSince = Clock::now();
    eventually(
        [&] {
            if (server.count() != seen) {
                seen = server.count();
                quietSince = Clock::now();
            }
            return Clock::now() - quietSince >= 2s;
        },
        60s, 100ms);
}

// One datagram's "data" member: the frame's payload in base64.
std::string dataOf(const Datagram& d) {
    const Json rxpk = parseJson(d.bytes.substr(12))["rxpk"];
    return rxpk.size() == 1 ? rxpk[0].value("data", "") : "";
}

// The same for a frame for the stand-in.
std::string base64Of(const std::string& frameDatagram) {
    return quillutils::base64(quillutils::newBufferHex(parseJson(frameDatagram)["payload"].get<std::string>()));
}

}  // namespace

TEST(OverloadProcess, FloodIsDroppedAtOnePlaceWithBoundedMemoryAndForwardingGoesOn) {
    UdpCapture server;
    // Standard output (two lines a frame) goes to a file, so that nothing waits for the test to
    // read it. AddressSanitizer keeps freed blocks in a quarantine of up to 256 MB; a small one
    // lets the resident size show what the gateway itself holds.
    Gateway gw(udpConf(server.firstPort()), {{"ASAN_OPTIONS", asanOptionsWith("quarantine_size_mb=8")}},
               {.outputToFile = true});
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    const int simPort = gw.simPort;

    // A first datagram: the worker forwards.
    for (uint32_t probe = 0; server.count() == 0 && probe < 100; ++probe) {
        gw.inject(frame(0xF0000000u + probe));
        server.waitFor(1, 200ms);
    }
    ASSERT_GT(server.count(), 0u) << gw.out();
    // The probes handled before the memory is measured: frames are handled in the order they come,
    // so once a frame sent behind them is forwarded, so is every probe.
    auto fenceForwarded = [&] {
        for (const Datagram& d : server.datagrams())
            if (d.bytes.find(R"("data":"QPAAAP8=")") != std::string::npos) return true;  // 40F00000FF
        return false;
    };
    for (int n = 0; n < 20 && !fenceForwarded(); ++n) {
        gw.inject(frame(0xF00000FFu));
        eventually(fenceForwarded, 500ms);
    }
    ASSERT_TRUE(fenceForwarded()) << gw.out();
    const long rssBefore = gw.statusKiB("VmRSS:");

    // About 4 s at about 25,000 frames a second, far more than the worker forwards here.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(simPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint32_t flood = 100000;
    auto start = Clock::now();
    for (uint32_t n = 0; n < flood; ++n) {
        std::string datagram = frameDatagram(n);
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (n % 250 == 249) {
            // The stand-in writes a line for each frame its full receive queue turns away, under
            // its lock: its standard error is read as it goes, so that it never stops on a full pipe
            // and holds the gateway's receive calls up.
            gw.err();
            std::this_thread::sleep_until(start + std::chrono::milliseconds((n + 1) / 25));
        }
    }
    ::close(fd);

    ASSERT_TRUE(gw.waitFor(" frames dropped: worker busy\n", 20s)) << gw.err();
    // Once the flood is over, the last second's drops are reported and the datagrams stop.
    waitQuiet(server);
    const long peakKiB = gw.statusKiB("VmHWM:");
    int lines = 0;
    const long dropped = droppedIn(gw.out(), &lines);
    const std::size_t forwarded = server.count();
    EXPECT_GT(dropped, 0);
    EXPECT_LE(static_cast<std::size_t>(dropped) + forwarded, flood + 100u);  // nothing counted twice
    // One line a second of overload, not one a frame.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LE(lines, seconds + 1) << gw.out().substr(0, 2000);
    // What the worker holds is bounded by its frames in flight, not by the length of the flood
    // (under AddressSanitizer about 35 MB here; a worker that queues the whole flood takes 80 MB
    // and more).
    EXPECT_LT(peakKiB - rssBefore, 48 * 1024) << "RSS before " << rssBefore << " KiB, peak " << peakKiB << " KiB";

    // After the flood, frames are forwarded as before.
    const std::size_t before = server.count();
    gw.inject(Json{{"payload", "40C0FFEE"}});
    ASSERT_TRUE(server.waitFor(before + 1, 20s)) << gw.err();
    EXPECT_NE(server.datagrams().back().bytes.find("\"data\":\"QMD/7g==\""), std::string::npos)
        << server.datagrams().back().bytes;
    EXPECT_TRUE(gw.process->running());
    EXPECT_EQ(gw.err().find("unhandled"), std::string::npos) << gw.err();
    EXPECT_EQ(gw.err().find("ERROR"), std::string::npos) << gw.err();
}

// An unauthenticated flood of the console (wrk: 100 connections of wrong-password logins) while
// frames arrive at 1,000 a second: the web thread falls behind with the feed, and drops feed items
// for it; no frame is lost for UDP on its account. Every frame that reached the gateway is either
// forwarded or counted in a "frames dropped: worker busy" line: the worker itself may fall behind on
// a loaded machine, and that is the only place where a frame may go.
TEST(OverloadProcess, ConsoleFloodCostsFeedItemsNeverForwarding) {
    const std::string wrk = findOnPath("wrk");
    if (wrk.empty()) FAIL() << "wrk missing: run scripts/install-deps.sh";
    UdpCapture server;
    Gateway gw(udpConf(server.firstPort()), {}, {.outputToFile = true});
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    for (uint32_t probe = 0; server.count() == 0 && probe < 100; ++probe) {
        gw.inject(Json{{"payload", "E0" + std::to_string(1000 + probe)}});
        server.waitFor(1, 200ms);
    }
    ASSERT_GT(server.count(), 0u) << gw.out();

    TempDir scratch;
    const std::string script = scratch.path + "/login.lua";
    writeFile(script, "wrk.method = \"POST\"\n"
                      "wrk.body = '{\"username\":\"admin\",\"password\":\"wrong\"}'\n"
                      "wrk.headers[\"Content-Type\"] = \"application/json\"\n");
    RunningProcess flood(wrk, ProcessOptions{.args = {"-t2", "-c100", "-d30s", "-s", script,
                                                      "http://127.0.0.1:" + std::to_string(gw.port) + "/rpc/login/password"}});
    gw.pause(1s);  // the flood under way
    ASSERT_TRUE(flood.running()) << flood.out() << flood.err();

    // 10 s at 1,000 frames a second, each with its own payload: long enough for the web thread to
    // fall behind with the feed by its whole limit while the flood goes on, even when a loaded
    // machine slows the worker down too.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(gw.simPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint32_t frames = 10000;
    std::set<std::string> expected;
    std::size_t sent = 0;
    const long simDropsBefore = socketDrops(gw.simPort), serverDropsBefore = socketDrops(server.firstPort());
    auto start = Clock::now();
    for (uint32_t n = 0; n < frames; ++n) {
        const std::string datagram = frameDatagram(n);
        if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
            ++sent;
            expected.insert(base64Of(datagram));
        }
        if (n % 10 == 9) std::this_thread::sleep_until(start + std::chrono::milliseconds(n + 1));
    }
    ::close(fd);
    EXPECT_TRUE(flood.running()) << "the flood ended before the frames: " << flood.out() << flood.err();

    // Settled once the datagrams stop: every drop line is written by then (a second after the
    // first drop it counts).
    waitQuiet(server);
    flood.stop();
    std::size_t forwarded = 0;
    for (const Datagram& d : server.datagrams()) forwarded += expected.count(dataOf(d));
    int lines = 0, feedLines = 0;
    const std::string out = gw.out();
    const long workerDrops = droppedIn(out, &lines);
    const long feedDrops = droppedIn(out, &feedLines, "feed items", "web");
    // Frames the stand-in concentrator itself could not keep (its receive queue full) never
    // reached the gateway either.
    const long simDrops = socketDrops(gw.simPort) - simDropsBefore +
                          static_cast<long>(countOf(gw.err(), "dropped datagram: receive queue full"));
    const long serverDrops = socketDrops(server.firstPort()) - serverDropsBefore;
    std::cout << "frames sent " << sent << ", forwarded " << forwarded << ", dropped by a busy worker " << workerDrops
              << ", lost before the gateway " << simDrops << " and before the receiver " << serverDrops
              << "; feed items dropped " << feedDrops << " in " << feedLines << " lines\n";
    EXPECT_EQ(out.find("frames dropped: web busy"), std::string::npos);
    EXPECT_EQ(static_cast<long>(forwarded) + serverDrops + workerDrops, static_cast<long>(sent) - simDrops)
        << gw.err();
    EXPECT_TRUE(gw.process->running());
    EXPECT_EQ(gw.err().find("unhandled"), std::string::npos) << gw.err();
}
