// Forwarding under faults, on the real gateway with the stand-in concentrator: destinations that
// hang, reset, redirect for ever or answer too much, a name server that never answers, frames the
// datagram encoder cannot write, downlinks too long to send and port ranges too wide to build.
// Whatever one destination does, every frame still reaches the others and the web feed, memory
// stays flat, and each lost forward is one log line with its reason.
#include "support/dns_stub.h"
#include "support/faulty_http.h"
#include "support/gateway.h"
#include "support/net_capture.h"
#include "support/text.h"
#include "support/ws_client.h"
#include "utils/hex.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Frame i: a proprietary frame whose payload and concentrator time stamp carry i.
std::string indexedPayload(uint32_t i) {
    const uint8_t frame[] = {0xE0, static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                             static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    return tavrin::utils::upperHex(frame);
}
Json indexedFrame(uint32_t i) { return Json{{"count_us", i}, {"payload", indexedPayload(i)}}; }

Json udpAndHttp(int udpPort, const std::string& url) {
    return confWith({{"server_address", "127.0.0.1"}, {"serv_port_down", udpPort}, {"serv_port_up", udpPort}, {"http_url", url}});
}

// The frame index a PUSH_DATA datagram carries as "tmst" (-1 when it does not parse).
long long tmstOf(const Datagram& d) {
    try {
        return parseJson(d.bytes.substr(12))["rxpk"][0]["tmst"].get<long long>();
    } catch (const std::exception&) {
        return -1;
    }
}

// The payload of every item of the feed's messages, with the moment its message came.
struct FeedItem {
    std::string payload;
    Clock::time_point arrival;
};
std::vector<FeedItem> feedItems(FeedReader& feed) {
    std::vector<FeedItem> items;
    for (const FeedReader::Message& m : feed.messages()) {
        const Json message = parseJson(m.text);
        for (const Json& item : message["event"]["items"]) items.push_back({item["payload"].get<std::string>(), m.arrival});
    }
    return items;
}

// The sum of the counts of the lines "<n> <report>" in `text`; `lines` receives how many there were.
long reportedCount(const std::string& text, const std::string& report, int* lines) {
    long total = 0;
    *lines = 0;
    for (const std::string& line : linesOf(text)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos || line.compare(space + 1, std::string::npos, report) != 0) continue;
        total += std::stol(line.substr(0, space));
        ++*lines;
    }
    return total;
}

// The sanitizer's quarantine keeps freed memory for a while by design; without it the resident
// size shows what the gateway itself holds.
Gateway::Env flatMemoryEnv() {
    return {{"ASAN_OPTIONS", asanOptionsWith("quarantine_size_mb=0:thread_local_quarantine_size_kb=0")}};
}

}  // namespace

