// The real gateway flooded through the stand-in concentrator faster than its worker can forward:
// the frames it cannot take are dropped at the LoRa thread's hand-off and reported once a second
// (or, when a loaded machine slows the LoRa thread down first, lost before the gateway), its memory
// stays bounded, and it forwards normally once the flood is over. A flood of the console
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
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

// Waits (up to a minute) until no datagram has come to `server` for 2 s, reading the gateway's
// output all the while: the stand-in writes a line for each frame its full receive queue turns
// away, and on a full pipe its receive thread would stop with frames still in its socket.
void waitQuiet(Gateway& gw, UdpCapture& server) {
    std::size_t seen = 0;
    auto quietSince = Clock::now();
    gw.waitUntil(
        [&] {
            if (server.count() != seen) {
                seen = server.count();
                quietSince = Clock::now();
            }
            return Clock::now() - quietSince >= 2s;
        },
        60s, 100ms);
}

// Where frames were lost on their way to the receiver: at the stand-in's socket, turned away by
// its full receive queue (one line each), dropped by the LoRa thread while the worker was busy (its
// lines), or forwarded and lost at the receiver's socket. lostSince() counts from a snapshot.
struct Lost {
    long simSocket = 0;
    long simQueue = 0;
    long workerBusy = 0;
    long receiverSocket = 0;
    long total() const { return simSocket + simQueue + workerBusy + receiverSocket; }
};
Lost lostSince(Gateway& gw, UdpCapture& server, const Lost& before) {
    Lost now;
    now.simSocket = socketDrops(gw.simPort) - before.simSocket;
    now.simQueue = static_cast<long>(countOf(gw.err(), "dropped datagram: receive queue full")) - before.simQueue;
    now.workerBusy = droppedIn(gw.out()) - before.workerBusy;
    now.receiverSocket = socketDrops(server.firstPort()) - before.receiverSocket;
    return now;
}
std::ostream& operator<<(std::ostream& os, const Lost& lost) {
    return os << "lost at the stand-in's socket " << lost.simSocket << ", in its queue " << lost.simQueue
              << ", dropped by a busy worker " << lost.workerBusy << ", lost at the receiver's socket "
              << lost.receiverSocket;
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

// For a capture's receive thread: counts into `count`, as they arrive, the datagrams that carry
// one of `payloads` (base64), at little cost to that thread.
UdpCapture::DatagramHandler countArrivals(std::shared_ptr<std::atomic<long>> count, std::set<std::string> payloads) {
    return [count, payloads = std::move(payloads)](const Datagram& d) {
        static const std::string member = R"("data":")";
        const std::size_t from = d.bytes.find(member);
        if (from == std::string::npos) return;
        const std::size_t begin = from + member.size();
        if (payloads.count(d.bytes.substr(begin, d.bytes.find('"', begin) - begin))) ++*count;
    };
}

// Whether the last datagram `server` got carries this payload (base64).
bool lastCarries(UdpCapture& server, const std::string& data) {
    const std::vector<Datagram> all = server.datagrams();
    return !all.empty() && dataOf(all.back()) == data;
}

}  // namespace

