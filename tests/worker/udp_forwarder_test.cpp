// The UDP sender on a test-driven event loop, with loopback receivers and a name server of our own:
// kept sockets, resolutions that hold up nothing but their host's datagrams, and their bounds.
#include "worker/udp_forwarder.h"

#include "support/dns_stub.h"
#include "support/net_capture.h"
#include "utils/co_spawn.h"
#include "worker_test_support.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using tavrin::config::ForwardConf;
using tavrin::config::ForwardProto;
using namespace tavrin::lorawan;
using namespace tavrin::timestamp;
using namespace tavrin::worker;

using namespace std::chrono_literals;
using namespace tavrin::utils;
using namespace testsupport;
using worker_test::StdoutCapture;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

const Timestamp kNow = Timestamp{1700000000123456789};
const std::string kNowText = toString(kNow);

ForwardConf forwardTo(const std::string& address, int port) {
    ForwardConf f;
    f.id = parseHexByteArray<8>("0102030405060708");
    f.proto = ForwardProto::FORWARD_UDP;
    f.address = address;
    f.port = static_cast<uint16_t>(port);
    return f;
}

// The sender and the event loop it runs on (the test's thread).
struct Sender {
    asio::io_context io;
    UdpForwarder udp;

    explicit Sender(UdpForwarderOptions options) : udp(io.get_executor(), std::move(options)) {}

    // Sends one datagram and runs the loop until `send` completed; returns how long that took.
    Clock::duration send(const ForwardConf& destination, const std::string& json) {
        bool done = false;
        const auto start = Clock::now();
        spawnDetached(io, [](UdpForwarder* u, ForwardConf d, std::string j, bool* done) -> asio::awaitable<void> {
            co_await u->send(kNow, d, j);
            *done = true;
        }(&udp, destination, json, &done));
        runUntil([&] { return done; });
        return Clock::now() - start;
    }
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            io.restart();
            io.run_for(2ms);
        }
        return true;
    }
    void runFor(std::chrono::milliseconds time) {
        runUntil([] { return false; }, time);
    }
};

UdpForwarderOptions through(const DnsStub& dns) {
    UdpForwarderOptions options;
    options.nameServer = dns.address();
    return options;
}

std::string json(int n) { return "{\"rxpk\":[{\"n\":" + std::to_string(n) + "}]}"; }
std::string body(const Datagram& d) { return d.bytes.substr(12); }

std::vector<std::string> failures(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (line.find(" failed: ") != std::string::npos) out.push_back(line);
    }
    return out;
}

}  // namespace

// A numeric host: each datagram goes out at once, with its line, over one socket kept for all the
// host's ports; a failed send is logged and the socket made anew, and so is it for a new list.
TEST(UdpForwarder, NumericHostKeepsOneSocketForItsPorts) {
    UdpCapture capture(2);
    Sender s({});
    StdoutCapture out;
    s.send(forwardTo("127.0.0.1", capture.firstPort()), json(1));
    s.send(forwardTo("127.0.0.1", capture.lastPort()), json(2));
    s.send(forwardTo("127.0.0.1", capture.firstPort()), json(3));
    ASSERT_TRUE(s.runUntil([&] { return capture.count() >= 3; }));
    s.send(forwardTo("127.0.0.1", 0), json(4));  // refused by the kernel: port 0
    s.send(forwardTo("127.0.0.1", capture.lastPort()), json(5));
    s.udp.follow(1);
    s.send(forwardTo("127.0.0.1", capture.lastPort()), json(6));
    ASSERT_TRUE(s.runUntil([&] { return capture.count() >= 5; }));

    // The receiver reads its two ports in turn: order holds per port.
    std::map<int, std::vector<std::string>> perPort;
    std::map<std::string, int> source;
    for (const auto& x : capture.datagrams()) {
        perPort[x.port].push_back(body(x));
        source[body(x)] = x.sourcePort;
        EXPECT_EQ(x.bytes.substr(0, 1), "\x02");
        EXPECT_EQ(x.bytes.substr(3, 9), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08", 9));
    }
    EXPECT_EQ(perPort[capture.firstPort()], (std::vector<std::string>{json(1), json(3)}));
    EXPECT_EQ(perPort[capture.lastPort()], (std::vector<std::string>{json(2), json(5), json(6)}));
    EXPECT_EQ(source[json(2)], source[json(1)]);
    EXPECT_EQ(source[json(3)], source[json(1)]);
    EXPECT_NE(source[json(5)], source[json(1)]);  // after the failed send
    EXPECT_NE(source[json(6)], source[json(5)]);  // after a new list

    auto lines = out.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], kNowText + " UDP to 127.0.0.1:" + std::to_string(capture.firstPort()) + " id=0102030405060708");
    EXPECT_EQ(lines[3], kNowText + " UDP to 127.0.0.1:0 id=0102030405060708");
    EXPECT_EQ(lines[4], kNowText + " UDP to 127.0.0.1:0 failed: Invalid argument");
}