// A destination that takes every request and never answers, at 200 frames/s for 20 s (four times
// the forwards' time limit, the waiting list full from the second second on): every frame reaches
// the UDP destination and the feed at once; the HTTP forwards that ran out of time fail with a line
// each, those that found the waiting list full are counted in one line a second; memory stays
// within 10 MB. A loaded
// machine may not keep up with the rate: a frame the stand-in could not keep, that a busy worker
// dropped (both counted) or that the receiver's socket dropped is accounted for as such.
TEST(ForwardFaults, HangingHttpDestinationAt200FramesPerSecondFor20Seconds) {
    constexpr int kRate = 200;
    constexpr int kSeconds = 20;
    constexpr int kFrames = kRate * kSeconds;
    UdpCapture udp(1);
    HttpCapture hanging(/*answer=*/false);
    Gateway gw(udpAndHttp(udp.firstPort(), hanging.url()), flatMemoryEnv());
    ASSERT_TRUE(gw.ready()) << gw.process->out() << gw.process->err();
    FeedReader feed(static_cast<std::uint16_t>(gw.port), gw.feedTarget(gw.login()));
    const long simDropsBefore = socketDrops(gw.simPort), udpDropsBefore = socketDrops(udp.firstPort());

    long start = 0;
    long peak = 0;
    const auto begin = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        const auto due = begin + std::chrono::microseconds(i * 1'000'000LL / kRate);
        if (Clock::now() < due) gw.pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()));
        gw.inject(indexedFrame(static_cast<uint32_t>(i)));
        // The start: 2 s in, once the waiting list is full and the first forwards have timed out
        // of it, so that only growth is measured.
        if (i == 2 * kRate) start = gw.statusKiB("VmRSS:");
        if (i > 2 * kRate && i % kRate == 0) peak = std::max(peak, gw.statusKiB("VmRSS:"));
    }
    // Frames that never reached the worker: lost before the stand-in read them, or dropped by it
    // or by the busy worker (a drop line comes a second after the first drop it counts).
    long notHandled = 0;
    const auto allAccountedFor = [&] {
        notHandled = socketDrops(gw.simPort) - simDropsBefore +
                     static_cast<long>(countOf(gw.process->err(), "dropped datagram: receive queue full")) +
                     droppedIn(gw.process->out());
        const long lostOnTheWay = socketDrops(udp.firstPort()) - udpDropsBefore;
        return static_cast<long>(udp.count()) + lostOnTheWay + notHandled >= kFrames;
    };
    ASSERT_TRUE(gw.waitUntil(allAccountedFor, 60s)) << udp.count() << " datagrams, " << notHandled << " frames not handled";
    const auto handled = static_cast<std::size_t>(kFrames - notHandled);
    const auto feedAccountedFor = [&] {
        return feedItems(feed).size() + static_cast<std::size_t>(droppedIn(gw.process->out(), nullptr, "feed items", "web")) >= handled;
    };
    ASSERT_TRUE(gw.waitUntil(feedAccountedFor, 30s)) << feedItems(feed).size() << " of " << handled;
    peak = std::max(peak, gw.statusKiB("VmRSS:"));
    const std::string url = hanging.url();
    // A forward that found the waiting list full is counted in the destination's report, a line a
    // second at most; one that waited and ran out of time has its own line.
    const std::string timeoutLine = "POST to " + url + " failed: timeout=5000ms\n";
    const std::string fullReport = "HTTP forwards dropped: POST to " + url + " has 256 requests waiting";
    int fullLines = 0;
    const auto queueFull = [&] { return reportedCount(gw.process->out(), fullReport, &fullLines); };
    EXPECT_TRUE(gw.waitUntil([&] { return countOf(gw.process->out(), timeoutLine) + queueFull() >= handled; }, 30s));

    std::set<long long> datagrams;
    for (const Datagram& d : udp.datagrams()) datagrams.insert(tmstOf(d));
    EXPECT_EQ(datagrams.size(), udp.count());  // each frame once
    EXPECT_GE(*datagrams.begin(), 0);
    EXPECT_LT(*datagrams.rbegin(), kFrames);
    std::set<std::string> pushed;
    for (const auto& item : feedItems(feed)) pushed.insert(item.payload);
    EXPECT_EQ(pushed.size(), feedItems(feed).size());

    const std::string out = gw.process->out();
    const auto full = static_cast<std::size_t>(queueFull());
    const std::size_t timedOut = countOf(out, timeoutLine);
    EXPECT_EQ(countOf(out, " POST to " + url + "\n"), handled);
    EXPECT_EQ(full + timedOut, handled);
    EXPECT_GT(full, 0u);
    EXPECT_GT(timedOut, 0u);
    EXPECT_EQ(countOf(out, " failed: "), timedOut) << "a full waiting list has no line per frame";
    // The waiting list is full from about the second second to the end of the run.
    EXPECT_GE(fullLines, 1);
    EXPECT_LE(fullLines, kSeconds + 3);
    EXPECT_GT(start, 0);
    std::printf("resident memory: %ld KiB 2 s in, at most %ld KiB after; forwards failed: %zu queue full, %zu timed out; "
                "%ld frames not handled\n",
                start, peak, full, timedOut, notHandled);
    EXPECT_LE(peak - start, 10 * 1024);
    EXPECT_TRUE(gw.process->running());
}