TEST(OverloadProcess, FloodIsDroppedAtOnePlaceWithBoundedMemoryAndForwardingGoesOn) {
    // About 4 s at about 25,000 frames a second, far more than the worker forwards here.
    const uint32_t flood = 100000;
    std::set<std::string> floodPayloads;
    for (uint32_t n = 0; n < flood; ++n) floodPayloads.insert(base64Of(frameDatagram(n)));
    const auto forwardedFlood = std::make_shared<std::atomic<long>>(0);
    UdpCapture server(1, countArrivals(forwardedFlood, floodPayloads));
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
    gw.inject(frame(0xF00000FFu));
    ASSERT_TRUE(gw.waitUntil([&] { return lastCarries(server, "QPAAAP8="); }, 20s)) << gw.out();  // 40F00000FF
    const long rssBefore = gw.statusKiB("VmRSS:");
    const Lost lostBefore = lostSince(gw, server, Lost{});

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(simPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long sent = 0;
    auto start = Clock::now();
    for (uint32_t n = 0; n < flood; ++n) {
        std::string datagram = frameDatagram(n);
        if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
        if (n % 250 == 249) {
            // The stand-in's standard error is read as it goes (see waitQuiet).
            gw.err();
            std::this_thread::sleep_until(start + std::chrono::milliseconds((n + 1) / 25));
        }
    }
    ::close(fd);

    // Every frame is forwarded or counted where it was lost: nothing queues up without bound and
    // nothing goes unreported. A loaded machine shifts the losses between the places, never the
    // sum. The drop lines come a second after the first drop they count.
    Lost lost;
    const auto accountedFor = [&] {
        lost = lostSince(gw, server, lostBefore);
        return *forwardedFlood + lost.total();
    };
    EXPECT_TRUE(gw.waitUntil([&] { return accountedFor() >= sent; }, 60s, 100ms))
        << accountedFor() << " of " << sent << " frames accounted for: forwarded " << *forwardedFlood << ", " << lost;
    waitQuiet(gw, server);
    const long peakKiB = gw.statusKiB("VmHWM:");
    int lines = 0;
    droppedIn(gw.out(), &lines);
    const long forwarded = *forwardedFlood;
    std::cout << "frames sent " << sent << ", forwarded " << forwarded << ", " << lost << "\n";
    EXPECT_EQ(accountedFor(), sent) << "forwarded " << forwarded << ", " << lost;  // nothing counted twice
    // The flood is more than the receive path takes. The gateway drops at the LoRa thread's
    // hand-off when the worker is at its limit; on a loaded machine the LoRa thread may fall
    // behind first, and then the concentrator's own queue overflows instead.
    EXPECT_GT(lost.workerBusy + lost.simQueue + lost.simSocket, 0) << "forwarded " << forwarded << ", " << lost;
    // One line a second of overload, not one a frame.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LE(lines, seconds + 1) << gw.out().substr(0, 2000);
    // What the worker holds is bounded by its frames in flight, not by the length of the flood
    // (under AddressSanitizer about 35 MB here; a worker that queues the whole flood takes 80 MB
    // and more).
    EXPECT_LT(peakKiB - rssBefore, 48 * 1024) << "RSS before " << rssBefore << " KiB, peak " << peakKiB << " KiB";

    // After the flood, frames are forwarded as before.
    gw.inject(Json{{"payload", "40C0FFEE"}});
    EXPECT_TRUE(gw.waitUntil([&] { return lastCarries(server, "QMD/7g=="); }, 20s, 200ms)) << gw.err();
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
    const uint32_t frames = 10000;
    std::set<std::string> payloads;
    for (uint32_t n = 0; n < frames; ++n) payloads.insert(base64Of(frameDatagram(n)));
    const auto forwardedFrames = std::make_shared<std::atomic<long>>(0);
    UdpCapture server(1, countArrivals(forwardedFrames, std::move(payloads)));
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
    long sent = 0;
    const Lost lostBefore = lostSince(gw, server, Lost{});
    auto start = Clock::now();
    for (uint32_t n = 0; n < frames; ++n) {
        const std::string datagram = frameDatagram(n);
        if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
        if (n % 10 == 9) {
            gw.err();  // see waitQuiet
            std::this_thread::sleep_until(start + std::chrono::milliseconds(n + 1));
        }
    }
    ::close(fd);
    EXPECT_TRUE(flood.running()) << "the flood ended before the frames: " << flood.out() << flood.err();

    Lost lost;
    const auto accountedFor = [&] {
        lost = lostSince(gw, server, lostBefore);
        return *forwardedFrames + lost.total();
    };
    EXPECT_TRUE(gw.waitUntil([&] { return accountedFor() >= sent; }, 60s, 100ms))
        << accountedFor() << " of " << sent << " frames accounted for: forwarded " << *forwardedFrames << ", "
        << lost;
    waitQuiet(gw, server);
    flood.stop();
    const long forwarded = *forwardedFrames;
    int feedLines = 0;
    const std::string out = gw.out();
    const long feedDrops = droppedIn(out, &feedLines, "feed items", "web");
    std::cout << "frames sent " << sent << ", forwarded " << forwarded << ", " << lost << "; feed items dropped "
              << feedDrops << " in " << feedLines << " lines\n";
    EXPECT_EQ(out.find("frames dropped: web busy"), std::string::npos);
    EXPECT_EQ(accountedFor(), sent) << "forwarded " << forwarded << ", " << lost;  // nothing counted twice
    EXPECT_TRUE(gw.process->running());
    EXPECT_EQ(gw.err().find("unhandled"), std::string::npos) << gw.err();
}