// Gathered datagrams stay in line until their owner sends them, then go out in order; one that the
// kernel refuses fails with its line without holding up the others, and the next datagram after
// it goes over a new socket.
TEST(UdpForwarder, GatheredDatagramsGoOutInOrderWhenSent) {
    UdpCapture capture(2);
    int told = 0;
    UdpForwarderOptions options;
    options.gathered = [&] { ++told; };
    Sender s(options);
    StdoutCapture out;
    for (int i = 0; i < 6; ++i) s.send(forwardTo("127.0.0.1", i == 3 ? 0 : (i % 2 ? capture.lastPort() : capture.firstPort())), json(i));
    s.runFor(100ms);
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(s.udp.inLine(), 6u);
    EXPECT_EQ(told, 1) << "told once, when the first one came into the line";
    EXPECT_EQ(out.peek().size(), 6u) << "each datagram's line is written as it is handed over";

    s.udp.sendGathered();
    EXPECT_EQ(s.udp.inLine(), 0u);
    s.send(forwardTo("127.0.0.1", capture.firstPort()), json(6));
    EXPECT_EQ(told, 2);
    s.udp.sendGathered();
    ASSERT_TRUE(s.runUntil([&] { return capture.count() >= 6; }));

    std::map<int, std::vector<std::string>> perPort;
    std::map<std::string, int> source;
    for (const auto& x : capture.datagrams()) {
        perPort[x.port].push_back(body(x));
        source[body(x)] = x.sourcePort;
    }
    EXPECT_EQ(perPort[capture.firstPort()], (std::vector<std::string>{json(0), json(2), json(4), json(6)}));
    EXPECT_EQ(perPort[capture.lastPort()], (std::vector<std::string>{json(1), json(5)}));
    EXPECT_EQ(source[json(5)], source[json(0)]);  // in line before the failure, with its socket
    EXPECT_NE(source[json(6)], source[json(0)]);
    EXPECT_EQ(failures(out.lines()), std::vector<std::string>{kNowText + " UDP to 127.0.0.1:0 failed: Invalid argument"});
}

// A host name is resolved through the name server once, its datagrams queued meanwhile go out in
// order, and the resolution is used until it is too old.
TEST(UdpForwarder, HostNameIsResolvedOnceAndKeptForAWhile) {
    UdpCapture capture(1);
    DnsStub dns(DnsStub::Mode::Answer, "127.0.0.1");
    UdpForwarderOptions options = through(dns);
    options.resolutionKeptFor = 1000ms;
    Sender s(options);
    StdoutCapture out;
    for (int i = 0; i < 5; ++i) s.send(forwardTo("gw.test", capture.firstPort()), json(i));
    ASSERT_TRUE(s.runUntil([&] { return capture.count() >= 5; }));
    s.send(forwardTo("gw.test", capture.firstPort()), json(5));
    ASSERT_TRUE(s.runUntil([&] { return capture.count() >= 6; }));
    EXPECT_EQ(dns.queries(), std::vector<std::string>{"gw.test"});
    s.runFor(1100ms);
    s.send(forwardTo("gw.test", capture.firstPort()), json(6));
    ASSERT_TRUE(s.runUntil([&] { return capture.count() >= 7; }));
    EXPECT_EQ(dns.queries(), (std::vector<std::string>{"gw.test", "gw.test"}));

    auto d = capture.datagrams();
    for (int i = 0; i < 7; ++i) EXPECT_EQ(body(d[i]), json(i)) << i;
    EXPECT_TRUE(failures(out.lines()).empty());
    EXPECT_EQ(s.udp.awaitingResolution(), 0u);
}