// Destinations that reset every connection, redirect for ever, or answer with a 32 MB body: the
// frames reach UDP and the feed all the same; a reset or an endless redirect chain is one failure
// line per frame, with its reason; the long body is an answer like any other.
TEST(ForwardFaults, ResettingRedirectingAndLongAnsweringHttpDestinations) {
    struct Case {
        const char* name;
        FaultyHttpServer::Mode mode;
        std::size_t requestsPerFrame;
        std::string reason;  // empty: no failure
    } cases[] = {
        {"reset", FaultyHttpServer::Mode::Reset, 1, "Reading the response failed: "},
        {"redirect for ever", FaultyHttpServer::Mode::RedirectForever, 6, "Too many redirects: more than 5"},
        {"32 MB body", FaultyHttpServer::Mode::HugeBody, 1, ""},
    };
    constexpr int kFrames = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpCapture udp(1);
        FaultyHttpServer server(c.mode, 32u << 20);
        Gateway gw(udpAndHttp(udp.firstPort(), server.url()));
        ASSERT_TRUE(gw.ready()) << gw.process->out() << gw.process->err();
        FeedReader feed(static_cast<std::uint16_t>(gw.port), gw.feedTarget(gw.login()));
        for (int i = 0; i < kFrames; ++i) {
            gw.inject(indexedFrame(static_cast<uint32_t>(i)));
            gw.pause(50ms);
        }
        EXPECT_TRUE(gw.waitUntil([&] { return udp.count() >= static_cast<std::size_t>(kFrames); }, 10s));
        EXPECT_TRUE(gw.waitUntil([&] { return feedItems(feed).size() >= static_cast<std::size_t>(kFrames); }, 10s));
        gw.waitUntil([&] { return server.requests() >= kFrames * c.requestsPerFrame; }, 20s);
        EXPECT_EQ(server.requests(), kFrames * c.requestsPerFrame);
        const std::string failed = "POST to " + server.url() + " failed: ";
        if (c.reason.empty()) {
            gw.pause(500ms);  // no signal to wait for: a reply read to its end is not logged
            EXPECT_EQ(countOf(gw.process->out(), failed), 0u) << gw.process->out();
        } else {
            EXPECT_TRUE(gw.waitForCount(failed + c.reason, kFrames, 10s)) << gw.process->out();
        }
        EXPECT_TRUE(gw.process->running());
    }
}

// A name server that never answers, with a system resolver that asks it twice and waits 30 s for
// each answer (a look-up hangs for 60 s, the longest the resolver's options allow): the frames
// reach HTTP and the feed without waiting for the look-ups; the datagrams for the host name wait
// (at most 1,024), then fail after 2 s; the failure is kept a few seconds; at most 4 look-ups run;
// and once the destination is changed to a numeric address, its datagrams go out while the old
// look-ups still hang. What is checked is the order of events, never how fast they come: the first
// frame's feed item comes before the first look-up times out, and every numeric datagram before
// the first look-up ends.
TEST(ForwardFaults, SilentNameServerHoldsUpNeitherTheFeedNorANumericDestination) {
    DnsStub dns(DnsStub::Mode::Silent);
    HttpCapture http;
    // 1,024 ports: one frame fills the datagrams' waiting list.
    Json conf = confWith({{"server_address", "gw.hang.test"},
                          {"serv_port_down", 30000},
                          {"serv_port_up", 31023},
                          {"http_url", http.url()}});
    Gateway gw(conf, {{"TAVRIN_NAMESERVER", dns.address()}, {"RES_OPTIONS", "timeout:30 attempts:2"}});
    ASSERT_TRUE(gw.ready()) << gw.process->out() << gw.process->err();
    const std::string token = gw.login();
    FeedReader feed(static_cast<std::uint16_t>(gw.port), gw.feedTarget(token));

    // One frame every 500 ms for 22 s: look-ups start at 0, 5, 10 and 15 s (a failure is kept 3 s)
    // and still hang at 20 s, when the next one is refused.
    constexpr int kFrames = 44;
    const std::string failed = " UDP to gw.hang.test:30000 failed: ";
    const std::string timedOut = failed + "name resolution took longer than 2000 ms\n";
    const std::string refused = failed + "too many name resolutions running (at most 4)\n";
    const auto firstLookup = Clock::now();  // no look-up began earlier
    // A loaded machine's timers run late, and the four look-ups with them: frames go on, on the
    // same schedule, until the fifth look-up is refused, while the first still hangs for seconds.
    int sent = 0;
    auto more = [&] {
        if (sent < kFrames) return true;
        return countOf(gw.process->out(), refused) == 0 && sent * 500ms < 26s;
    };
    for (int i = 0; more(); i = ++sent) {  // `sent` frames injected once it ends
        // On a schedule, so that a slow machine does not stretch the 22 s.
        const auto due = firstLookup + i * 500ms;
        if (Clock::now() < due) gw.pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()));
        gw.inject(indexedFrame(static_cast<uint32_t>(i)));
        if (i == 0) {
            // The first look-up fails its datagram after 2 s at the earliest; the feed item is there before.
            ASSERT_TRUE(gw.waitUntil([&] { return !feedItems(feed).empty(); }, 30s));
            EXPECT_EQ(countOf(gw.process->out(), timedOut), 0u) << gw.process->out();
        }
    }
    // The look-ups asked so far, before any is asked again (30 s after it began).
    const std::size_t lookUps = dns.queries().size();
    ASSERT_TRUE(gw.waitUntil([&] { return feedItems(feed).size() >= static_cast<std::size_t>(sent); }, 20s));
    ASSERT_TRUE(gw.waitUntil([&] { return http.requests().size() >= static_cast<std::size_t>(sent); }, 20s));
    const std::string out = gw.process->out();
    EXPECT_GE(countOf(out, failed + "1024 datagrams already wait for the resolution of gw.hang.test\n"), 1u);
    EXPECT_GE(countOf(out, timedOut), 2u);
    EXPECT_GE(countOf(out, refused), 1u) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
    EXPECT_EQ(countOf(out, " UDP to gw.hang.test:30000 id="), static_cast<std::size_t>(sent));
    // Every datagram is accounted for: sent never, failed once each (those of the last frames may
    // still wait).
    EXPECT_GE(countOf(out, failed), static_cast<std::size_t>(sent - 5));
    EXPECT_LE(lookUps, 4u);

    UdpCapture udp(1);
    HttpReply patched = gw.rpc("forwarder-config/patch",
                               Json{{"auth", token},
                                    {"input", {{"gateway_conf", {{"server_address", "127.0.0.1"},
                                                                 {"serv_port_down", udp.firstPort()},
                                                                 {"serv_port_up", udp.firstPort()}}}}}});
    ASSERT_EQ(patched.body, R"({"output":{}})");
    ASSERT_TRUE(gw.process->waitForOutput("forward to udp://127.0.0.1:" + std::to_string(udp.firstPort())));
    // The resolver gives the first look-up up 60 s after it began: until then all four hang.
    for (int i = 0; i < 10; ++i) {
        gw.inject(indexedFrame(static_cast<uint32_t>(sent + i)));
        ASSERT_TRUE(gw.waitUntil([&] { return udp.count() >= static_cast<std::size_t>(i + 1); }, 30s)) << i;
        EXPECT_LT(udp.datagrams().back().arrival, firstLookup + 60s) << i;
        EXPECT_EQ(tmstOf(udp.datagrams().back()), sent + i);
    }
    EXPECT_TRUE(gw.process->running());
}

