// The server's bounds: deadlines on each wait, the connection cap (the longest idle connection
// making room), and accepting again after the process ran out of descriptors. Time limits are
// lowered to a fraction of a second; every wait for the server has a generous upper bound, and a
// lower bound only where the fault would be an early close.
#include "support/http_test_server.h"

#include "quillserver/http_connection.h"
#include "quillserver/limits.h"
#include "support/stdout_capture.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>

using namespace qstest;
using namespace std::chrono_literals;

namespace {

// Works longer than any of the lowered time limits before answering.
asio::awaitable<void> slowHandler(HttpSession& s) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_await respond(s, 200, "slow");
}

const std::string kTimeout = reply("408 Request Timeout", "408 Request Timeout");

class QsLimits : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_DFL);
        server = newHttpServer(4096);
        server->timeouts = {.header = 600ms, .body = 600ms, .idle = 1000ms, .write = 600ms};
        mount(*server, "ok", okHandler);
        mount(*server, "slow", slowHandler);
        mount(*server, "huge", hugeHandler);
    }
    void start() { running = std::make_unique<TestServer>(server); }
    std::uint16_t port() const { return running->port(); }
    std::size_t open() {
        return running->onServer([this] { return server->connections.size(); });
    }
    // Waits until exactly n connections wait for `what`.
    bool waitWaiting(HttpConnection::Wait what, std::size_t n) {
        for (int i = 0; i < 500; ++i) {
            std::size_t count = running->onServer([this, what] {
                return static_cast<std::size_t>(std::count_if(server->connections.begin(), server->connections.end(),
                                                               [what](HttpConnection* c) { return c->waiting() == what; }));
            });
            if (count == n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool waitOpen(std::size_t n) {
        for (int i = 0; i < 500; ++i) {
            if (open() == n) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::shared_ptr<HttpServer> server;
    std::unique_ptr<TestServer> running;
};

}  // namespace

TEST_F(QsLimits, LimitsComeFromTheEnvironmentWhenValid) {
    struct Case {
        const char* value;
        std::chrono::milliseconds header;
        bool logged;
    };
    const Case cases[] = {{"2500", 2500ms, false},      {"0", kHeaderTimeout, true},  {"-5", kHeaderTimeout, true},
                          {"12ms", kHeaderTimeout, true}, {"", kHeaderTimeout, true}};
    for (const Case& c : cases) {
        ::setenv(kHeaderTimeoutVariable, c.value, 1);
        ::setenv(kIdleTimeoutVariable, "700", 1);
        testing::internal::CaptureStdout();
        auto s = newHttpServer(4096);
        std::string out = testsupport::capturedStdout();
        EXPECT_EQ(s->timeouts.header, c.header) << c.value;
        EXPECT_EQ(s->timeouts.idle, 700ms) << c.value;
        EXPECT_EQ(s->timeouts.body, kBodyTimeout) << c.value;
        EXPECT_EQ(s->timeouts.write, kWriteTimeout) << c.value;
        EXPECT_EQ(out.find("HTTP server: ignoring TAVRIN_HTTP_HEADER_TIMEOUT_MS=") != std::string::npos, c.logged)
            << c.value << ": " << out;
    }
    ::unsetenv(kHeaderTimeoutVariable);
    ::unsetenv(kIdleTimeoutVariable);
}

TEST_F(QsLimits, IdleConnectionsAreClosedSilently) {
    start();
    Client fresh(port());  // never sends a byte
    Client kept(port());   // one request, then nothing
    kept.send("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(kept.readReply(), kOkReply);
    EXPECT_FALSE(fresh.peerClosed(300ms));
    EXPECT_FALSE(kept.peerClosed(1ms));
    EXPECT_TRUE(fresh.peerClosed(10s));
    EXPECT_TRUE(kept.peerClosed(10s));
    EXPECT_TRUE(running->waitIdle());
}

TEST_F(QsLimits, EachRequestStartsTheIdleTimeAgain) {
    start();
    Client client(port());
    // Two and a half idle limits in all, never idle for half of one (the idle time is what is tested).
    for (int i = 0; i < 6; ++i) {
        client.send("GET /ok HTTP/1.1\r\n\r\n");
        ASSERT_EQ(client.readReply(), kOkReply) << i;
        std::this_thread::sleep_for(400ms);
    }
    client.send("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readReply(), kOkReply);
}

TEST_F(QsLimits, LateHeaderOrBodyIsAnswered408AndClosed) {
    start();
    struct Case {
        const char* name;
        std::string first;   // sent at once
        std::string drip;    // then one byte of it every 100 ms, until the server answers
    };
    const Case cases[] = {
        {"header", "GET /ok HTTP/1.1\r\n", std::string(100, 'X')},
        {"leading empty lines", "\r\n", std::string(100, '\n')},
        {"body", "POST /ok HTTP/1.1\r\nContent-Length: 200\r\n\r\nabc", std::string(190, 'b')},
    };
    for (const Case& c : cases) {
        Client client(port());
        client.send(c.first);
        std::string answer;
        auto began = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < c.drip.size() && answer.empty(); ++i) {
            if (!client.send(c.drip.substr(i, 1))) break;
            client.readSome(answer, 100ms);
        }
        answer += client.readAll(10s);
        EXPECT_EQ(answer, kTimeout) << c.name;
        // The drip never moves the deadline: the answer comes long before the drip would end.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 8s) << c.name;
    }
    EXPECT_TRUE(running->waitIdle());
    EXPECT_EQ(exchange(port(), "GET /ok HTTP/1.1\r\n\r\n"), kOkReply);
}

TEST_F(QsLimits, HandlerTimeIsNotLimited) {
    start();
    Client client(port());
    client.send("GET /slow HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readReply(10s), reply("200 OK", "slow"));
    client.send("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readReply(), kOkReply);
}

TEST_F(QsLimits, ClientThatStopsReadingIsDisconnected) {
    start();
    Client stalled(port());
    int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    stalled.send("GET /huge HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(waitOpen(1));
    // The 32 MB reply cannot be taken; the connection goes once the write limit has passed.
    EXPECT_TRUE(running->waitIdle(10s));
    EXPECT_EQ(exchange(port(), "GET /ok HTTP/1.1\r\n\r\n"), kOkReply);
}

TEST_F(QsLimits, AtTheCapTheLongestIdleConnectionMakesRoom) {
    server->maxConnections = 3;
    server->timeouts.idle = server->timeouts.header = 20s;
    start();
    auto oldest = std::make_unique<Client>(port());  // idle since it connected
    ASSERT_TRUE(waitOpen(1));
    ASSERT_TRUE(waitWaiting(HttpConnection::Wait::Idle, 1));  // its wait began before the others'
    Client busy(port());
    busy.send("GET /ok HTTP/1.1\r\n");  // a header still coming: not idle
    ASSERT_TRUE(waitWaiting(HttpConnection::Wait::Header, 1));
    auto kept = std::make_unique<Client>(port());  // idle between two requests
    kept->send("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(kept->readReply(), kOkReply);
    ASSERT_TRUE(waitWaiting(HttpConnection::Wait::Idle, 2));

    testing::internal::CaptureStdout();
    // Each newcomer is served in place of the connection idle the longest.
    Client first(port());
    first.send("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(first.readReply(), kOkReply);
    EXPECT_TRUE(oldest->peerClosed(5s));
    Client second(port());
    second.send("GET /ok HTTP/1.1\r\n\r\n");
    EXPECT_EQ(second.readReply(), kOkReply);
    EXPECT_TRUE(kept->peerClosed(5s));
    // The busy one was never a candidate, and the newcomers stay.
    busy.send("\r\n");
    EXPECT_EQ(busy.readReply(), kOkReply);
    for (Client* c : {&first, &second}) {
        c->send("GET /ok HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c->readReply(), kOkReply);
    }
    EXPECT_TRUE(waitOpen(3));
    EXPECT_EQ(testsupport::capturedStdout(),
              "HTTP server: 3 connections open; closing the longest idle ones for new connections\n");
}

TEST_F(QsLimits, AtTheCapWithNoIdleConnectionNewOnesAreClosedAtOnce) {
    server->maxConnections = 3;
    server->timeouts.idle = server->timeouts.header = 20s;
    start();
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Client>(port()));
        held.back()->send("GET /ok HTTP/1.1\r\n");
    }
    ASSERT_TRUE(waitWaiting(HttpConnection::Wait::Header, 3));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i) {
        Client refused(port());
        EXPECT_TRUE(refused.peerClosed(5s)) << i;
    }
    for (auto& client : held) {  // the held ones are served as usual
        client->send("\r\n");
        EXPECT_EQ(client->readReply(), kOkReply);
    }
    held.pop_back();
    ASSERT_TRUE(waitOpen(2));
    EXPECT_EQ(exchange(port(), "GET /ok HTTP/1.1\r\n\r\n"), kOkReply);
    EXPECT_EQ(testsupport::capturedStdout(), "HTTP server: 3 connections open; closing new connections\n");
}

// The process runs out of descriptors while clients wait to be accepted: accepting fails for a
// while, is tried again, and serves them once descriptors are back.
TEST_F(QsLimits, AcceptingResumesAfterTheProcessRanOutOfDescriptors) {
    server->descriptorLimit = 1 << 20;  // the throttle alone would not see this coming
    start();
    EXPECT_EQ(exchange(port(), "GET /ok HTTP/1.1\r\n\r\n"), kOkReply);
    ASSERT_TRUE(running->waitIdle());

    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<Client>(port(), false));
    testing::internal::CaptureStdout();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    low.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor anywhere in the process
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (auto& client : waiting) {
        client->connect();
        client->send("GET /ok HTTP/1.1\r\n\r\n");
    }
    // Several retries' worth.
    std::string early;
    bool answered = waiting[0]->readSome(early, 700ms);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(answered) << early;

    for (auto& client : waiting) EXPECT_EQ(client->readReply(30s), kOkReply);
    std::string out = testsupport::capturedStdout();
    EXPECT_EQ(out,
              "ERROR: HTTP server: accept failed: Too many open files; trying again\n"
              "HTTP server: accepting again\n");
}