// A name server that never answers: the datagrams of that host wait, bounded, and fail after the
// time limit; datagrams to a numeric host beside it go out at once; the failure is kept a while,
// so the next datagrams fail at once without asking again.
TEST(UdpForwarder, SilentNameServerHoldsUpOnlyItsHost) {
    UdpCapture capture(1);
    DnsStub dns(DnsStub::Mode::Silent);
    UdpForwarderOptions options = through(dns);
    options.resolveTimeLimit = 4000ms;
    options.resolutionKeptFor = 5000ms;
    options.maxAwaitingResolution = 4;
    Sender s(options);
    StdoutCapture out;
    const auto start = Clock::now();
    for (int i = 0; i < 6; ++i) {
        EXPECT_LT(s.send(forwardTo("hang.test", 1700), json(i)), options.resolveTimeLimit / 2) << i;  // queued, not resolved
        s.send(forwardTo("127.0.0.1", capture.firstPort()), json(i));
    }
    ASSERT_TRUE(s.runUntil([&] { return capture.count() >= 6; }));
    EXPECT_LT(capture.datagrams().back().arrival - start, options.resolveTimeLimit / 2);  // well before the time limit
    EXPECT_EQ(s.udp.awaitingResolution(), 4u);
    auto early = failures(out.peek());
    ASSERT_EQ(early.size(), 2u);  // the fifth and sixth found the queue full
    EXPECT_EQ(early[0], kNowText + " UDP to hang.test:1700 failed: 4 datagrams already wait for the resolution of hang.test");

    ASSERT_TRUE(s.runUntil([&] { return s.udp.awaitingResolution() == 0; }));
    EXPECT_GE(Clock::now() - start, options.resolveTimeLimit);
    const std::size_t asked = dns.queries().size();
    EXPECT_GE(asked, 1u);  // the system's resolver may have asked again meanwhile
    s.send(forwardTo("hang.test", 1700), json(9));  // the failure is kept: no new look-up
    s.runFor(100ms);
    EXPECT_EQ(dns.queries().size(), asked);
    EXPECT_EQ(s.udp.runningLookups(), 1u);
    auto lines = failures(out.lines());
    ASSERT_EQ(lines.size(), 7u);
    for (std::size_t i = 2; i < 7; ++i)
        EXPECT_EQ(lines[i], kNowText + " UDP to hang.test:1700 failed: name resolution took longer than 4000 ms") << i;
}

// Look-ups that outlive their time limit still count; beyond the limit a host fails at once, and
// an unknown name fails with the resolver's reason.
TEST(UdpForwarder, RunningLookupsAreBounded) {
    DnsStub silent(DnsStub::Mode::Silent);
    UdpForwarderOptions options = through(silent);
    options.resolveTimeLimit = 200ms;
    options.maxRunningLookups = 1;
    Sender s(options);
    StdoutCapture out;
    s.send(forwardTo("first.test", 1700), json(1));
    ASSERT_TRUE(s.runUntil([&] { return s.udp.awaitingResolution() == 0; }));
    EXPECT_EQ(s.udp.runningLookups(), 1u);  // the system's resolver still waits for its answer
    s.send(forwardTo("second.test", 1700), json(2));
    s.runFor(50ms);
    auto lines = failures(out.lines());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], kNowText + " UDP to second.test:1700 failed: too many name resolutions running (at most 1)");

    DnsStub none(DnsStub::Mode::NotFound);
    Sender t(through(none));
    StdoutCapture out2;
    t.send(forwardTo("nothing.test", 1700), json(3));
    ASSERT_TRUE(t.runUntil([&] { return t.udp.awaitingResolution() == 0; }));
    EXPECT_EQ(failures(out2.lines()),
              std::vector<std::string>{kNowText + " UDP to nothing.test:1700 failed: Name or service not known"});
}

TEST(UdpForwarder, NameServerFromTheEnvironment) {
    struct Case {
        const char* value;
        std::string nameServer;
        std::string line;
    } cases[] = {
        {"127.0.0.1:5353", "127.0.0.1:5353", ""},
        {"127.0.0.1", "127.0.0.1", ""},
        {"", "", ""},
        {"localhost:53", "", "ERROR: TAVRIN_NAMESERVER ignored: localhost:53 is not an IPv4 address with an optional port"},
        {"127.0.0.1:0", "", "ERROR: TAVRIN_NAMESERVER ignored: 127.0.0.1:0 is not an IPv4 address with an optional port"},
    };
    for (const Case& c : cases) {
        ::setenv(kNameServerVariable, c.value, 1);
        StdoutCapture out;
        UdpForwarderOptions options = udpForwarderOptionsFromEnvironment();
        auto lines = out.lines();
        EXPECT_EQ(options.nameServer, c.nameServer) << c.value;
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.value;
        EXPECT_EQ(options.resolveTimeLimit, kResolveTimeLimit);
    }
    ::unsetenv(kNameServerVariable);
}
