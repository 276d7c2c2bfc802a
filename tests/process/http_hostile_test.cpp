// Hostile clients against the real gateway over loopback: slow, idle, oversized, resetting and
// never-reading connections are cut off within their limits while fresh clients keep being
// answered, and nothing they did stays behind in the process (descriptors, memory). Time limits
// are lowered through their environment variables where the defaults would make a test slow. The
// last test runs the web thread's error hook on a server of its own.
#include "quillserver/limits.h"
#include "support/client_swarm.h"
#include "support/gateway.h"
#include "support/http_test_server.h"
#include "web/console_routes.h"
#include "support/stdout_capture.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace quillserver;
using namespace std::chrono_literals;
using tavrin::web::serverErrorHandler;
using namespace testsupport;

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

// Bytes that arrived on the server's side of connections to the port and that it has not read
// yet (the receive queues of /proc/net/tcp).
std::size_t unreadBytesAt(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    std::size_t unread = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state != "01" || local.size() < 5) continue;  // established only
        if (std::stoi(local.substr(local.size() - 4), nullptr, 16) != port) continue;
        unread += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return unread;
}

// The soft and hard descriptor limits of a process, from /proc/<pid>/limits.
std::pair<std::string, std::string> descriptorLimits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// Sends GET /health on each connection of the swarm from `first` on and waits for every reply:
// then the server has accepted them all, and each waits idle for its next request. (Counting the
// server's descriptors instead is thrown off by connections of the start-up check that a loaded
// machine has not closed yet.)
bool answeredOnEach(ClientSwarm& swarm, std::size_t first, ConsoleGateway& gw) {
    for (std::size_t i = first; i < swarm.size(); ++i) swarm.send(i, kHealthRequest);
    auto answered = [&] {
        for (std::size_t i = first; i < swarm.size(); ++i)
            if (swarm.received(i).empty() || swarm.received(i).back() != '}') return false;
        return true;
    };
    return swarm.run(30s, answered, [&] { gw.process->out(); });
}

// Waits until the console holds no connection: none left behind, or, at the start, none of the
// start-up check's that a loaded machine has not closed yet.
bool noConnections(ConsoleGateway& gw, std::chrono::milliseconds timeout = 10s) {
    return gw.waitUntil([&] { return gw.consoleConnections() == 0; }, timeout);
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
    ASSERT_TRUE(noConnections(gw)) << gw.consoleConnections();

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
    ASSERT_TRUE(swarm.run(20s, [&] { return gw.consoleConnections() >= kSlow + kIdle; }, drip))
        << "the server holds " << gw.consoleConnections() << " connections";

    // Answered while every slow and idle connection is still held, not once some time out.
    EXPECT_EQ(healthStatus(gw.port, 20s), 200);
    EXPECT_GE(gw.consoleConnections(), kSlow + kIdle);

    ASSERT_TRUE(swarm.run(kHeaderTimeout + 30s, [&] { return swarm.closedCount() == swarm.size(); }, drip))
        << swarm.closedCount() << " closed";
    // Not one was cut off before its time (the first byte came after the connection was opened).
    EXPECT_GE(std::chrono::steady_clock::now() - opened, kHeaderTimeout);
    for (std::size_t i = 0; i < kSlow; ++i) ASSERT_EQ(swarm.received(i), kTimeoutReply) << i;
    for (std::size_t i = kSlow; i < kSlow + kIdle; ++i) ASSERT_EQ(swarm.received(i), "") << i;
    EXPECT_TRUE(noConnections(gw)) << gw.consoleConnections();
    EXPECT_EQ(healthStatus(gw.port), 200);
}