// Frames with random radio members, signal figures far out of range (infinite once in the
// concentrator's single precision) and modulations the datagram has no form for: every datagram
// is valid JSON for a strict parser; a frame without a datagram form skips its UDP destination
// with a line naming the reason; every frame reaches HTTP and the feed. The frames come in bursts,
// never more than kAhead ahead of the HTTP destination: well inside the 256 requests the HTTP
// queue holds, however slowly a loaded machine sends them.
TEST(ForwardFaults, RandomFramesGiveValidDatagramsAndAlwaysReachTheFeed) {
    UdpCapture udp(1);
    HttpCapture http;
    Gateway gw(udpAndHttp(udp.firstPort(), http.url()));
    ASSERT_TRUE(gw.ready()) << gw.process->out() << gw.process->err();
    FeedReader feed(static_cast<std::uint16_t>(gw.port), gw.feedTarget(gw.login()));

    std::mt19937 random(4711);
    const int modulations[] = {0x10, 0x10, 0x10, 0x20, 0, 1, 255};
    const double figures[] = {-57.0, -139.75, 12.25, 0.0, 1e30, -1e30, 3.4e38, -3.4e38, 1e39, -1e39};
    constexpr int kFrames = 400;
    constexpr std::size_t kAhead = 100;
    std::size_t encodable = 0;
    std::map<int, int> modulationOf;
    for (int i = 0; i < kFrames; ++i) {
        const int modulation = modulations[random() % std::size(modulations)];
        modulationOf[i] = modulation;
        if (modulation == 0x10 || modulation == 0x20) ++encodable;
        Json f = {{"count_us", i},
                  {"modulation", modulation},
                  {"status", static_cast<int>(random() % 256)},
                  {"bandwidth", static_cast<int>(random() % 256)},
                  {"datarate", static_cast<uint32_t>(random())},
                  {"coderate", static_cast<int>(random() % 256)},
                  {"if_chain", static_cast<int>(random() % 256)},
                  {"freq_hz", static_cast<uint32_t>(random())},
                  {"rssi", figures[random() % std::size(figures)]},
                  {"snr", figures[random() % std::size(figures)]},
                  {"payload", indexedPayload(static_cast<uint32_t>(i))}};
        gw.inject(f);
        if (i % 50 == 49) {
            gw.pause(50ms);
            const std::size_t sent = static_cast<std::size_t>(i) + 1;
            ASSERT_TRUE(gw.waitUntil([&] { return http.requests().size() + kAhead >= sent; }, 20s))
                << http.requests().size() << " of " << sent;
        }
    }
    // A LoRa frame last: once its datagram is there, every datagram of the frames before it is.
    gw.inject(indexedFrame(kFrames));
    ASSERT_TRUE(gw.waitUntil([&] { return feedItems(feed).size() >= static_cast<std::size_t>(kFrames); }, 20s)) << feedItems(feed).size();
    ASSERT_TRUE(gw.waitUntil([&] { return http.requests().size() >= static_cast<std::size_t>(kFrames); }, 20s));
    ASSERT_TRUE(gw.waitUntil([&] { return udp.count() >= encodable + 1; }, 10s));
    ASSERT_EQ(tmstOf(udp.datagrams().back()), kFrames);
    EXPECT_EQ(udp.count(), encodable + 1);
    for (const Datagram& d : udp.datagrams()) {
        Json j;
        ASSERT_NO_THROW(j = Json::parse(d.bytes.substr(12))) << d.bytes.substr(12);
        const Json& p = j["rxpk"][0];
        EXPECT_TRUE(p["rssi"].is_number_integer()) << d.bytes.substr(12);
        if (p["modu"] == "LORA") {
            EXPECT_TRUE(p["lsnr"].is_number()) << d.bytes.substr(12);
        }
    }
    for (const HttpRequestSeen& r : http.requests()) EXPECT_TRUE(Json::accept(r.body)) << r.body;
    const std::string out = gw.process->out();
    EXPECT_EQ(countOf(out, " failed: Unknown modulation "), static_cast<std::size_t>(kFrames) - encodable);
    EXPECT_TRUE(gw.process->running());
}

