// Hostile clients against the real gateway over loopback: slow, idle, oversized, resetting and
// never-reading connections are cut off within their limits while fresh clients keep being
// answered, and nothing they did stays behind in the process (descriptors, memory). Time limits
// are lowered through their environment variables where the defaults would make a test slow.
#include "support/http_test_server.h"
#include "quillserver/limits.h"
#include "support/client_swarm.h"
#include "support/gateway.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>

using namespace testsupport;
using namespace quillserver;
using namespace std::chrono_literals;

namespace {

const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kTimeoutReply = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 19\r\n\r\n408 Request Timeout";

std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// The status of one GET /health on a new connection (0: no reply within the wait).
int healthStatus(int port, std::chrono::milliseconds wait = 5s) {
    qstest::Client client(static_cast<std::uint16_t>(port));
    client.send(kHealthRequest);
    std::string reply = client.readReply(wait);
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

// Tests that hold a thousand connections need descriptors for both ends.
constexpr rlim_t kManyDescriptors = 4096;
constexpr rlim_t kEnoughForAThousand = 2300;

#define NEED_MANY_DESCRIPTORS()                                                                        \
    if (raiseDescriptorLimit(kManyDescriptors) < kEnoughForAThousand)                                  \
    GTEST_SKIP() << "the hard descriptor limit is below " << kEnoughForAThousand

}  // namespace

TEST(HttpHostile, SlowAndIdleConnectionsTimeOutWhileAFreshClientIsAnswered) {
    NEED_MANY_DESCRIPTORS();
    // The default header deadline; idle connections and bodies get the same time instead of 30 s.
    ConsoleGateway gw(ConsoleGateway::Env{{kIdleTimeoutVariable, ms(kHeaderTimeout)},
                                          {kBodyTimeoutVariable, ms(kHeaderTimeout)}});
    ASSERT_TRUE(gw.waitServing()) << gw.process->out();
    const std::size_t base = gw.settledDescriptors();

    // 500 slowloris clients (400 with a header that never ends, 100 with a body that never does;
    // one more byte every half second) and 500 that never send anything.
    constexpr std::size_t kSlow = 500, kIdle = 500;
    ClientSwarm swarm(gw.port);
    const auto opened = std::chrono::steady_clock::now();
    swarm.open(kSlow + kIdle);
    for (std::size_t i = 0; i < kSlow; ++i) {
        swarm.send(i, i % 5 ? "GET /health HTTP/1.1\r\nHost: slow\r\nX-Slow: "
                            : "POST /rpc HTTP/1.1\r\nHost: slow\r\nContent-Length: 4000\r\n\r\n{\"path\":");
    }
    auto lastDrip = std::chrono::steady_clock::now();
    auto drip = [&] {
        gw.process->out();
        if (std::chrono::steady_clock::now() - lastDrip < 500ms) return;
        lastDrip = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kSlow; ++i)
            if (!swarm.closed(i)) swarm.send(i, "a");
    };
    ASSERT_TRUE(swarm.run(20s, [&] { return gw.openDescriptors() >= base + kSlow + kIdle; }, drip))
        << "the server holds " << gw.openDescriptors() - base << " connections";

    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(healthStatus(gw.port), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_GE(gw.openDescriptors(), base + kSlow + kIdle);  // still all there

    ASSERT_TRUE(swarm.run(kHeaderTimeout + 30s, [&] { return swarm.closedCount() == swarm.size(); }, drip))
        << swarm.closedCount() << " closed";
    // Not one was cut off before its time (the first byte came after the connection was opened).
    EXPECT_GE(std::chrono::steady_clock::now() - opened, kHeaderTimeout);
    for (std::size_t i = 0; i < kSlow; ++i) ASSERT_EQ(swarm.received(i), kTimeoutReply) << i;
    for (std::size_t i = kSlow; i < kSlow + kIdle; ++i) ASSERT_EQ(swarm.received(i), "") << i;
    EXPECT_TRUE(gw.waitUntil([&] { return gw.openDescriptors() <= base; }, 10s)) << gw.openDescriptors() - base;
    EXPECT_EQ(healthStatus(gw.port), 200);
}

TEST(HttpHostile, OversizedHeadersLeaveMemoryBounded) {
    ConsoleGateway gw;
    ASSERT_TRUE(gw.waitServing()) << gw.process->out();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(healthStatus(gw.port), 200);
    const std::size_t before = gw.residentBytes();
    const std::size_t base = gw.settledDescriptors();
    ASSERT_GT(before, 0u);

    // 50 connections, each sending 10 MB of header lines.
    constexpr std::size_t kClients = 50, kBytes = 10 << 20;
    ClientSwarm swarm(gw.port);
    swarm.open(kClients);
    // Lines well inside the line-length and line-count limits: only the section size stops them.
    const std::string line = "X-Filler: " + std::string(3988, 'f') + "\r\n";
    for (std::size_t i = 0; i < kClients; ++i) {
        swarm.send(i, "GET /health HTTP/1.1\r\nHost: t\r\n");
        swarm.sendRepeated(i, line, kBytes);
    }
    std::size_t peak = before;
    EXPECT_TRUE(swarm.run(120s, {}, [&] {
        peak = std::max(peak, gw.residentBytes());
        gw.process->out();
    }));
    EXPECT_LT(peak - before, std::size_t{64} << 20) << "from " << before / 1024 << " KiB";
    std::size_t refused = 0;
    for (std::size_t i = 0; i < kClients; ++i) {
        const std::string& got = swarm.received(i);
        if (got.empty()) continue;  // the reply was lost in a reset
        EXPECT_EQ(got.substr(0, 45), "HTTP/1.1 431 Request Header Fields Too Large\r") << i;
        ++refused;
        EXPECT_LT(swarm.bytesSent(i), kBytes) << i;  // cut off before the end
    }
    EXPECT_GT(refused, 0u);
    EXPECT_TRUE(gw.process->running());
    EXPECT_TRUE(gw.waitUntil([&] { return gw.openDescriptors() <= base; }, 10s)) << gw.openDescriptors() - base;
    EXPECT_EQ(healthStatus(gw.port), 200);
}

TEST(HttpHostile, ResetsMidReplyAndUnreadPipelinesLeaveNoDescriptor) {
    ConsoleGateway gw;
    ASSERT_TRUE(gw.waitServing()) << gw.process->out();
    const std::size_t base = gw.settledDescriptors();

    // 1,000 connections that ask for two pages at once and reset: half as soon as the requests
    // are out, half once the first reply begins.
    const std::string twoPages = "GET /ui HTTP/1.1\r\nHost: t\r\n\r\nGET /ui HTTP/1.1\r\nHost: t\r\n\r\n";
    for (int batch = 0; batch < 10; ++batch) {
        ClientSwarm swarm(gw.port);
        swarm.open(100);
        for (std::size_t i = 0; i < swarm.size(); ++i) swarm.send(i, twoPages);
        auto allSent = [&] {
            for (std::size_t i = 0; i < swarm.size(); ++i)
                if (swarm.bytesSent(i) < twoPages.size()) return false;
            return true;
        };
        ASSERT_TRUE(swarm.run(20s, allSent)) << batch;
        for (std::size_t i = 0; i < swarm.size(); i += 2) swarm.reset(i);
        auto oddStarted = [&] {
            for (std::size_t i = 1; i < swarm.size(); i += 2)
                if (swarm.received(i).empty() && !swarm.closed(i)) return false;
            return true;
        };
        ASSERT_TRUE(swarm.run(20s, oddStarted, [&] { gw.process->out(); })) << batch;
        for (std::size_t i = 1; i < swarm.size(); i += 2) swarm.reset(i);
    }
    EXPECT_TRUE(gw.waitUntil([&] { return gw.openDescriptors() <= base; }, 20s))
        << gw.openDescriptors() - base << " descriptors left after the resets";

    // 100 connections that send 50 requests each and close without reading a reply.
    {
        ClientSwarm swarm(gw.port);
        swarm.open(100);
        std::string fifty;
        for (int i = 0; i < 50; ++i) fifty += kHealthRequest;
        for (std::size_t i = 0; i < swarm.size(); ++i) swarm.send(i, fifty);
        swarm.run(2s, [&] {
            for (std::size_t i = 0; i < swarm.size(); ++i)
                if (swarm.bytesSent(i) < fifty.size()) return false;
            return true;
        });
    }
    EXPECT_TRUE(gw.waitUntil([&] { return gw.openDescriptors() <= base; }, 20s))
        << gw.openDescriptors() - base << " descriptors left after the unread pipelines";
    EXPECT_EQ(healthStatus(gw.port), 200);
}

TEST(HttpHostile, ClientThatNeverReadsIsDisconnected) {
    ConsoleGateway gw(ConsoleGateway::Env{{kWriteTimeoutVariable, "1000"}});
    ASSERT_TRUE(gw.waitServing()) << gw.process->out();
    const std::size_t base = gw.settledDescriptors();
    // Replies far beyond what the socket buffers hold, to a client that takes none of them.
    qstest::Client client(static_cast<std::uint16_t>(gw.port));
    int small = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string pages;
    for (int i = 0; i < 10000; ++i) pages += "GET /ui HTTP/1.1\r\nHost: t\r\n\r\n";
    ::fcntl(client.fd(), F_SETFL, O_NONBLOCK);
    ::send(client.fd(), pages.data(), pages.size(), MSG_NOSIGNAL);  // as much as the buffers take
    ASSERT_TRUE(gw.waitUntil([&] { return gw.openDescriptors() > base; }, 5s));
    EXPECT_TRUE(gw.waitUntil([&] { return gw.openDescriptors() <= base; }, 20s))
        << "the connection is still held";
    EXPECT_EQ(healthStatus(gw.port), 200);
}

TEST(HttpHostile, ConnectionsBeyondTheCapAreClosedAtOnce) {
    NEED_MANY_DESCRIPTORS();
    ConsoleGateway gw(ConsoleGateway::Env{{kIdleTimeoutVariable, "120000"}});
    ASSERT_TRUE(gw.waitServing()) << gw.process->out();
    const std::size_t base = gw.settledDescriptors();
    ClientSwarm held(gw.port);
    held.open(kMaxConnections);
    ASSERT_TRUE(gw.waitUntil([&] { return gw.openDescriptors() >= base + kMaxConnections; }, 20s))
        << gw.openDescriptors() - base;

    ClientSwarm refused(gw.port);
    refused.open(3);
    EXPECT_TRUE(refused.run(5s));  // each closed by the server, with nothing sent
    for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(refused.received(i), "");
    EXPECT_TRUE(gw.process->waitForOutput("HTTP server: 1024 connections open; closing new connections\n"));

    for (std::size_t i = 0; i < 10; ++i) held.close(i);
    EXPECT_TRUE(gw.waitUntil([&] { return gw.openDescriptors() <= base + kMaxConnections - 10; }, 10s));
    EXPECT_EQ(healthStatus(gw.port), 200);
}

TEST(HttpHostile, RecoversFromALoweredDescriptorLimit) {
    ConsoleGateway gw(ConsoleGateway::Env{{kIdleTimeoutVariable, "120000"}});
    ASSERT_TRUE(gw.waitServing()) << gw.process->out();
    const std::size_t base = gw.settledDescriptors();
    const pid_t pid = gw.process->pid();

    // Room for some connections by the server's own count: it stops accepting before the process
    // runs out, and a fresh client waits until a held connection goes.
    {
        ASSERT_TRUE(setDescriptorLimit(pid, base + 40));
        ClientSwarm held(gw.port);
        held.open(40);
        EXPECT_TRUE(gw.process->waitForOutput(" descriptors in use, near the limit of " + std::to_string(base + 40) +
                                             "; new connections wait\n"));
        qstest::Client fresh(static_cast<std::uint16_t>(gw.port));
        fresh.send(kHealthRequest);
        std::string early;
        EXPECT_FALSE(fresh.readSome(early, 700ms)) << early;
        held.closeAll();
        EXPECT_EQ(fresh.readReply(10s).substr(0, 15), "HTTP/1.1 200 OK");
    }
    ASSERT_TRUE(gw.waitUntil([&] { return gw.openDescriptors() <= base; }, 10s));

    // Three descriptors left: the process runs out before the server's count says so; accepting
    // fails, is tried again, and works again once descriptors are free.
    {
        ASSERT_TRUE(setDescriptorLimit(pid, base + 3));
        ClientSwarm held(gw.port);
        held.open(10);
        EXPECT_TRUE(gw.process->waitForOutput("ERROR: HTTP server: accept failed: Too many open files; trying again\n"));
        qstest::Client fresh(static_cast<std::uint16_t>(gw.port));
        fresh.send(kHealthRequest);
        held.closeAll();
        EXPECT_EQ(fresh.readReply(10s).substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_TRUE(gw.process->waitForOutput("HTTP server: accepting again\n"));
    }
    ASSERT_TRUE(setDescriptorLimit(pid, 1024));
    EXPECT_EQ(healthStatus(gw.port), 200);
    EXPECT_TRUE(gw.waitUntil([&] { return gw.openDescriptors() <= base; }, 10s));
}