TEST(HttpHostile, AThousandIdleConnectionsAtTheUsualDescriptorLimitLeaveHealthAnswered) {
    NEED_MANY_DESCRIPTORS();
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // The gateway starts with the usual soft limit of 1,024 under a higher hard limit, where the
    // descriptor throttle used to hold new clients back from about 950 connections on.
    rlimit usual{1024, own.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    std::unique_ptr<ConsoleGateway> started;
    try {
        started = std::make_unique<ConsoleGateway>(ConsoleGateway::Env{{kIdleTimeoutVariable, "120000"}});
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &own);
        throw;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ConsoleGateway& gw = *started;
    ASSERT_TRUE(gw.waitServing()) << gw.process->out();
    // Raised at start, as far as the hard limit allows and at most to 8,192.
    EXPECT_EQ(descriptorLimits(gw.process->pid()).first, std::to_string(std::min<rlim_t>(8192, own.rlim_max)));

    constexpr std::size_t kIdle = 1000;
    ClientSwarm idle(gw.port);
    idle.open(kIdle);
    ASSERT_TRUE(answeredOnEach(idle, 0, gw)) << "not every connection was served";
    // Answered long before the idle connections' 120 s are up, with all of them still open.
    EXPECT_EQ(healthStatus(gw.port, 20s), 200);
    EXPECT_EQ(idle.closedCount(), 0u);
    EXPECT_FALSE(gw.process->outputHas("descriptor")) << gw.process->out();
}

TEST(HttpHostile, OversizedHeadersLeaveMemoryBounded) {
    ConsoleGateway gw;
    ASSERT_TRUE(gw.waitServing()) << gw.process->out();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(healthStatus(gw.port), 200);
    const std::size_t before = gw.residentBytes();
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
    EXPECT_TRUE(noConnections(gw)) << gw.consoleConnections();
    EXPECT_EQ(healthStatus(gw.port), 200);
}

TEST(HttpHostile, ResetsMidReplyAndUnreadPipelinesLeaveNoDescriptor) {
    ConsoleGateway gw;
    ASSERT_TRUE(gw.waitServing()) << gw.process->out();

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
    EXPECT_TRUE(noConnections(gw, 20s)) << gw.consoleConnections() << " connections left after the resets";
    // Clients that went away are no server error: no line for any of them.
    EXPECT_FALSE(gw.process->outputHas("Broken pipe")) << gw.process->out();
    EXPECT_FALSE(gw.process->outputHas("Connection reset")) << gw.process->out();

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
    EXPECT_TRUE(noConnections(gw, 20s)) << gw.consoleConnections() << " connections left after the unread pipelines";
    EXPECT_EQ(healthStatus(gw.port), 200);
}

TEST(HttpHostile, ClientThatNeverReadsIsDisconnected) {
    ConsoleGateway gw(ConsoleGateway::Env{{kWriteTimeoutVariable, "1000"}});
    ASSERT_TRUE(gw.waitServing()) << gw.process->out();
    ASSERT_TRUE(noConnections(gw)) << gw.consoleConnections();
    // Replies far beyond what the socket buffers hold, to a client that takes none of them.
    qstest::Client client(static_cast<std::uint16_t>(gw.port));
    int small = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string pages;
    for (int i = 0; i < 10000; ++i) pages += "GET /ui HTTP/1.1\r\nHost: t\r\n\r\n";
    ::fcntl(client.fd(), F_SETFL, O_NONBLOCK);
    ::send(client.fd(), pages.data(), pages.size(), MSG_NOSIGNAL);  // as much as the buffers take
    ASSERT_TRUE(gw.waitUntil([&] { return gw.consoleConnections() == 1; }, 5s));
    EXPECT_TRUE(noConnections(gw, 20s)) << "the connection is still held";
    EXPECT_EQ(healthStatus(gw.port), 200);
}

TEST(HttpHostile, AtTheCapTheLongestIdleConnectionMakesRoomElseNewOnesAreClosed) {
    NEED_MANY_DESCRIPTORS();
    ConsoleGateway gw(ConsoleGateway::Env{{kIdleTimeoutVariable, "120000"}, {kHeaderTimeoutVariable, "120000"}});
    ASSERT_TRUE(gw.waitServing()) << gw.process->out();
    ASSERT_TRUE(noConnections(gw)) << gw.consoleConnections();
    // Ten that have waited longest, then the rest of the cap; each idle after one request.
    constexpr std::size_t kOldest = 10;
    ClientSwarm held(gw.port);
    held.open(kOldest);
    ASSERT_TRUE(answeredOnEach(held, 0, gw));
    std::this_thread::sleep_for(50ms);  // the ten must have been idle longer than the rest (not seen from outside)
    held.open(kMaxConnections - kOldest);
    ASSERT_TRUE(answeredOnEach(held, kOldest, gw));
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < held.size(); ++i) answers.push_back(held.received(i));

    // Each newcomer is served; one of the oldest idle connections goes for each.
    constexpr std::size_t kNew = 3;
    ClientSwarm fresh(gw.port);
    fresh.open(kNew);
    for (std::size_t i = 0; i < kNew; ++i) fresh.send(i, kHealthRequest);
    auto answered = [&] {
        for (std::size_t i = 0; i < kNew; ++i)
            if (fresh.received(i).empty() || fresh.received(i).back() != '}') return false;
        return true;
    };
    ASSERT_TRUE(fresh.run(10s, answered, [&] { gw.process->out(); }));
    for (std::size_t i = 0; i < kNew; ++i) EXPECT_EQ(fresh.received(i).substr(0, 15), "HTTP/1.1 200 OK") << i;
    ASSERT_TRUE(held.run(5s, [&] { return held.closedCount() == kNew; }));
    for (std::size_t i = kOldest; i < held.size(); ++i) ASSERT_FALSE(held.closed(i)) << i;
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held.received(i), answers[i]) << i;  // nothing more
    EXPECT_TRUE(gw.process->waitForOutput(
        "HTTP server: 1024 connections open; closing the longest idle ones for new connections\n"));

    // Every connection busy with a request (a header still coming): nothing to make room with, so
    // a newcomer is closed at once and the others stay.
    for (std::size_t i = 0; i < held.size(); ++i)
        if (!held.closed(i)) held.send(i, "GET /health HTTP/1.1\r\n");
    for (std::size_t i = 0; i < kNew; ++i) fresh.send(i, "GET /health HTTP/1.1\r\n");
    ASSERT_TRUE(held.run(10s, [&] {
        for (std::size_t i = 0; i < held.size(); ++i)
            if (!held.closed(i) && held.bytesSent(i) <= kHealthRequest.size()) return false;
        return true;
    }));
    ASSERT_TRUE(fresh.run(10s, [&] {
        for (std::size_t i = 0; i < kNew; ++i)
            if (fresh.bytesSent(i) <= kHealthRequest.size()) return false;
        return true;
    }));
    ASSERT_TRUE(gw.waitUntil([&] { return unreadBytesAt(gw.port) == 0; }, 20s)) << "the server did not read them";
    ClientSwarm refused(gw.port);
    refused.open(3);
    EXPECT_TRUE(refused.run(5s));  // each closed by the server, with nothing sent
    for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(refused.received(i), "");
    EXPECT_TRUE(gw.process->waitForOutput("HTTP server: 1024 connections open; closing new connections\n"));
    EXPECT_EQ(held.closedCount(), kNew);
    EXPECT_EQ(fresh.closedCount(), 0u);

    for (std::size_t i = kOldest; i < kOldest + 10; ++i) held.close(i);
    EXPECT_TRUE(gw.waitUntil([&] { return gw.consoleConnections() <= kMaxConnections - 10; }, 10s))
        << gw.consoleConnections();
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
    ASSERT_TRUE(noConnections(gw)) << gw.consoleConnections();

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
    EXPECT_TRUE(noConnections(gw)) << gw.consoleConnections();
}

