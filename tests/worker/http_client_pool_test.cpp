/*
 * Tests HttpClientPool against a loopback HTTP(S) server. TestServer runs its own io_context on a
 * separate thread and records each request under a mutex. It then answers, stays silent or holds
 * the answer until the test releases it, so time-outs and pool limits can be driven from the test
 * thread. The client side runs on another io_context on the test thread: capture starts
 * pool.request, awaitRequest stores the outcome, and runUntil pumps the loop until a condition
 * holds. The tests cover the bytes on the wire, redirects, the response body limit, time-outs
 * counted from the call, the waiting list, and TLS certificate and name checks.
 */
#include "worker/http_client_pool.h"

#include "support/process.h"
#include "utils/co_spawn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin::utils;
using namespace tavrin::worker;

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// A loopback HTTP(S) server on its own thread: one request per connection, answered as the test's
// behaviour says.

struct Recorded {
    // The server's number for the connection that carried this request, starting at 1, so tests
    // can tell a new connection from a reused one.
    int connection = 0;
    std::string method;
    std::string target;
    HttpHeaderLines headers;  // in the order received
    std::string body;
    std::string serverName;  // the TLS SNI name, if any

    // Collects every header whose name matches ignoring case, in received order. An absent header
    // gives an empty list, which tests compare against to show that a header was not sent.
    std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> values;
        for (const auto& h : headers) {
            if (strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0) values.push_back(h.second);
        }
        return values;
    }
};

struct Reply {
    // Answer replies at once. Silent never replies and waits for the client to close. Hold replies
    // only once releaseOne or releaseAll lets its ticket through.
    enum Mode { Answer, Silent, Hold } mode = Answer;
    int status = 200;
    HttpHeaderLines headers;
    std::string body;
};

class TestServer {
public:
    using Behaviour = std::function<Reply(const Recorded&)>;

    // Binding to port 0 lets the system pick a free port, which is read back before the accept
    // loop starts. acceptor_ is declared after io_, so it is built on a ready loop. The thread
    // starts last, once the loop already has work.
    explicit TestServer(Behaviour behaviour, std::shared_ptr<ssl::context> tls = nullptr)
        : behaviour_(std::move(behaviour)), tls_(std::move(tls)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, acceptLoop(this), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    // Stopping the loop ends held and silent sessions without an answer. The join must follow so
    // that the thread no longer touches members while they are destroyed.
    ~TestServer() {
        io_.stop();
        thread_.join();
    }

    uint16_t port() const { return port_; }

    // Returns a copy taken under the lock, because the server thread appends while tests read.
    std::vector<Recorded> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counts accepted connections, including those whose TLS handshake then failed.
    int connections() const { return connections_; }
    int held() const { return held_; }
    int tlsFailures() const { return tlsFailures_; }
    // Lets one held request (oldest first) be answered.
    void releaseOne() { ++released_; }
    // Adding 1000 passes every ticket below that, including tickets not yet taken, so later Hold
    // requests are answered at once.
    void releaseAll() { released_ += 1000; }

private:
    static asio::awaitable<void> acceptLoop(TestServer* self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            // An accept error, such as the acceptor closing when the loop stops, ends the loop for
            // good.
            if (ec) co_return;
            // The id is taken before any handshake, so numbering follows accept order.
            const int id = ++self->connections_;
            if (self->tls_) {
                asio::co_spawn(self->io_, tlsSession(self, std::move(socket), id), asio::detached);
            } else {
                asio::co_spawn(self->io_, plainSession(self, std::move(socket), id), asio::detached);
            }
        }
    }

    static asio::awaitable<void> plainSession(TestServer* self, tcp::socket socket, int id) {
        co_await serve(self, socket, socket, id, "");
    }

    static asio::awaitable<void> tlsSession(TestServer* self, tcp::socket socket, int id) {
        ssl::stream<tcp::socket> stream(std::move(socket), *self->tls_);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        // A failed handshake is only counted and no request is recorded, which is how the TLS
        // tests see that nothing reached HTTP.
        if (ec) {
            ++self->tlsFailures_;
            co_return;
        }
        // SSL_get_servername returns null when the client sent no SNI; that becomes an empty name.
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        // The raw socket travels beside the TLS stream for the silent wait and the final shutdown.
        co_await serve(self, stream, stream.next_layer(), id, name ? name : "");
    }

