#include "quillserver/http_server.h"

#include "quillserver/http_connection.h"
#include "quillserver/http_error.h"
#include "utils/co_spawn.h"
#include "utils/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

using tavrin::utils::Json;
using tavrin::utils::spawnDetached;
using tavrin::utils::writeLogLine;

namespace quillserver {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Listener {
    explicit Listener(const asio::any_io_executor& executor) : acceptor(executor) {}
    tcp::acceptor acceptor;
};

namespace {

constexpr std::size_t kReadChunk = 16384;
// A read buffer larger than this is given back once a request is done with it.
constexpr std::size_t kKeptBuffer = 2 * kReadChunk;

const auto asTuple = asio::as_tuple(asio::use_awaitable);

// One of the server's own replies: the status text, Content-Length, the body.
std::string errorReply(int status, std::string_view body = {}) {
    std::string text = httpStatusText(status);
    if (body.empty()) body = text;
    std::string out = "HTTP/1.1 " + text + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

std::size_t descriptorLimit(const HttpServer& server) {
    if (server.descriptorLimit) return server.descriptorLimit;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kFallbackDescriptorLimit;
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
}

// The server's own descriptors: its connections and the listening socket.
std::size_t serverDescriptors(const HttpServer& server) { return server.connections.size() + 1; }

bool mayAccept(const HttpServer& server, std::size_t limit) {
    std::size_t reserve = std::min(server.descriptorReserve, limit / 2);
    return serverDescriptors(server) + reserve + server.descriptorHeadroom < limit;
}

// Errors after which the listening socket cannot accept again; every other one passes.
bool brokenListener(const boost::system::error_code& ec) {
    return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
           ec == asio::error::not_socket || ec == asio::error::operation_not_supported ||
           ec == asio::error::operation_aborted;
}

asio::awaitable<void> notFound(HttpSession& session) { co_await respond(session, 404); }

asio::awaitable<bool> readMore(HttpConnection& conn, std::size_t want) {
    if (conn.timedOut()) co_return false;
    auto [ec, got] = co_await conn.socket.async_read_some(conn.buffer.prepare(want), asTuple);
    if (ec || got == 0) co_return false;
    conn.buffer.commit(got);
    co_return true;
}

enum class HeaderRead { Complete, Closed, TimedOut, LineTooLong, TooManyHeaders, TooLarge };

// Reads until the buffer holds a whole request header (leading empty lines are dropped), checking
// the line length, the line count and the section's size as the bytes arrive. Waits for the first
// byte under the idle deadline and for the rest under the header deadline.
asio::awaitable<HeaderRead> readHeader(HttpConnection& conn, const HttpServer& server, std::size_t& headerSize) {
    auto& buf = conn.buffer;
    if (buf.size() > 0) {
        conn.expect(HttpConnection::Wait::Header, server.timeouts.header);
    } else {
        conn.expect(HttpConnection::Wait::Idle, server.timeouts.idle);
    }
    std::size_t lineStart = 0;
    std::size_t scanned = 0;
    std::size_t lines = 0;
    for (;;) {
        const char* data = static_cast<const char*>(buf.data().data());
        std::size_t n = buf.size();
        bool rescan = false;
        while (scanned < n) {
            const void* lf = std::memchr(data + scanned, '\n', n - scanned);
            if (!lf) {
                scanned = n;
                break;
            }
            std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
            std::size_t length = end - lineStart;
            if (length > 0 && data[end - 1] == '\r') --length;
            if (length > kMaxLine) co_return HeaderRead::LineTooLong;
            if (length == 0) {
                if (lines == 0) {  // an empty line before the request line
                    buf.consume(end + 1);
                    lineStart = scanned = 0;
                    rescan = true;
                    break;
                }
                headerSize = end + 1;
                co_return headerSize > server.maxHeaderSection ? HeaderRead::TooLarge : HeaderRead::Complete;
            }
            if (++lines > kMaxHeaderNames + 1) co_return HeaderRead::TooManyHeaders;
            lineStart = scanned = end + 1;
        }
        if (rescan) continue;
        std::size_t pending = n - lineStart;
        if (pending > kMaxLine + 1 || (pending == kMaxLine + 1 && data[n - 1] != '\r'))
            co_return HeaderRead::LineTooLong;
        if (n >= server.maxHeaderSection) co_return HeaderRead::TooLarge;
        bool more = co_await readMore(conn, kReadChunk);
        if (!more) co_return conn.timedOut() ? HeaderRead::TimedOut : HeaderRead::Closed;
        if (conn.waiting() == HttpConnection::Wait::Idle)
            conn.expect(HttpConnection::Wait::Header, server.timeouts.header);
    }
}

enum class BodyRead { Complete, Closed, TimedOut };

// Reads until the buffer holds `size` bytes, under the body deadline.
asio::awaitable<BodyRead> readUntilSize(HttpConnection& conn, const HttpServer& server, std::size_t size) {
    if (conn.buffer.size() >= size) co_return BodyRead::Complete;
    conn.expect(HttpConnection::Wait::Body, server.timeouts.body);
    while (conn.buffer.size() < size) {
        bool more = co_await readMore(conn, std::max(kReadChunk, size - conn.buffer.size()));
        if (!more) co_return conn.timedOut() ? BodyRead::TimedOut : BodyRead::Closed;
    }
    conn.expectNothing();
    co_return BodyRead::Complete;
}

// Writes under the write deadline; a failed write closes the connection.
asio::awaitable<bool> sendRaw(HttpConnection& conn, std::string bytes) {
    conn.expect(HttpConnection::Wait::Write, conn.writeTimeout);
    auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(bytes), asTuple);
    conn.expectNothing();
    if (ec) conn.close();
    co_return !ec;
}

// Closes after an error reply: our side is shut down first and what the client still sends is
// read and dropped for a short while, so that unread request bytes do not turn the close into a
// reset that could destroy the reply before the client reads it.
asio::awaitable<void> lingeringClose(std::shared_ptr<HttpConnection> conn) {
    if (!conn->socket.is_open()) co_return;
    boost::system::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(conn->socket.get_executor(), kLingerTime);
    timer.async_wait([conn](boost::system::error_code ec) {
        if (!ec) conn->close();
    });
    char sink[4096];
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
        auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(sink), asTuple);
        if (ec) break;
        drained += n;
    }
    timer.cancel();
    conn->close();
}

