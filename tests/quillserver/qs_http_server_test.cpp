// The server on a loopback ephemeral port, driven with raw request bytes; replies compared byte
// for byte.
#include "support/http_test_server.h"

#include "quillserver/http_connection.h"
#include "quillserver/http_error.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <stdexcept>

using namespace qstest;
namespace beast = boost::beast;

namespace {

// What the handlers saw; written on the server thread, read by the test after the reply arrived
// (through TestServer::onServer).
struct Probe {
    // calls counts echo runs only; events records the order in which slow, fast, the hook and the
    // websocket steps happened.
    int calls = 0;
    std::vector<std::string> events;
    std::string rest, body, method, protocol, peer, query;
    HttpHeaders headers;
};

asio::awaitable<void> echo(HttpSession& s, Probe* probe) {
    ++probe->calls;
    // s.path is the rest after the mount point: "/echo/a//b/" gives "a/b", with empty segments
    // dropped.
    probe->rest = s.path;
    probe->body = s.httpRequest.body;
    probe->method = std::string(methodName(s.httpRequest.method));
    probe->protocol = s.httpRequest.protocol.text;
    probe->peer = s.httpRequest.hostname;
    probe->query = s.httpRequest.url.query;
    probe->headers = s.httpRequest.headers;
    // The reply carries only the body size, so the byte comparison checks the body length while
    // the probe holds the rest.
    co_await respond(s, 200, "len=" + std::to_string(s.httpRequest.body.size()));
}

// The 100 ms wait lets a pipelined /fast arrive meanwhile; the event order then shows it is not
// started before this reply.
asio::awaitable<void> slow(HttpSession& s, Probe* probe) {
    probe->events.push_back("slow-start");
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
    probe->events.push_back("slow-end");
    co_await respond(s, 200, "slow");
}

asio::awaitable<void> fast(HttpSession& s, Probe* probe) {
    probe->events.push_back("fast");
    co_await respond(s, 200, "fast");
}

// Throws only after a suspension, so the failure comes out of a resumed coroutine rather than from
// the call.
asio::awaitable<void> raisesLater(HttpSession&) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    throw std::runtime_error("database is gone");
}

// With no co_await or co_return this is an ordinary function, so the exception leaves during the
// call, before any awaitable exists.
asio::awaitable<void> raisesAtOnce(HttpSession&) { raiseHttpException(403, HttpErrorCode::InsufficientAccessRight); }

asio::awaitable<void> customHook(HttpSession& s, std::exception_ptr error, Probe* probe) {
    try {
        // Rethrowing is how the hook reads the message; the HttpException's what() comes out
        // empty, as the expected "hook:" shows.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        probe->events.push_back(std::string("hook:") + e.what());
    }
    co_await respond(s, 418, "hooked");
}

asio::awaitable<void> wsEcho(HttpSession& s, Probe* probe) {
    auto conn = s.httpRequest.connection;
    // The socket is moved out of the connection, so from here the handler alone owns it until the
    // stream is destroyed.
    beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(conn->socket));
    // Accepts with the request the server already parsed, since those handshake bytes are no
    // longer on the socket.
    co_await ws.async_accept(conn->request, asio::use_awaitable);
    probe->events.push_back("ws-open");
    try {
        for (;;) {
            beast::flat_buffer buffer;
            // The client's close makes a read fail with system_error, which ends the loop and
            // records "ws-closed".
            co_await ws.async_read(buffer, asio::use_awaitable);
            // Echoed frames go out as text, matching the text frame the test sends.
            ws.text(true);
            co_await ws.async_write(buffer.data(), asio::use_awaitable);
        }
    } catch (const boost::system::system_error&) {
        probe->events.push_back("ws-closed");
    }
}

class QsHttpServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_DFL);  // a write raising SIGPIPE ends the test
        server = newHttpServer(4096);
        // The handlers write through p into the fixture's probe. running is declared last, so it
        // is destroyed before probe and server.
        Probe* p = &probe;
        mount(*server, "echo", [p](HttpSession& s) { return echo(s, p); });
        mount(*server, "slow", [p](HttpSession& s) { return slow(s, p); });
        mount(*server, "fast", [p](HttpSession& s) { return fast(s, p); });
        mount(*server, "fail/later", raisesLater);
        mount(*server, "fail/now", raisesAtOnce);
        mount(*server, "ws", [p](HttpSession& s) { return wsEcho(s, p); });
    }
    // Kept apart from SetUp so tests can add mounts, hooks or limits, or replace the server,
    // before it starts.
    void start() { running = std::make_unique<TestServer>(server); }
    template <class F>
    auto onServer(F f) {
        return running->onServer(std::move(f));
    }
    std::uint16_t port() const { return running->port(); }
    // Waits until the server's one open connection waits for the next request: past its reply,
    // it was kept instead of closed.
    bool keptForTheNextRequest() {
        return testsupport::eventually([this] {
            return onServer([this] {
                // Exactly one connection, waiting Idle: the reply went out and the connection was
                // kept rather than closed.
                return server->connections.size() == 1 &&
                       (*server->connections.begin())->waiting() == HttpConnection::Wait::Idle;
            });
        });
    }

    Probe probe;
    std::shared_ptr<HttpServer> server;
    std::unique_ptr<TestServer> running;
};

// A 404 with no route carries no Content-Type, and 13 is the length of "404 Not Found".
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\n404 Not Found";

}  // namespace