    template <class Stream>
    static asio::awaitable<void> serve(TestServer* self, Stream& stream, tcp::socket& socket, int id,
                                       std::string serverName) {
        beast::flat_buffer buffer;
        beast::http::request<beast::http::string_body> req;
        // One request per connection: the session reads a single message and never loops.
        auto [readError, n] =
            co_await beast::http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        (void)n;
        // A client that disconnects or sends a malformed request leaves no record.
        if (readError) co_return;
        Recorded rec;
        rec.connection = id;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        rec.body = req.body();
        rec.serverName = serverName;
        {
            // Recorded before the behaviour runs, so silent and held requests already show in
            // requests().
            std::lock_guard lock(self->mutex_);
            self->requests_.push_back(rec);
        }
        Reply reply = self->behaviour_(rec);
        if (reply.mode == Reply::Silent) {
            // Never answer; wait until the client goes away.
            char byte;
            // The read completes only when the peer closes or the loop stops. Under TLS it reads
            // raw bytes, whose content is never looked at.
            co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        if (reply.mode == Reply::Hold) {
            // Tickets are handed out from 0 in arrival order, and ticket n is answered once
            // released_ exceeds n. With tickets 0 to 2 held, one releaseOne makes released_ 1 and
            // frees ticket 0 only.
            const int ticket = self->held_++;
            asio::steady_timer tick(socket.get_executor());
            // Polled every 2 ms rather than signalled, because releases come from the test thread
            // while this runs on the server's.
            while (self->released_ <= ticket) {
                tick.expires_after(2ms);
                co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
        // 11 is HTTP/1.1 in Beast's version numbering.
        beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(reply.status), 11};
        for (const auto& [name, value] : reply.headers) res.insert(name, value);
        // Connection: close together with the shutdown below gives each connection exactly one
        // exchange, so every further request needs a new connection.
        res.set(beast::http::field::connection, "close");
        res.body() = reply.body;
        // prepare_payload sets Content-Length from the body.
        res.prepare_payload();
        co_await beast::http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        // Shutdown errors are ignored because the client may already have gone.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    Behaviour behaviour_;
    std::shared_ptr<ssl::context> tls_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Recorded> requests_;
    std::atomic<int> connections_{0};
    std::atomic<int> held_{0};
    std::atomic<int> released_{0};
    std::atomic<int> tlsFailures_{0};
};

// The default behaviour. Tests read the X-Server header back to check response headers.
Reply answerOk(const Recorded&) { return Reply{Reply::Answer, 200, {{"X-Server", "test"}}, "ok"}; }

// ---------------------------------------------------------------------------------------------
// The client side runs on the test thread's event loop.

struct RequestOutcome {
    // How many times awaitRequest finished. Tests expect exactly 1, so a late second completion
    // would show up here.
    int completions = 0;
    bool ok = false;
    HttpResponse response;
    std::string error;
    // CatchableError::kind() for the library's errors, or std::exception for anything else.
    std::string kind;
    // Completion time, compared with a start time to check time-outs.
    std::chrono::steady_clock::time_point end;
};

// Takes the request's awaitable rather than the pool: a frame that held the pool would keep a
// request that waits for ever alive together with the pool.
asio::awaitable<void> awaitRequest(asio::awaitable<HttpResponse> request, RequestOutcome* out) {
    try {
        HttpResponse response = co_await std::move(request);
        out->response = std::move(response);
        out->ok = true;
    } catch (const CatchableError& e) {
        out->error = e.what();
        out->kind = e.kind();
    } catch (const std::exception& e) {
        out->error = e.what();
        out->kind = "std::exception";
    }
    // Stamped whether the request succeeded or threw.
    out->end = std::chrono::steady_clock::now();
    ++out->completions;
}

asio::awaitable<void> capture(const HttpClientPool& pool, std::string url, std::string method, HttpHeaderLines headers,
                              std::string body, int64_t timeoutMs, RequestOutcome* out) {
    // Not a coroutine itself: it calls pool.request at once and passes on only the resulting
    // awaitable, so no frame keeps the pool reference.
    return awaitRequest(pool.request(std::move(url), std::move(method), std::move(headers), std::move(body), timeoutMs),
                        out);
}

// Runs the loop until `done` holds, at most `limit`.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // False means the condition did not hold in time; callers wrap the call in ASSERT_TRUE.
        if (std::chrono::steady_clock::now() > deadline) return false;
        // run_for returns once the loop runs out of work and leaves it stopped, so restart is
        // needed before every run.
        io.restart();
        // When nothing ran and the loop is stopped, a short sleep keeps the wait from spinning
        // while the server thread works.
        if (io.run_for(5ms) == 0 && io.stopped()) std::this_thread::sleep_for(1ms);
    }
    return true;
}

void runFor(asio::io_context& io, std::chrono::milliseconds time) {
    // A condition that never holds turns runUntil into a plain run for the given time.
    runUntil(io, [] { return false; }, time);
}

std::string base(const TestServer& server, const char* scheme = "http", const char* host = "127.0.0.1") {
    // No trailing slash, so callers append the path. The host text may differ from the bound
    // address, as the TLS tests use localhost.
    return std::string(scheme) + "://" + host + ":" + std::to_string(server.port());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(HttpClientPool, SendsBodiesAndHeadersExactly) {
    TestServer server(answerOk);
    asio::io_context io;
    // Three clients. Each request gives its client back, so all three are idle at the end.
    auto pool = newHttpClientPool(3);
    const HttpHeaderLines forward = {{"Connection", "close"}, {"User-Agent", "tavrin"}};
    const std::string json = R"({"timestamp":"2024-01-02T03:04:05.678Z","payload":"40AABB","content":{}})";

    struct Case {
        std::string method;
        HttpHeaderLines headers;
        std::string body;
        std::vector<std::string> userAgents;
    } cases[] = {
        {"POST", forward, json, {"tavrin"}},
        {"PUT", forward, json, {"tavrin"}},
        {"PUT", {{"user-agent", "other/1"}}, "x", {"other/1"}},  // any case replaces the default
        {"POST", {}, "", {kDefaultHttpUserAgent}},
    };
    std::vector<RequestOutcome> outcomes(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Resets every outcome before each case; earlier coroutines have already finished, so
        // nothing writes into them later.
        outcomes.assign(outcomes.size(), RequestOutcome{});
        const auto& c = cases[i];
        // The fragment is never sent but the query is, as the target check below shows.
        spawnDetached(io, capture(pool, base(server) + "/ingest/" + std::to_string(i) + "?q=1#frag", c.method,
                                  c.headers, c.body, 5000, &outcomes[i]));
        ASSERT_TRUE(runUntil(io, [&] { return outcomes[i].completions == 1; })) << i;
        ASSERT_TRUE(outcomes[i].ok) << outcomes[i].error;
        EXPECT_EQ(outcomes[i].response.status, 200);
        EXPECT_EQ(outcomes[i].response.body, "ok");
        EXPECT_EQ(outcomes[i].response.header("x-server"), "test");

        // Index i is this case's request, because each case waits for its answer before the next
        // starts.
        const Recorded rec = server.requests().at(i);
        EXPECT_EQ(rec.method, c.method);
        EXPECT_EQ(rec.target, "/ingest/" + std::to_string(i) + "?q=1");
        EXPECT_EQ(rec.body, c.body);
        // Host comes from the URL, once, with the port.
        EXPECT_EQ(rec.all("Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
        EXPECT_EQ(rec.all("User-Agent"), c.userAgents) << i;
        // An empty body sends no Content-Length at all rather than zero.
        if (c.body.empty()) {
            EXPECT_TRUE(rec.all("Content-Length").empty());
        } else {
            EXPECT_EQ(rec.all("Content-Length"), std::vector<std::string>{std::to_string(c.body.size())});
        }
        // Only the first two cases pass both headers, so only they have exactly four: Connection,
        // User-Agent, Host and Content-Length.
        if (i < 2) {
            EXPECT_EQ(rec.all("Connection"), std::vector<std::string>{"close"});
            // Exactly the caller's headers plus Host and Content-Length.
            EXPECT_EQ(rec.headers.size(), 4u);
        }
    }
    EXPECT_EQ(pool.idleCount(), 3u);
}

TEST(HttpClientPool, ErrorStatusIsAResponse) {
    // A 503 still completes as a response, and the status is left to the caller.
    TestServer server([](const Recorded&) { return Reply{Reply::Answer, 503, {}, "busy"}; });
    asio::io_context io;
    auto pool = newHttpClientPool(1);
    RequestOutcome out;
    spawnDetached(io, capture(pool, base(server) + "/", "POST", {}, "{}", 5000, &out));
    ASSERT_TRUE(runUntil(io, [&] { return out.completions == 1; }));
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.response.status, 503);
    EXPECT_EQ(out.response.body, "busy");
}

TEST(HttpClientPool, FollowsAtMostFiveRedirects) {
    // /hop/N answers 307 to /hop/N-1 until /hop/0, which answers 200.
    TestServer server([](const Recorded& rec) {
        // N is read from the last path segment.
        const int n = std::stoi(rec.target.substr(rec.target.rfind('/') + 1));
        if (n == 0) return Reply{Reply::Answer, 200, {}, "arrived"};
        return Reply{Reply::Answer, 307, {{"Location", "/hop/" + std::to_string(n - 1)}}, ""};
    });
    asio::io_context io;
    auto pool = newHttpClientPool(1);

    RequestOutcome five;
    spawnDetached(io, capture(pool, base(server) + "/hop/5", "POST", {{"User-Agent", "tavrin"}}, "body", 5000, &five));
    ASSERT_TRUE(runUntil(io, [&] { return five.completions == 1; }));
    ASSERT_TRUE(five.ok) << five.error;
    EXPECT_EQ(five.response.status, 200);
    EXPECT_EQ(five.response.body, "arrived");
    auto recs = server.requests();
    // Five redirects are allowed: /hop/5 down to /hop/0 makes six requests in total.
    ASSERT_EQ(recs.size(), 6u);
    for (const auto& rec : recs) {  // 307 repeats the request as it was
        EXPECT_EQ(rec.method, "POST");
        EXPECT_EQ(rec.body, "body");
    }
    EXPECT_EQ(recs.back().target, "/hop/0");

    RequestOutcome six;
    // /hop/6 sends six requests, /hop/6 to /hop/1. The 307 from /hop/1 would be the sixth
    // redirect, so the request fails, leaving twelve requests overall with /hop/1 last.
    spawnDetached(io, capture(pool, base(server) + "/hop/6", "POST", {}, "body", 5000, &six));
    ASSERT_TRUE(runUntil(io, [&] { return six.completions == 1; }));
    // The sixth redirect is not followed: the request fails.
    EXPECT_FALSE(six.ok);
    EXPECT_EQ(six.kind, "HttpClientError");
    EXPECT_EQ(six.error, "Too many redirects: more than 5");
    recs = server.requests();
    ASSERT_EQ(recs.size(), 12u);
    EXPECT_EQ(recs.back().target, "/hop/1");
    // The client is given back after a failed redirect chain too.
    EXPECT_EQ(pool.idleCount(), 1u);
}

// A body up to the limit is read whole; a longer one is left unread, and the answer still counts.
TEST(HttpClientPool, ResponseBodyIsReadUpToTheLimit) {
    TestServer server([](const Recorded& rec) {
        // The path is the size of the body the server sends back.
        const std::size_t size = std::stoul(rec.target.substr(1));
        return Reply{Reply::Answer, 200, {}, std::string(size, 'x')};
    });
    asio::io_context io;
    auto pool = newHttpClientPool(1);
    struct Case {
        std::size_t size;
        bool truncated;
    } cases[] = {{1024, false}, {kHttpMaxResponseBody, false}, {kHttpMaxResponseBody + 1, true}, {20u << 20, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        RequestOutcome out;
        spawnDetached(io, capture(pool, base(server) + "/" + std::to_string(c.size), "POST", {}, "{}", 5000, &out));
        ASSERT_TRUE(runUntil(io, [&] { return out.completions == 1; }));
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(out.response.status, 200);
        EXPECT_EQ(out.response.bodyTruncated, c.truncated);
        EXPECT_LE(out.response.body.size(), kHttpMaxResponseBody);
        if (!c.truncated) {
            EXPECT_EQ(out.response.body.size(), c.size);
        }
        // The client returns to the pool even when part of the body was left unread.
        EXPECT_EQ(pool.idleCount(), 1u);
    }
}

TEST(HttpClientPool, SeeOtherContinuesAsGetWithoutBody) {
    std::string target;
    // The behaviour needs the server's own port for an absolute Location, so it reaches the server
    // through a pointer set just after construction. No request can arrive before then.
    TestServer* self = nullptr;
    TestServer server([&](const Recorded& rec) {
        if (rec.target == "/form") {
            return Reply{Reply::Answer, 303, {{"Location", base(*self) + "/result"}}, ""};
        }
        return Reply{Reply::Answer, 200, {}, "result"};
    });
    self = &server;
    asio::io_context io;
    auto pool = newHttpClientPool(1);
    RequestOutcome out;
    spawnDetached(io, capture(pool, base(server) + "/form", "POST", {{"Content-Type", "application/json"}}, "{}", 5000,
                              &out));
    ASSERT_TRUE(runUntil(io, [&] { return out.completions == 1; }));
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.response.body, "result");
    auto recs = server.requests();
    ASSERT_EQ(recs.size(), 2u);
    // 303 turns the POST into a GET with no body, no Content-Length and without the caller's
    // Content-Type.
    EXPECT_EQ(recs[1].method, "GET");
    EXPECT_EQ(recs[1].target, "/result");
    EXPECT_EQ(recs[1].body, "");
    EXPECT_TRUE(recs[1].all("Content-Length").empty());
    EXPECT_TRUE(recs[1].all("Content-Type").empty());
}

TEST(HttpClientPool, SilentServerTimesOutAndTheClientConnectsAnew) {
    std::atomic<bool> silent{true};
    // The atomic flag is written on the test thread and read on the server's.
    TestServer server([&](const Recorded& rec) { return silent ? Reply{Reply::Silent} : answerOk(rec); });
    asio::io_context io;
    auto pool = newHttpClientPool(1);

    RequestOutcome out;
    const auto start = std::chrono::steady_clock::now();
    spawnDetached(io, capture(pool, base(server) + "/", "POST", {}, "{}", 300, &out));
    ASSERT_TRUE(runUntil(io, [&] { return out.completions == 1; }));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, "RequestTimeoutError");
    // The message carries the time-out in milliseconds.
    EXPECT_EQ(out.error, "timeout=300ms");
    EXPECT_GE(out.end - start, 300ms);
    // The timed-out client is counted as idle again.
    EXPECT_EQ(pool.idleCount(), 1u);  // given back, closed

    silent = false;
    RequestOutcome next;
    spawnDetached(io, capture(pool, base(server) + "/", "POST", {}, "{}", 5000, &next));
    ASSERT_TRUE(runUntil(io, [&] { return next.completions == 1; }));
    ASSERT_TRUE(next.ok) << next.error;
    // The closed client opens a fresh connection, so the server sees a second one and records the
    // request on it.
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.requests().back().connection, 2);
}

TEST(HttpClientPool, LateAnswerCompletesNothing) {
    TestServer server([](const Recorded&) { return Reply{Reply::Hold, 200, {}, "late"}; });
    asio::io_context io;
    auto pool = newHttpClientPool(1);
    RequestOutcome out;
    spawnDetached(io, capture(pool, base(server) + "/", "PUT", {}, "{}", 200, &out));
    ASSERT_TRUE(runUntil(io, [&] { return out.completions == 1; }));
    EXPECT_EQ(out.error, "timeout=200ms");
    // The server answers only after the time-out. Running 200 ms more gives the late answer time
    // to arrive, and completions must stay at one.
    server.releaseAll();
    runFor(io, 200ms);
    EXPECT_EQ(out.completions, 1);
    EXPECT_EQ(out.kind, "RequestTimeoutError");
    EXPECT_EQ(pool.idleCount(), 1u);
}

TEST(HttpClientPool, AtMostSizeRequestsInFlightAndWaitersInOrder) {
    TestServer server([](const Recorded&) { return Reply{Reply::Hold, 200, {}, "done"}; });
    asio::io_context io;
    // Three clients and five requests: three reach the server and are held, two wait in the pool.
    auto pool = newHttpClientPool(3);
    std::vector<RequestOutcome> outs(5);
    for (int i = 0; i < 5; ++i) {
        spawnDetached(io, capture(pool, base(server) + "/" + std::to_string(i), "POST", {}, "{}", 10000, &outs[i]));
    }
    ASSERT_TRUE(runUntil(io, [&] { return server.held() == 3; }));
    // The extra time shows that no fourth connection starts while all clients are busy.
    runFor(io, 100ms);  // nothing more starts while three are in flight
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(pool.idleCount(), 0u);
    EXPECT_EQ(pool.waiterCount(), 2u);

    // Each release ends one exchange. Its client goes to the oldest waiter, which arrives as the
    // next held request.
    server.releaseOne();
    ASSERT_TRUE(runUntil(io, [&] { return server.held() == 4; }));
    EXPECT_EQ(pool.waiterCount(), 1u);
    server.releaseOne();
    ASSERT_TRUE(runUntil(io, [&] { return server.held() == 5; }));
    EXPECT_EQ(pool.waiterCount(), 0u);

    auto recs = server.requests();
    ASSERT_EQ(recs.size(), 5u);
    // Only the last two are checked: the first three start together and may reach the server in
    // any order.
    EXPECT_EQ(recs[3].target, "/3");  // the oldest waiter first
    EXPECT_EQ(recs[4].target, "/4");

    server.releaseAll();
    ASSERT_TRUE(runUntil(io, [&] {
        for (const auto& o : outs) {
            if (o.completions != 1) return false;
        }
        return true;
    }));
    for (const auto& o : outs) EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(pool.idleCount(), 3u);
}

TEST(HttpClientPool, DequeueAndEnqueue) {
    asio::io_context io;
    auto pool = newHttpClientPool(1);
    EXPECT_EQ(pool.size(), 1);
    // With one idle client the first promise is already fulfilled, and the next two become waiters
    // in call order.
    auto first = pool.dequeue();
    EXPECT_TRUE(first.done());
    auto second = pool.dequeue();
    auto third = pool.dequeue();
    EXPECT_FALSE(second.done());
    EXPECT_EQ(pool.waiterCount(), 2u);

    // Capture the client through a waiting coroutine.
    HttpClientRef lent;
    // The client is taken out of the promise by a coroutine awaiting wait(). io.run() returns once
    // that coroutine has finished.
    spawnDetached(io, [](Promise<HttpClientRef> p, HttpClientRef* out) -> asio::awaitable<void> {
        *out = co_await p.wait();
    }(first, &lent));
    io.run();
    ASSERT_TRUE(lent);

    // Handing the client back fulfils the oldest waiter directly, so the idle list stays empty.
    pool.enqueue(lent);
    EXPECT_TRUE(second.done());
    EXPECT_FALSE(third.done());
    EXPECT_EQ(pool.idleCount(), 0u);
    pool.enqueue(std::make_shared<HttpClient>());  // to the oldest remaining waiter
    EXPECT_TRUE(third.done());
    pool.enqueue(std::make_shared<HttpClient>());  // no waiter left: back to the idle clients
    EXPECT_EQ(pool.idleCount(), 1u);
    EXPECT_EQ(pool.waiterCount(), 0u);
}

// The time-out counts from the call: a request that waits for a client has only what is left of
// it for the exchange, and one that waits past it leaves the waiting list and fails.
TEST(HttpClientPool, TimeSpentWaitingCountsAgainstTheTimeOut) {
    TestServer server([](const Recorded&) { return Reply{Reply::Hold, 200, {}, "done"}; });
    asio::io_context io;
    auto pool = newHttpClientPool(1);

    RequestOutcome first, second, third;
    const auto start = std::chrono::steady_clock::now();
    spawnDetached(io, capture(pool, base(server) + "/1", "POST", {}, "{}", 20000, &first));
    ASSERT_TRUE(runUntil(io, [&] { return server.held() == 1; }));
    // second has 400 ms and third 2000 ms, both queued behind first's held exchange.
    spawnDetached(io, capture(pool, base(server) + "/2", "POST", {}, "{}", 400, &second));
    spawnDetached(io, capture(pool, base(server) + "/3", "POST", {}, "{}", 2000, &third));
    EXPECT_TRUE(runUntil(io, [&] { return pool.waiterCount() == 2; }));

    // The second never gets the client: it gives up its place after its 400 ms.
    ASSERT_TRUE(runUntil(io, [&] { return second.completions == 1; }));
    EXPECT_EQ(second.kind, "RequestTimeoutError");
    EXPECT_EQ(second.error, "timeout=400ms");
    // Timed from start, taken just before first was spawned, so the gap is at least 400 ms.
    EXPECT_GE(second.end - start, 400ms);
    EXPECT_EQ(pool.waiterCount(), 1u);

    // The third gets the client after about 1400 ms of waiting; the server holds it, and it fails
    // when its 2000 ms from the call are up, not 2000 ms after it got the client.
    runFor(io, 1000ms);
    server.releaseOne();
    ASSERT_TRUE(runUntil(io, [&] { return first.completions == 1 && server.held() == 2; }));
    EXPECT_TRUE(first.ok) << first.error;
    ASSERT_TRUE(runUntil(io, [&] { return third.completions == 1; }));
    EXPECT_EQ(third.error, "timeout=2000ms");
    EXPECT_GE(third.end - start, 2000ms);
    // Counted from the call, third fails near 2000 ms. Counted from getting the client at about
    // 1400 ms, it would fail near 3400 ms, past this bound.
    EXPECT_LT(third.end - start, 2900ms);  // counted from the client, it would be 3400 ms
    // second never reached the server; only first and third did.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(pool.idleCount(), 1u);
    EXPECT_EQ(pool.waiterCount(), 0u);
    server.releaseAll();
}

// A pool without clients: every request waits until its time-out, then fails.
TEST(HttpClientPool, PoolWithoutClientsTimesEveryRequestOut) {
    TestServer server(answerOk);
    asio::io_context io;
    // With size 0 no client is ever handed out, so the request joins the waiting list and leaves
    // it when it times out.
    auto pool = newHttpClientPool(0);
    RequestOutcome out;
    spawnDetached(io, capture(pool, base(server) + "/", "POST", {}, "{}", 50, &out));
    EXPECT_TRUE(runUntil(io, [&] { return pool.waiterCount() == 1; }));
    ASSERT_TRUE(runUntil(io, [&] { return out.completions == 1; }));
    EXPECT_EQ(out.error, "timeout=50ms");
    EXPECT_EQ(pool.waiterCount(), 0u);
    // No connection is ever opened.
    EXPECT_EQ(server.connections(), 0);
}

// At most `maxWaiters` requests wait; one more fails at once, and the place it would have taken
// is free again for the next request as soon as a waiter leaves.
TEST(HttpClientPool, FullWaitingListRefusesAtOnce) {
    TestServer server([](const Recorded&) { return Reply{Reply::Hold, 200, {}, "done"}; });
    asio::io_context io;
    // The third argument caps the waiting list at 2. Without it the cap is kHttpPoolMaxWaiters.
    auto pool = newHttpClientPool(1, {}, 2);
    EXPECT_EQ(pool.maxWaiters(), 2u);
    EXPECT_EQ(newHttpClientPool(3).maxWaiters(), kHttpPoolMaxWaiters);

    std::vector<RequestOutcome> outs(5);
    auto start = [&](int i) {
        spawnDetached(io, capture(pool, base(server) + "/" + std::to_string(i), "POST", {}, "{}", 20000, &outs[i]));
    };
    // Request 0 takes the only client and is held; 1 and 2 fill the waiting list; 3 is refused at
    // once.
    start(0);
    ASSERT_TRUE(runUntil(io, [&] { return server.held() == 1; }));
    start(1);
    start(2);
    start(3);
    ASSERT_TRUE(runUntil(io, [&] { return outs[3].completions == 1; }));
    EXPECT_EQ(outs[3].kind, "RequestQueueFullError");
    EXPECT_EQ(outs[3].error, "queue full: 2 requests waiting");
    EXPECT_EQ(pool.waiterCount(), 2u);

    server.releaseOne();  // the first ends, the oldest waiter takes the client
    ASSERT_TRUE(runUntil(io, [&] { return server.held() == 2 && pool.waiterCount() == 1; }));
    // Request 4 takes the place freed in the waiting list.
    start(4);
    EXPECT_TRUE(runUntil(io, [&] { return pool.waiterCount() == 2; }));
    server.releaseAll();
    ASSERT_TRUE(runUntil(io, [&] {
        return outs[0].completions + outs[1].completions + outs[2].completions + outs[4].completions == 4;
    }));
    for (int i : {0, 1, 2, 4}) EXPECT_TRUE(outs[i].ok) << i << ": " << outs[i].error;
    auto recs = server.requests();
    ASSERT_EQ(recs.size(), 4u);
    // Request 4 reached the server last, after 1 and 2.
    EXPECT_EQ(recs[3].target, "/4");
}

TEST(HttpClientPool, LoopDestroyedWithRequestsInFlight) {
    // Hold with the default status and an empty body, never released.
    TestServer server([](const Recorded&) { return Reply{Reply::Hold}; });
    asio::io_context io;
    auto pool = newHttpClientPool(1);
    RequestOutcome inFlight, waiting;
    // Both requests get 10 s, far longer than the test lasts, so they are still pending when it
    // ends.
    spawnDetached(io, capture(pool, base(server) + "/", "POST", {}, "{}", 10000, &inFlight));
    spawnDetached(io, capture(pool, base(server) + "/", "POST", {}, "{}", 10000, &waiting));
    ASSERT_TRUE(runUntil(io, [&] { return server.held() == 1; }));
    EXPECT_EQ(pool.waiterCount(), 1u);
    EXPECT_EQ(inFlight.completions + waiting.completions, 0);
    // Everything is freed with the pool and the loop; nothing completes.
}

TEST(HttpClientPool, ConnectionAndUrlFailures) {
    // A port that was open a moment ago and is closed now.
    uint16_t closedPort;
    {
        asio::io_context probe;
        // Binds a free port and closes it at the end of the block, so a connection there is
        // refused.
        tcp::acceptor a(probe, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closedPort = a.local_endpoint().port();
    }
    asio::io_context io;
    auto pool = newHttpClientPool(2);
    // Each fails before any HTTP exchange: a refused connection, a scheme other than http or
    // https, no host, a port above 65535 and a name in the reserved .invalid domain.
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(closedPort) + "/",
        "ftp://127.0.0.1/",
        "http:///nohost",
        "http://127.0.0.1:99999/",
        "http://name.invalid/",
    };
    for (const auto& url : urls) {
        RequestOutcome out;
        spawnDetached(io, capture(pool, url, "POST", {}, "{}", 5000, &out));
        ASSERT_TRUE(runUntil(io, [&] { return out.completions == 1; })) << url;
        EXPECT_FALSE(out.ok) << url;
        EXPECT_EQ(out.kind, "HttpClientError") << url << ": " << out.error;
        // The client returns to the pool after each failure.
        EXPECT_EQ(pool.idleCount(), 2u);
    }
}

// ---------------------------------------------------------------------------------------------
// TLS: a self-signed certificate for "localhost" only.

class HttpClientPoolTls : public ::testing::Test {
protected:
    // Makes a fresh self-signed P-256 certificate and key in a temporary directory, with localhost
    // as both common name and DNS subject alternative name. The server context then loads them.
    void SetUp() override {
        dir_ = testsupport::makeTempDir();
        cert_ = dir_ + "/cert.pem";
        const std::string key = dir_ + "/key.pem";
        testsupport::ProcessOptions options;
        options.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", key, "-out", cert_, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost"};
        // A failed assertion here ends SetUp, and the test body is not run.
        auto result = testsupport::runProcess("/usr/bin/openssl", options, 30s);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        serverTls_ = std::make_shared<ssl::context>(ssl::context::tls_server);
        serverTls_->use_certificate_chain_file(cert_);
        serverTls_->use_private_key_file(key, ssl::context::pem);
    }
    // Removes the key and certificate together with the directory.
    void TearDown() override { testsupport::removeTree(dir_); }