// A downlink whose frame would be longer than the concentrator sends is refused to the caller;
// nothing is sent and the device's downlink counter stays. The longest one goes out whole.
TEST(ForwardFaults, OverLongDownlinkIsRefusedAndSendsNothing) {
    Gateway gw(confWith({{"server_address", ""}}));
    ASSERT_TRUE(gw.ready()) << gw.process->out() << gw.process->err();
    const std::string token = gw.login();
    auto fCntDn = [&] {
        Json items = parseJson(gw.rpc("lora-session/list", Json{{"auth", token}}).body)["output"]["items"];
        for (const Json& s : items)
            if (s["devAddr"] == "26011F2E") return s["fCntDn"].get<int>();
        return -1;
    };
    ASSERT_EQ(fCntDn(), 0);
    auto send = [&](std::size_t bytes) {
        return gw.rpc("lora/send", Json{{"auth", token}, {"input", {{"devAddr", "26011F2E"}, {"payload", std::string(2 * bytes, 'A')}}}});
    };
    HttpReply refused = send(244);
    EXPECT_EQ(refused.status, 200);
    Json error = parseJson(refused.body);
    EXPECT_EQ(error["error"]["code"], 22000) << refused.body;
    EXPECT_EQ(error["error"]["message"], "Downlink frame too long: 257 bytes, at most 256") << refused.body;
    EXPECT_EQ(fCntDn(), 0);

    // Sends go on air in the order they are asked for: the first frame on air is the longest one,
    // and it is the only one.
    EXPECT_EQ(send(243).body, R"({"output":{}})");
    const std::vector<Json> tx = gw.txLines(1, 5s);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0]["size"], 256);
    EXPECT_EQ(fCntDn(), 1);
}

// Port ranges are checked when the configuration is read: the worker does not start, says why in
// one line, and the rest of the gateway goes on.
TEST(ForwardFaults, UdpPortsOutOfRangeOrTooManyStopTheWorkerWithOneLine) {
    struct Case {
        int down, up;
        std::string line;
    } cases[] = {
        {1700, 70000, "ERROR: worker not started: gateway_conf.serv_port_up 70000 is not a UDP port (0 to 65535)\n"},
        {1, 2000, "ERROR: worker not started: gateway_conf.serv_port_down 1 to serv_port_up 2000 is 2000 UDP ports; "
                  "at most 1024\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Gateway gw(confWith({{"server_address", "127.0.0.1"}, {"serv_port_down", c.down}, {"serv_port_up", c.up}}));
        ASSERT_TRUE(gw.ready()) << gw.process->out() << gw.process->err();
        EXPECT_TRUE(gw.process->waitForOutput(c.line)) << gw.process->out();
        const std::string out = gw.process->out();
        EXPECT_EQ(out.find("forward to"), std::string::npos);
        EXPECT_EQ(countOf(out, "ERROR"), 1u) << out;
        EXPECT_TRUE(gw.process->running());
    }
}