TEST_F(QsHttpServer, WithoutMountsEveryPathIs404WithoutContentType) {
    // A fresh server replaces the fixture's, so not even /echo is mounted and a POST to /rpc is a
    // plain 404 too.
    server = newHttpServer(4096);
    start();
    EXPECT_EQ(exchange(port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n"), kNotFound);
    EXPECT_EQ(exchange(port(), "GET /a/b?x=1 HTTP/1.1\r\n\r\n"), kNotFound);
    EXPECT_EQ(exchange(port(), postRequest("/rpc", "{}")), kNotFound);
}

TEST_F(QsHttpServer, HandlerErrorsThroughTheDefaultHook) {
    start();
    EXPECT_EQ(exchange(port(), "GET /fail/now HTTP/1.1\r\n\r\n"),
              jsonReply("403 Forbidden", R"({"error":{"code":28002,"message":"Insufficient access right"}})"));
    // A non-HTTP exception becomes 500 with code 10000; Content-Length 54 is that JSON's size.
    EXPECT_EQ(exchange(port(), "GET /fail/later HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 54\r\n\r\n"
              R"({"error":{"code":10000,"message":"Unspecified error"}})");
}

TEST_F(QsHttpServer, JsonRouterRootErrorBytes) {
    mount(*server, "unknown", [](HttpSession&) -> asio::awaitable<void> {
        raiseHttpException(404, HttpErrorCode::UnknownPath);
    });
    start();
    // UnknownPath is written out as code 22001 "Unknown path", 49 bytes of JSON.
    EXPECT_EQ(exchange(port(), "GET /unknown HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 49\r\n\r\n"
              R"({"error":{"code":22001,"message":"Unknown path"}})");
}

TEST_F(QsHttpServer, ACaughtHookReplacesTheDefault) {
    Probe* p = &probe;
    catchErrors(*server, [p](HttpSession& s, std::exception_ptr e) { return customHook(s, e, p); });
    // An empty handler is refused, and the hook set above stays in place, as the 418 replies below
    // show.
    EXPECT_THROW(catchErrors(*server, HttpErrorHandler{}), std::invalid_argument);
    start();
    EXPECT_EQ(exchange(port(), "GET /fail/now HTTP/1.1\r\n\r\n"), reply("418 I'm a teapot", "hooked"));
    EXPECT_EQ(exchange(port(), "GET /fail/later HTTP/1.1\r\n\r\n"), reply("418 I'm a teapot", "hooked"));
    EXPECT_EQ(onServer([&] { return probe.events; }),
              (std::vector<std::string>{"hook:", "hook:database is gone"}));
}

TEST_F(QsHttpServer, RootMountReceivesTheWholePathAsRest) {
    Probe* p = &probe;
    // The empty mount takes every path no other mount matches, and its rest is the whole path
    // without the leading slash and query.
    mount(*server, "", [p](HttpSession& s) { return echo(s, p); });
    start();
    EXPECT_EQ(exchange(port(), "GET /xyz/abc?q=1 HTTP/1.1\r\n\r\n"), reply("200 OK", "len=0"));
    EXPECT_EQ(onServer([&] { return probe.rest; }), "xyz/abc");
    // A more specific mount still wins over the root one: this request reaches echo through
    // "echo".
    exchange(port(), "GET /echo/a//b/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(onServer([&] { return probe.rest; }), "a/b");
}

TEST_F(QsHttpServer, RequestRecord) {
    start();
    EXPECT_EQ(exchange(port(), "PUT /echo?k=v HTTP/1.1\r\nHost: t\r\nAccept: a/b,  c/d\r\nCookie: x=1, y=2\r\n"
                               "X-Rep: 1\r\nx-rep: 2\r\nContent-Length: 3\r\n\r\nabc"),
              reply("200 OK", "len=3"));
    auto seen = onServer([&] { return probe; });
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.body, "abc");
    EXPECT_EQ(seen.protocol, "HTTP/1.1");
    EXPECT_EQ(seen.peer, "127.0.0.1");
    EXPECT_EQ(seen.query, "k=v");
    // Header lookup ignores case. Accept is split at commas with the spaces trimmed, while Cookie
    // is kept whole.
    EXPECT_EQ(*seen.headers.find("ACCEPT"), (std::vector<std::string>{"a/b", "c/d"}));
    EXPECT_EQ(*seen.headers.find("cookie"), (std::vector<std::string>{"x=1, y=2"}));
    // Of two lines whose names differ only in case, the later value is the one kept.
    EXPECT_EQ(*seen.headers.find("x-rep"), (std::vector<std::string>{"2"}));
}

TEST_F(QsHttpServer, ServerErrorReplies) {
    start();
    struct Case {
        std::string request, reply;
        bool closes;
    };
    // One byte over the 4096 body limit.
    const std::string big(4097, 'x');
    const Case cases[] = {
        {"POST /echo HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 411 Length Required\r\nContent-Length: 24\r\n\r\nContent-Length required.", false},
        {postRequest("/echo", big),
         "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 28\r\n\r\n413 Request Entity Too Large", true},
        {"POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
         reply("400 Bad Request", "Bad Request. Invalid Content-Length."), true},
        {"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         reply("400 Bad Request", "Bad Request. Invalid Content-Length."), true},
        {"FOO /echo HTTP/1.1\r\n\r\n", reply("400 Bad Request", "400 Bad Request"), true},
        {"get /echo HTTP/1.1\r\n\r\n", reply("400 Bad Request", "400 Bad Request"), true},
        {"GET /echo FTP/1.1\r\n\r\n", reply("400 Bad Request", "400 Bad Request"), true},
        {"GET /echo\r\n\r\n", reply("400 Bad Request", "400 Bad Request"), true},
        {"GET /echo HTTP/1.1\r\nno colon here\r\n\r\n", reply("400 Bad Request", "400 Bad Request"), true},
        {"GET /" + std::string(8193 - 14, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 28\r\n\r\n413 Request Entity Too Large", true},
        {"GET /echo HTTP/1.1\r\nX: " + std::string(8193 - 3, 'a') + "\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 28\r\n\r\n413 Request Entity Too Large", true},
    };
    for (const auto& c : cases) {
        Client client(port());
        client.send(c.request);
        EXPECT_EQ(client.readReply(), c.reply) << c.request.substr(0, 60);
        // Only refusals marked to close are checked for it; the 411 case lets the connection go
        // on.
        if (c.closes) {
            EXPECT_TRUE(client.peerClosed()) << c.request.substr(0, 60);
        }
    }
    // None of these requests reached a handler.
    EXPECT_EQ(onServer([&] { return probe.calls; }), 0);
}

TEST_F(QsHttpServer, BodyLimitAndLineLimitBoundaries) {
    start();
    EXPECT_EQ(exchange(port(), postRequest("/echo", std::string(4096, 'x'))), reply("200 OK", "len=4096"));
    // A request line of exactly 8192 bytes is accepted.
    std::string target = "/echo/" + std::string(8192 - 13 - 6, 'a');
    std::string line = "GET " + target + " HTTP/1.1";
    ASSERT_EQ(line.size(), 8192u);
    EXPECT_EQ(exchange(port(), line + "\r\n\r\n"), reply("200 OK", "len=0"));
    // "X: " plus 8189 letters is a header line of exactly 8192 bytes, also accepted.
    EXPECT_EQ(exchange(port(), "GET /echo HTTP/1.1\r\nX: " + std::string(8192 - 3, 'a') + "\r\n\r\n"),
              reply("200 OK", "len=0"));
    EXPECT_EQ(onServer([&] { return probe.calls; }), 3);
}

TEST_F(QsHttpServer, ShortBodyAnswered400) {
    start();
    Client client(port());
    client.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcde");
    // Shutting the write side ends the body at 5 of the promised 10 bytes, which is what triggers
    // the 400.
    client.shutdownWrite();
    EXPECT_EQ(client.readReply(), reply("400 Bad Request", "Bad Request. Content-Length does not match actual."));
    EXPECT_EQ(onServer([&] { return probe.calls; }), 0);
}

TEST_F(QsHttpServer, GetWithoutContentLengthHasAnEmptyBody) {
    start();
    EXPECT_EQ(exchange(port(), "GET /echo HTTP/1.1\r\n\r\n"), reply("200 OK", "len=0"));
    EXPECT_EQ(onServer([&] { return probe.calls; }), 1);
}

// A request of `lines` header lines whose whole header section (request line to the empty line)
// is `size` bytes: distinct three-letter names, values padded evenly.
std::string headerSection(std::size_t lines, std::size_t size) {
    const std::string requestLine = "GET /echo HTTP/1.1\r\n";
    // Each line is 6 bytes plus padding and the request line is 20, with 2 for the final empty
    // line, so size must be at least 22 + 6 × lines. For 100 lines and 65536 bytes the padding is
    // 64914: 649 per line and 650 on the first 14.
    std::size_t padding = size - requestLine.size() - lines * 6 - 2;
    std::string r = requestLine;
    for (std::size_t i = 0; i < lines; ++i) {
        // Three base-26 letters give distinct names for up to 17576 lines, enough for 10500.
        std::string name = {static_cast<char>('a' + i / 676 % 26), static_cast<char>('a' + i / 26 % 26),
                            static_cast<char>('a' + i % 26)};
        std::size_t pad = padding / lines + (i < padding % lines ? 1 : 0);
        r += name + ":" + std::string(pad, 'p') + "\r\n";
    }
    return r + "\r\n";
}

TEST_F(QsHttpServer, HeaderLineCountAndSectionSize) {
    start();
    struct Case {
        std::size_t lines;
        std::size_t size;
        std::string answer;  // "" for the handler's reply
    };
    // The line-count refusal has no body, unlike the 431.
    const std::string tooMany = "HTTP/1.1 400 Bad Request\r\n\r\n";
    const std::string tooLarge = reply("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    const Case cases[] = {
        {10000, 60100, ""},          // the line count's limit, well inside the size limit
        {10001, 60200, tooMany},     // one line more
        {100, 65536, ""},            // the size limit exactly
        {100, 65537, tooLarge},      // one byte more
        {9, 65537, tooLarge},        // few long lines
        {30, 200000, tooLarge},      // far more, sent at once
        {10500, 65537, tooMany},     // too many lines is seen first
    };
    for (const Case& c : cases) {
        std::string request = headerSection(c.lines, c.size);
        ASSERT_EQ(request.size(), c.size);
        Client client(port());
        client.send(request);
        if (c.answer.empty()) {
            EXPECT_EQ(client.readReply(), reply("200 OK", "len=0")) << c.lines << " " << c.size;
        } else {
            EXPECT_EQ(client.readReply(), c.answer) << c.lines << " " << c.size;
            EXPECT_TRUE(client.peerClosed()) << c.lines << " " << c.size;
        }
    }
}

TEST_F(QsHttpServer, ExpectContinueAndExpectationFailed) {
    start();
    Client client(port());
    // The expectation is matched in any case, and the interim 100 line comes before the body is
    // sent.
    client.send("POST /echo HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(client.readReply(), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("abcd");
    EXPECT_EQ(client.readReply(), reply("200 OK", "len=4"));

    client.send("POST /echo HTTP/1.1\r\nExpect: something-else\r\nContent-Length: 2\r\n\r\n");
    // An unknown expectation gets 417, yet the connection goes on: the body sent afterwards is
    // still read and answered.
    EXPECT_EQ(client.readReply(), "HTTP/1.1 417 Expectation Failed\r\n\r\n");
    client.send("ab");
    EXPECT_EQ(client.readReply(), reply("200 OK", "len=2"));

    // Only a POST gets the interim line.
    client.send("PUT /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nz");
    EXPECT_EQ(client.readReply(), reply("200 OK", "len=1"));
}

TEST_F(QsHttpServer, KeepAliveRequestsAreAnsweredInOrderOneAfterTheOther) {
    start();
    Client client(port());
    client.send("GET /slow HTTP/1.1\r\n\r\nGET /fast HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readReply(), reply("200 OK", "slow"));
    EXPECT_EQ(client.readReply(), reply("200 OK", "fast"));
    // "fast" comes after "slow-end": a pipelined request is not started until the previous one is
    // finished.
    EXPECT_EQ(onServer([&] { return probe.events; }), (std::vector<std::string>{"slow-start", "slow-end", "fast"}));
    EXPECT_TRUE(keptForTheNextRequest());
    EXPECT_FALSE(client.peerClosed(std::chrono::milliseconds(0)));
}

TEST_F(QsHttpServer, ConnectionPersistenceRules) {
    start();
    struct Case {
        const char* request;
        bool staysOpen;
    };
    const Case cases[] = {
        {"GET /echo HTTP/1.1\r\n\r\n", true},
        {"GET /echo HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
        {"GET /echo HTTP/1.0\r\n\r\n", false},
        {"GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        {"POST /echo HTTP/1.1\r\n\r\n", true},  // 411, then the connection goes on
        {"POST /echo HTTP/1.0\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        // Waiting for idle first means the single connection keptForTheNextRequest counts is this
        // case's own.
        ASSERT_TRUE(running->waitIdle());  // the one connection below is the server's only one
        Client client(port());
        client.send(c.request);
        EXPECT_FALSE(client.readReply().empty()) << c.request;
        if (c.staysOpen) {
            EXPECT_TRUE(keptForTheNextRequest()) << c.request;
            EXPECT_FALSE(client.peerClosed(std::chrono::milliseconds(0))) << c.request;
            client.send("GET /echo HTTP/1.1\r\n\r\n");
            EXPECT_EQ(client.readReply(), reply("200 OK", "len=0")) << c.request;
        } else {
            EXPECT_TRUE(client.peerClosed()) << c.request;
        }
    }
}

TEST_F(QsHttpServer, HeadGetsTheBodyToo) {
    start();
    // The plain 404 body is sent even for HEAD.
    EXPECT_EQ(exchange(port(), "HEAD /nothing HTTP/1.1\r\n\r\n"), kNotFound);
}

TEST_F(QsHttpServer, UpgradedConnectionBelongsToTheHandler) {
    start();
    asio::io_context clientIo;
    // The client runs on its own io_context with blocking calls, apart from the server's thread.
    beast::websocket::stream<asio::ip::tcp::socket> ws(clientIo);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port()});
    ws.handshake("127.0.0.1", "/ws");
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"hello":1})")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"hello":1})");
    ws.close(beast::websocket::close_code::normal);
    // The events are read only after the server is idle, by which point the handler has seen the
    // close.
    ASSERT_TRUE(running->waitIdle());
    EXPECT_EQ(onServer([&] { return probe.events; }), (std::vector<std::string>{"ws-open", "ws-closed"}));
}

TEST_F(QsHttpServer, AcceptWaitsForDescriptorHeadroom) {
    // Room for exactly one connection by the server's own count: the listening socket, one
    // connection, the reserve and the headroom.
    server->descriptorReserve = 4;
    // With reserve 4 this leaves room, by the server's count, for the listener and one connection.
    server->descriptorLimit = 1 + 1 + server->descriptorReserve + server->descriptorHeadroom;
    start();
    auto first = std::make_unique<Client>(port());
    first->send("GET /echo HTTP/1.1\r\n\r\n");
    EXPECT_EQ(first->readReply(), reply("200 OK", "len=0"));
    Client second(port());  // connected by the kernel, not accepted while the first is open
    second.send("GET /echo HTTP/1.1\r\n\r\n");
    std::string early;
    // The kernel completes the second connection, but the server does not accept it, so no reply
    // comes within 300 ms.
    EXPECT_FALSE(second.readSome(early, std::chrono::milliseconds(300)));
    // This is unique_ptr::reset, not Client::reset: it destroys the first client, after which the
    // second is accepted and answered.
    first.reset();
    EXPECT_EQ(second.readReply(std::chrono::seconds(5)), reply("200 OK", "len=0"));
}