    std::string dir_;
    std::string cert_;
    std::shared_ptr<ssl::context> serverTls_;
};

TEST_F(HttpClientPoolTls, UntrustedCertificateIsRefused) {
    TestServer server(answerOk, serverTls_);
    asio::io_context io;
    auto pool = newHttpClientPool(1);  // the system's trusted certificates only
    RequestOutcome out;
    spawnDetached(io, capture(pool, base(server, "https", "localhost") + "/", "POST", {}, "{}", 5000, &out));
    ASSERT_TRUE(runUntil(io, [&] { return out.completions == 1; }));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, "HttpClientError");
    // The client's check fails during the handshake, so the server records no request, and the
    // client still returns to the pool.
    EXPECT_NE(out.error.find("certificate verify failed"), std::string::npos) << out.error;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(pool.idleCount(), 1u);
}

TEST_F(HttpClientPoolTls, TrustedCertificateWorksAndSendsTheServerName) {
    TestServer server(answerOk, serverTls_);
    asio::io_context io;
    HttpClientOptions options;
    // Trusts the test certificate through extraCaFile.
    options.extraCaFile = cert_;
    auto pool = newHttpClientPool(1, options);
    RequestOutcome out;
    spawnDetached(io, capture(pool, base(server, "https", "localhost") + "/secure", "PUT", {}, "{\"a\":1}", 5000, &out));
    ASSERT_TRUE(runUntil(io, [&] { return out.completions == 1; }));
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.response.body, "ok");
    auto recs = server.requests();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].method, "PUT");
    EXPECT_EQ(recs[0].body, "{\"a\":1}");
    // The URL's host is sent both as SNI and in Host, the latter with the port.
    EXPECT_EQ(recs[0].serverName, "localhost");
    EXPECT_EQ(recs[0].all("Host"), std::vector<std::string>{"localhost:" + std::to_string(server.port())});
}

TEST_F(HttpClientPoolTls, CertificateForAnotherHostIsRefused) {
    TestServer server(answerOk, serverTls_);
    asio::io_context io;
    HttpClientOptions options;
    options.extraCaFile = cert_;  // the chain verifies, the name does not match 127.0.0.1
    auto pool = newHttpClientPool(1, options);
    RequestOutcome out;
    spawnDetached(io, capture(pool, base(server, "https", "127.0.0.1") + "/", "POST", {}, "{}", 5000, &out));
    ASSERT_TRUE(runUntil(io, [&] { return out.completions == 1; }));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.kind, "HttpClientError") << out.error;
    EXPECT_TRUE(server.requests().empty());
}