// An error reply of the server itself, then the connection is closed.
asio::awaitable<void> refuse(std::shared_ptr<HttpConnection> conn, std::string reply) {
    bool sent = co_await sendRaw(*conn, std::move(reply));
    if (sent) co_await lingeringClose(std::move(conn));
}

bool knownMethod(http::verb verb, HttpMethod& method) {
    switch (verb) {
        case http::verb::get: method = HttpMethod::Get; return true;
        case http::verb::post: method = HttpMethod::Post; return true;
        case http::verb::head: method = HttpMethod::Head; return true;
        case http::verb::put: method = HttpMethod::Put; return true;
        case http::verb::delete_: method = HttpMethod::Delete; return true;
        case http::verb::patch: method = HttpMethod::Patch; return true;
        case http::verb::options: method = HttpMethod::Options; return true;
        case http::verb::connect: method = HttpMethod::Connect; return true;
        case http::verb::trace: method = HttpMethod::Trace; return true;
        default: return false;
    }
}

// Routing, session, handler, error hook. The references belong to the connection's coroutine,
// which awaits this one.
asio::awaitable<void> dispatch(HttpServer& server, const ContextProvider& provider, HttpRequest request) {
    auto match = server.router.route(request.url.path);
    HttpHandler handler = match.value;  // the copy keeps the closure alive while it runs
    HttpSession session = newSession(provider ? provider() : nullptr, std::move(match.rest), std::move(request));
    std::exception_ptr error;
    try {
        auto task = handler(session);
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    HttpErrorHandler onError = server.onError;
    try {
        auto task = onError(session, error);
        co_await std::move(task);
    } catch (...) {
        // the error handler's own failure is dropped
    }
}

// Counts and lists a connection while it is served. Made when the connection is accepted, so that
// connections whose coroutine has not started yet count against the cap too.
struct OpenConnection {
    OpenConnection(std::shared_ptr<HttpServer> s, HttpConnection* connection)
        : server(std::move(s)), entry(server->connections.insert(server->connections.end(), connection)) {}
    ~OpenConnection() { server->connections.erase(entry); }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
    std::shared_ptr<HttpServer> server;
    std::list<HttpConnection*>::iterator entry;
};

// The open connection that has waited longest for the first byte of a request, or none. Every
// such wait has the same limit, so the one that started first ends first.
HttpConnection* longestIdle(const HttpServer& server) {
    HttpConnection* found = nullptr;
    for (HttpConnection* conn : server.connections) {
        if (conn->waiting() != HttpConnection::Wait::Idle || !conn->socket.is_open()) continue;
        if (!found || conn->deadline() < found->deadline()) found = conn;
    }
    return found;
}

std::string peerAddress(const HttpConnection& conn) {
    boost::system::error_code ec;
    auto endpoint = conn.socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

// The server's own reply to a header section that could not be read whole.
std::string headerRefusal(HeaderRead read) {
    switch (read) {
        case HeaderRead::TimedOut: return errorReply(408);
        case HeaderRead::LineTooLong: return errorReply(413);
        case HeaderRead::TooManyHeaders: return "HTTP/1.1 400 Bad Request\r\n\r\n";
        default: return errorReply(431);  // TooLarge (a complete or closed read is not refused)
    }
}

// Waits for the next request's header section; false once the connection is closed instead (a
// late or oversized header section is refused first, a client that went away is not answered).
asio::awaitable<bool> receiveHeader(std::shared_ptr<HttpConnection> conn, const HttpServer& server,
                                    std::size_t& headerSize) {
    const HeaderRead read = co_await readHeader(*conn, server, headerSize);
    if (read == HeaderRead::Complete) {
        conn->expectNothing();
        co_return true;
    }
    if (read == HeaderRead::Closed) {
        conn->close();
        co_return false;
    }
    co_await refuse(conn, headerRefusal(read));
    co_return false;
}

// A request as its header section gives it, with what decides how its body is read and whether
// its connection carries further requests.
struct RequestHead {
    HttpRequest request;
    std::optional<std::uint64_t> contentLength;
    bool upgrade = false;
    bool keepAlive = false;
    // A body framed other than by Content-Length is not read, so the connection cannot carry
    // further requests.
    bool framed = true;
    // The server's own reply when the header section cannot be served; empty when it can.
    std::string refusal;
};

// Parses the header section of `headerSize` bytes at the start of the connection's buffer; the
// parsed header is left to the connection (a WebSocket handshake reads it).
RequestHead parseHead(const std::shared_ptr<HttpConnection>& conn, std::size_t headerSize, const std::string& peer) {
    RequestHead head;
    http::request_parser<http::empty_body> parser;
    parser.eager(false);
    parser.header_limit(std::numeric_limits<std::uint32_t>::max());
    parser.body_limit(boost::none);
    beast::error_code parseError;
    parser.put(asio::buffer(conn->buffer.data().data(), headerSize), parseError);
    HttpMethod method = HttpMethod::Get;
    if (parseError || !parser.is_header_done() || !knownMethod(parser.get().method(), method)) {
        bool badLength = parseError == http::error::bad_content_length;
        head.refusal = errorReply(400, badLength ? "Bad Request. Invalid Content-Length." : "");
        return head;
    }

    auto& header = parser.get();
    HttpHeadersBuilder builder;
    for (const auto& field : header) builder.line(field.name_string(), field.value());
    if (builder.names() > kMaxHeaderNames) {
        head.refusal = "HTTP/1.1 400 Bad Request\r\n\r\n";
        return head;
    }

    HttpRequest& request = head.request;
    request.connection = conn;
    request.method = method;
    request.headers = builder.take();
    int version = static_cast<int>(header.version());
    request.protocol.major = version / 10;
    request.protocol.minor = version % 10;
    request.protocol.text = "HTTP/" + std::to_string(request.protocol.major) + "." +
                            std::to_string(request.protocol.minor);
    request.url = parseRequestTarget(header.target());
    request.hostname = peer;

    head.upgrade = request.headers.hasValueIgnoreCase("connection", "upgrade");
    head.keepAlive = (version == 11 && !request.headers.hasValueIgnoreCase("connection", "close")) ||
                     (version == 10 && request.headers.hasValueIgnoreCase("connection", "keep-alive"));
    head.framed = !parser.chunked();
    if (auto length = parser.content_length()) head.contentLength = *length;
    conn->request = parser.release();
    return head;
}

// What comes after a request's body has been dealt with.
enum class AfterBody { Dispatch, NextRequest, Stop };

// Reads the body that Content-Length announces into the request and drops the request's bytes from
// the buffer; a body over the limit, late or cut short is refused instead.
asio::awaitable<AfterBody> readBody(std::shared_ptr<HttpConnection> conn, const HttpServer& server,
                                    std::size_t headerSize, RequestHead& head) {
    if (*head.contentLength > server.maxBody) {
        co_await refuse(conn, errorReply(413));
        co_return AfterBody::Stop;
    }
    std::size_t length = static_cast<std::size_t>(*head.contentLength);
    const BodyRead read = co_await readUntilSize(*conn, server, headerSize + length);
    if (read == BodyRead::TimedOut) {
        co_await refuse(conn, errorReply(408));
        co_return AfterBody::Stop;
    }
    if (read == BodyRead::Closed) {
        co_await sendRaw(*conn, errorReply(400, "Bad Request. Content-Length does not match actual."));
        conn->close();
        co_return AfterBody::Stop;
    }
    const char* data = static_cast<const char*>(conn->buffer.data().data());
    head.request.body.assign(data + headerSize, length);
    conn->buffer.consume(headerSize + length);
    co_return AfterBody::Dispatch;
}

// A request without Content-Length: its header is dropped from the buffer. A POST is answered 411
// without being dispatched, and the connection goes on when it can carry further requests.
asio::awaitable<AfterBody> withoutBody(std::shared_ptr<HttpConnection> conn, std::size_t headerSize,
                                       const RequestHead& head) {
    conn->buffer.consume(headerSize);
    if (head.request.method != HttpMethod::Post) co_return AfterBody::Dispatch;
    bool sent = co_await sendRaw(*conn, errorReply(411, "Content-Length required."));
    if (!sent) co_return AfterBody::Stop;
    if (!head.keepAlive || !head.framed) {
        co_await lingeringClose(conn);
        co_return AfterBody::Stop;
    }
    co_return AfterBody::NextRequest;
}

// Serves the requests of one connection, one after the other; `counted` keeps it counted and listed
// until then.
asio::awaitable<void> serveRequests(std::shared_ptr<HttpServer> server, ContextProvider provider,
                                    std::shared_ptr<HttpConnection> conn,
                                    [[maybe_unused]] std::unique_ptr<OpenConnection> counted) {
    const std::string peer = peerAddress(*conn);
    for (;;) {
        std::size_t headerSize = 0;
        bool received = co_await receiveHeader(conn, *server, headerSize);
        if (!received) co_return;
        RequestHead head = parseHead(conn, headerSize, peer);
        if (!head.refusal.empty()) {
            co_await refuse(conn, std::move(head.refusal));
            co_return;
        }

        if (head.request.method == HttpMethod::Post && head.request.headers.contains("expect")) {
            bool proceed = head.request.headers.hasValueIgnoreCase("expect", "100-continue");
            bool sent = co_await sendRaw(*conn, proceed ? "HTTP/1.1 100 Continue\r\n\r\n"
                                                        : "HTTP/1.1 417 Expectation Failed\r\n\r\n");
            if (!sent) co_return;
        }

        AfterBody next = AfterBody::Dispatch;
        if (head.contentLength) {
            next = co_await readBody(conn, *server, headerSize, head);
        } else {
            next = co_await withoutBody(conn, headerSize, head);
        }
        if (next == AfterBody::Stop) co_return;
        if (next == AfterBody::NextRequest) continue;

        co_await dispatch(*server, provider, std::move(head.request));

        if (head.upgrade) co_return;  // the connection now belongs to the handler
        if (!conn->socket.is_open()) co_return;
        if (!head.keepAlive || !head.framed) {
            conn->close();
            co_return;
        }
        if (conn->buffer.size() == 0 && conn->buffer.capacity() > kKeptBuffer) conn->buffer.shrink_to_fit();
    }
}

}  // namespace

std::shared_ptr<HttpServer> newHttpServer(std::size_t maxBody) {
    auto server = std::make_shared<HttpServer>(HttpServer{maxBody, Router<HttpHandler>(HttpHandler(notFound)),
                                                          HttpErrorHandler(defaultOnError)});
    server->timeouts = httpTimeoutsFromEnvironment();
    return server;
}

void mount(HttpServer& server, std::string_view path, HttpHandler handler) {
    server.router.mount(path, std::move(handler));
}

void catchErrors(HttpServer& server, HttpErrorHandler handler) {
    if (!handler) throw std::invalid_argument("catchErrors: the error handler must be present");
    server.onError = std::move(handler);
}

asio::awaitable<void> defaultOnError(HttpSession& session, std::exception_ptr error) {
    int status = 500;
    Json body;
    try {
        std::rethrow_exception(error);
    } catch (const HttpException& e) {
        status = static_cast<int>(e.httpCode);
        body = newJsonError(e);
    } catch (...) {
        body = newJsonError(HttpErrorCode::UnspecifiedError);
    }
    try {
        co_await respond(session, status, body);
    } catch (...) {
        // a failed write is not passed on
    }
}

asio::awaitable<void> serveConnection(std::shared_ptr<HttpServer> server, ContextProvider provider,
                                      std::shared_ptr<HttpConnection> connection) {
    auto counted = std::make_unique<OpenConnection>(server, connection.get());
    co_await serveRequests(std::move(server), std::move(provider), std::move(connection), std::move(counted));
}

std::shared_ptr<Listener> listenOn(const asio::any_io_executor& executor, std::uint16_t port,
                                   const std::string& address) {
    auto listener = std::make_shared<Listener>(executor);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    tcp::endpoint endpoint;
    if (!ec) {
        endpoint = tcp::endpoint(ip, port);
    } else {
        tcp::resolver resolver(executor);
        auto results = resolver.resolve(address, std::to_string(port), tcp::resolver::passive);
        endpoint = results.begin()->endpoint();
    }
    auto& acceptor = listener->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    return listener;
}

std::uint16_t listenerPort(const Listener& listener) { return listener.acceptor.local_endpoint().port(); }

std::string listenerAddress(const Listener& listener) {
    return listener.acceptor.local_endpoint().address().to_string();
}

asio::awaitable<void> serveOn(std::shared_ptr<HttpServer> server, ContextProvider provider,
                              std::shared_ptr<Listener> listener) {
    auto executor = co_await asio::this_coro::executor;
    const auto& t = server->timeouts;
    const auto watchPeriod = std::min({t.header, t.body, t.idle, t.write});
    // Each of these lasts until the condition clears; its line is logged once when it begins.
    bool throttled = false;
    bool failing = false;
    bool closingIdle = false;  // at the cap, making room
    bool closingNew = false;   // at the cap, with no room to make
    auto retryWait = kAcceptRetryFirst;
    for (;;) {
        std::size_t limit = descriptorLimit(*server);
        if (!mayAccept(*server, limit)) {
            if (!throttled) {
                writeLogLine("HTTP server: " + std::to_string(serverDescriptors(*server)) +
                             " descriptors in use, near the limit of " + std::to_string(limit) +
                             "; new connections wait");
                throttled = true;
            }
            asio::steady_timer wait(executor, kThrottleWait);
            co_await wait.async_wait(asTuple);
            continue;
        }
        throttled = false;

        auto [ec, socket] = co_await listener->acceptor.async_accept(asTuple);
        if (ec) {
            if (brokenListener(ec)) throw boost::system::system_error(ec);
            if (ec == asio::error::connection_aborted) continue;  // the client gave up first
            if (!failing) {
                writeLogLine("ERROR: HTTP server: accept failed: " + ec.message() + "; trying again");
                failing = true;
            }
            asio::steady_timer wait(executor, retryWait);
            co_await wait.async_wait(asTuple);
            retryWait = std::min(retryWait * 2, kAcceptRetryMax);
            continue;
        }
        if (failing) {
            writeLogLine("HTTP server: accepting again");
            failing = false;
        }
        retryWait = kAcceptRetryFirst;

        // At the cap, a client waiting for nothing but its next request makes room: it loses only
        // an idle connection, which HTTP clients expect and open again.
        if (server->connections.size() >= server->maxConnections) {
            HttpConnection* idle = longestIdle(*server);
            bool& logged = idle ? closingIdle : closingNew;
            if (!logged) {
                writeLogLine("HTTP server: " + std::to_string(server->maxConnections) + " connections open; " +
                             (idle ? "closing the longest idle ones for new connections" : "closing new connections"));
                logged = true;
            }
            if (idle) {
                idle->close();  // its coroutine ends at its next turn and leaves the count
            } else {
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
        } else {
            closingIdle = closingNew = false;
        }

        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto conn = std::make_shared<HttpConnection>(std::move(socket));
        conn->writeTimeout = t.write;
        HttpConnection::watch(conn, watchPeriod);
        auto counted = std::make_unique<OpenConnection>(server, conn.get());
        spawnDetached(executor, serveRequests(server, provider, std::move(conn), std::move(counted)));
    }
}

asio::awaitable<void> serve(std::shared_ptr<HttpServer> server, ContextProvider provider, std::uint16_t port,
                            std::string address) {
    auto executor = co_await asio::this_coro::executor;
    auto listener = listenOn(executor, port, address);
    co_await serveOn(std::move(server), std::move(provider), std::move(listener));
}

}  // namespace quillserver