namespace {

std::atomic<int> lateStarted{0};

// Answers after a while, when the client that asked may be gone.
asio::awaitable<void> answerLate(HttpSession& session) {
    ++lateStarted;
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_await respond(session, 200, std::string_view("late"));
}

// Fails with a socket error of its own while its client is still there.
asio::awaitable<void> failWithSocketError(HttpSession&) {
    throw boost::system::system_error(asio::error::connection_refused);
    co_return;
}

}  // namespace

TEST(HttpHostile, AClientThatWentAwayIsNoServerError) {
    auto server = newHttpServer(4096);
    mount(*server, "late", answerLate);
    mount(*server, "socket", failWithSocketError);
    catchErrors(*server, serverErrorHandler);
    qstest::TestServer running(server);

    // Clients that reset while their reply is being prepared: the reply cannot be written, and
    // nothing is logged for it.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 20; ++i) {
        qstest::Client client(running.port());
        const int before = lateStarted;
        client.send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n");
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             lateStarted == before && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(1ms);
        ASSERT_GT(lateStarted, before) << i;
        client.reset();
    }
    EXPECT_TRUE(running.waitIdle(10s));
    EXPECT_EQ(testsupport::capturedStdout(), "");
    EXPECT_EQ(qstest::exchange(running.port(), "GET /late HTTP/1.1\r\n\r\n"), qstest::reply("200 OK", "late"));

    // A socket error of the handler's own, its client still there, is a failure like any other.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qstest::exchange(running.port(), "GET /socket HTTP/1.1\r\n\r\n"),
              qstest::jsonReply("500 Internal Server Error", R"({"error":{"code":10000,"message":"Unspecified error"}})"));
    EXPECT_EQ(testsupport::capturedStdout().rfind("Connection refused", 0), 0u);
}
