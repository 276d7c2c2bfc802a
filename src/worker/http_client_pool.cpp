/*
 * Implements an HTTP/1.1 client over plain TCP or TLS, and a pool that lends a fixed set of such
 * clients to requests. A client call runs followRedirects, which runs exchangeOnce for each hop:
 * resolve, connect, a TLS handshake when the URL needs it, one request and one response through
 * talk, then close. Impl keeps the one active Exchange, so that close or a newer request can mark
 * it cancelled and shut its socket. The pool keeps idle clients and a bounded waiting list in a
 * shared State. poolRequest takes a client, races the exchange against one deadline, and gives the
 * client back afterwards.
 */
#include "worker/http_client_pool.h"

#include "utils/address_form.h"
#include "utils/ascii.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <deque>

namespace tavrin::worker {

namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using utils::asciiIEquals;
using utils::Promise;

// ---------------------------------------------------------------------------------------------
// Small text helpers

namespace {

// Header names are compared without regard to ASCII case, as HTTP defines them, so a caller's
// "host" counts as Host.
bool hasHeader(const HttpHeaderLines& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (asciiIEquals(h.first, name)) return true;
    }
    return false;
}

void removeHeader(HttpHeaderLines& headers, std::string_view name) {
    // Removes every line with that name, duplicates included.
    std::erase_if(headers, [&](const auto& h) { return asciiIEquals(h.first, name); });
}

using Url = utils::HttpUrl;

Url parseUrl(const std::string& text) {
    try {
        return utils::readHttpUrl(text);
    } catch (const utils::UrlError& e) {
        // The URL error is rethrown as HttpClientError, with a text that names the URL, so a bad
        // URL fails the request like a network error.
        throw HttpClientError("Invalid URL " + text + ": " + e.what());
    }
}

// The URL a Location header leads to, seen from `base`.
Url resolveLocation(const Url& base, const std::string& location) {
    try {
        return utils::followLocation(base, location);
    } catch (const utils::UrlError& e) {
        throw HttpClientError("Invalid redirect to " + location + ": " + e.what());
    }
}

bool isRedirect(int status) {
    // Only these statuses are followed. Other 3xx answers, such as 300 or 304, are returned to the
    // caller as they are.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::shared_ptr<ssl::context> makeTlsContext(const std::string& extraCaFile) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    // SSLv2 and SSLv3 are refused. Peer verification requires a chain that leads to the system's
    // store or to the optional extra CA file.
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    ctx->set_default_verify_paths();
    // A file that cannot be loaded makes load_verify_file throw, so the client's constructor fails
    // instead of running without that CA.
    if (!extraCaFile.empty()) ctx->load_verify_file(extraCaFile);
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

// The process-wide TLS context of clients that trust the system's certificates only.
std::shared_ptr<ssl::context> defaultTlsContext() {
    // A function-local static: it is built once, on the first call, and shared by every client
    // that has no extra CA file.
    static const std::shared_ptr<ssl::context> ctx = makeTlsContext("");
    return ctx;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (asciiIEquals(h.first, name)) return h.second;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The client

namespace {

// One TCP (or TLS over TCP) connection, used for one exchange.
struct Connection {
    Connection(const asio::any_io_executor& executor, ssl::context* tlsContext)
        : resolver(executor), plain(executor) {
        // Without a TLS context, tls stays null and the plain socket is used. With one, the TLS
        // stream owns its own socket and plain goes unused.
        if (tlsContext) tls = std::make_unique<ssl::stream<tcp::socket>>(executor, *tlsContext);
    }

    // Resolving, connecting and closing go through this, so both kinds of connection share that
    // code.
    tcp::socket& socket() { return tls ? tls->next_layer() : plain; }

    void close() {
        closed = true;
        // Cancels a pending resolve and shuts the socket down. Errors are ignored, since this also
        // runs on sockets that never connected or are already closed.
        resolver.cancel();
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    tcp::resolver resolver;
    tcp::socket plain;
    std::unique_ptr<ssl::stream<tcp::socket>> tls;
    bool closed = false;
};

// One call of `request`, redirects included. `close` cancels it for good.
struct Exchange {
    // Only Impl::close sets this. exchangeOnce and talk check it after every await, so a closed
    // exchange stops at its next step even when that step's I/O succeeded.
    bool cancelled = false;
    // Holds the current hop's connection, replaced on each redirect, so that close shuts whichever
    // connection is open.
    std::shared_ptr<Connection> connection;
};

[[noreturn]] void fail(const char* step, const error_code& ec) {
    throw HttpClientError(std::string(step) + " failed: " + ec.message());
}

}  // namespace

struct HttpClient::Impl {
    HttpClientOptions options;
    std::shared_ptr<ssl::context> tlsContext;
    // The exchange in progress, or null. clientRequest sets it and clears it when done, and close
    // cancels through it.
    std::shared_ptr<Exchange> active;

    void close() {
        // With no exchange in progress there is nothing to cancel, so a second close does nothing.
        if (!active) return;
        active->cancelled = true;
        if (active->connection) active->connection->close();
        active.reset();
    }
};

namespace {

void checkOpen(const Exchange& exchange) {
    // Called right after each await, so a close that arrives while a step is pending wins over
    // that step's result.
    if (exchange.cancelled) throw HttpClientError("Connection closed");
}

template <class Stream>
asio::awaitable<HttpResponse> talk(Stream& stream, Exchange& exchange, http::request<http::string_body>& req,
                                   bool head, std::size_t maxBodyBytes) {
    auto [writeError, written] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    (void)written;
    // checkOpen runs before the error check, so a cancelled exchange reports "Connection closed"
    // rather than the error its shut socket produced.
    checkOpen(exchange);
    if (writeError) fail("Sending the request", writeError);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxBodyBytes);
    // A HEAD response has a Content-Length but no body. skip makes the parser stop after the
    // header instead of waiting for body bytes.
    if (head) parser.skip(true);
    auto [readError, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    checkOpen(exchange);
    // A body past the limit is left unread: the answer is complete enough for its status and
    // headers, and the connection is closed without reading on.
    const bool truncated = readError == http::error::body_limit && parser.is_header_done();
    // A server that ends the body by closing may skip the TLS close_notify.
    if (readError && !truncated &&
        !(parser.is_done() && (readError == http::error::end_of_stream || readError == ssl::error::stream_truncated))) {
        // Any other read error fails the exchange. end_of_stream and stream_truncated are let
        // through only when the parser already holds the complete message.
        fail("Reading the response", readError);
    }

    auto& msg = parser.get();
    HttpResponse response;
    response.status = static_cast<int>(msg.result_int());
    response.reason = std::string(msg.reason());
    // Header fields are copied in the order received, duplicates kept, so header() returns the
    // first value of a repeated name.
    for (const auto& field : msg) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = std::move(msg.body());
    response.bodyTruncated = truncated;
    co_return response;
}

asio::awaitable<HttpResponse> exchangeOnce(std::shared_ptr<HttpClient::Impl> client, std::shared_ptr<Exchange> exchange,
                                           Url url, std::string method, std::string body, HttpHeaderLines headers) {
    checkOpen(*exchange);
    auto executor = co_await asio::this_coro::executor;
    // An http URL gets no TLS context, so Connection creates no TLS stream.
    ssl::context* tlsContext = url.tls ? client->tlsContext.get() : nullptr;
    auto connection = std::make_shared<Connection>(executor, tlsContext);
    // Stored before the first await, so a close during resolution can cancel the resolver.
    exchange->connection = connection;

    auto [resolveError, endpoints] =
        co_await connection->resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
    checkOpen(*exchange);
    // fail throws, so the exchange ends here with a message that names the host.
    if (resolveError) fail(("Resolving " + url.host).c_str(), resolveError);

    auto [connectError, endpoint] =
        co_await asio::async_connect(connection->socket(), endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    checkOpen(*exchange);
    if (connectError) fail(("Connecting to " + url.authority).c_str(), connectError);

    http::request<http::string_body> req;
    req.version(11);
    req.method_string(method);
    req.target(url.target);
    // Host defaults to the URL's authority. A Host line given by the caller is kept instead.
    if (!hasHeader(headers, "Host")) req.set(http::field::host, url.authority);
    for (const auto& [name, value] : headers) req.insert(name, value);
    if (!hasHeader(headers, "User-Agent") && !client->options.userAgent.empty()) {
        req.set(http::field::user_agent, client->options.userAgent);
    }
    // Content-Length is added only for a non-empty body. A request with an empty body carries none
    // unless the caller supplied it.
    if (!body.empty() && !hasHeader(headers, "Content-Length")) {
        req.set(http::field::content_length, std::to_string(body.size()));
    }
    req.body() = std::move(body);
    // The comparison ignores case, so "head" is treated like "HEAD" and the parser skips the body.
    const bool head = asciiIEquals(method, "HEAD");

    if (!connection->tls) {
        HttpResponse response = co_await talk(connection->plain, *exchange, req, head, client->options.maxBodyBytes);
        // Each exchange closes its connection after one response, so no connection is reused
        // across requests or redirect hops.
        connection->close();
        co_return response;
    }

    auto& tls = *connection->tls;
    error_code notAnAddress;
    // make_address only tests whether the host is an IP literal; an error means the host is a
    // name.
    asio::ip::make_address(url.host, notAnAddress);
    if (notAnAddress) {
        // A name, not an address literal: send it for SNI.
        if (SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()) != 1) {
            throw HttpClientError("TLS: cannot set the server name");
        }
    }
    tls.set_verify_mode(ssl::verify_peer);
    // The certificate must match url.host. After a redirect, that is the host of the current hop.
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    auto [handshakeError] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    checkOpen(*exchange);
    if (handshakeError) fail(("TLS handshake with " + url.authority).c_str(), handshakeError);

    HttpResponse response = co_await talk(tls, *exchange, req, head, client->options.maxBodyBytes);
    connection->close();
    co_return response;
}

asio::awaitable<HttpResponse> followRedirects(std::shared_ptr<HttpClient::Impl> client,
                                              std::shared_ptr<Exchange> exchange, std::string urlText,
                                              std::string method, std::string body, HttpHeaderLines headers);

asio::awaitable<HttpResponse> clientRequest(std::shared_ptr<HttpClient::Impl> client, std::string urlText,
                                            std::string method, std::string body, HttpHeaderLines headers) {
    // A new request replaces whatever the client still had open.
    client->close();
    // Each call gets a fresh Exchange. Cancelling the previous one only marked that object, so
    // this request starts uncancelled.
    auto exchange = std::make_shared<Exchange>();
    client->active = exchange;

    std::optional<HttpResponse> result;
    try {
        result = co_await followRedirects(client, exchange, std::move(urlText), std::move(method), std::move(body),
                                          std::move(headers));
    } catch (...) {
        // Drop the connection of a failed exchange now rather than at the next request.
        if (client->active == exchange) client->close();
        throw;
    }
    // Compared with exchange, because a newer request may have replaced active while this one was
    // awaiting. Clearing it then would drop the newer request's cancel handle.
    if (client->active == exchange) client->active.reset();
    co_return std::move(*result);
}

asio::awaitable<HttpResponse> followRedirects(std::shared_ptr<HttpClient::Impl> client,
                                              std::shared_ptr<Exchange> exchange, std::string urlText,
                                              std::string method, std::string body, HttpHeaderLines headers) {
    Url url = parseUrl(urlText);
    const Url original = url;
    // hop counts the redirects followed. With maxRedirects 2, the first URL and two redirect
    // targets are fetched, and a third redirect throws.
    for (int hop = 0;; ++hop) {
        HttpResponse response = co_await exchangeOnce(client, exchange, url, method, body, headers);
        std::optional<std::string> location = response.header("Location");
        // A redirect status without a Location header is returned as the final response.
        if (!isRedirect(response.status) || !location) co_return response;
        if (hop >= client->options.maxRedirects) {
            throw HttpClientError("Too many redirects: more than " + std::to_string(client->options.maxRedirects));
        }
        // Resolved against the current hop's URL, not the original, so a relative Location on a
        // later hop is relative to that hop.
        url = resolveLocation(url, *location);
        // 303 always, and 301/302 after a POST, continue as a GET without a body; 307 and 308
        // repeat the request as it was.
        if ((response.status == 303 && !asciiIEquals(method, "HEAD")) ||
            ((response.status == 301 || response.status == 302) && asciiIEquals(method, "POST"))) {
            // A HEAD answered by 303 keeps its method. A PUT answered by 301 or 302 keeps both its
            // method and its body.
            method = "GET";
            body.clear();
            removeHeader(headers, "Content-Length");
            removeHeader(headers, "Content-Type");
        }
        // A Host header given by the caller belongs to the original server.
        if (url.authority != original.authority || url.tls != original.tls) removeHeader(headers, "Host");
    }
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
    // Only a client with an extra CA file gets a context of its own; all others share the static
    // one. options is read here before it is moved into impl_.
    impl_->tlsContext = options.extraCaFile.empty() ? defaultTlsContext() : makeTlsContext(options.extraCaFile);
    impl_->options = std::move(options);
}

// Cancels any exchange still in flight. Its coroutine holds Impl through a shared_ptr, so it sees
// the cancel mark at its next step.
HttpClient::~HttpClient() { impl_->close(); }

asio::awaitable<HttpResponse> HttpClient::request(std::string url, std::string method, std::string body,
                                                  HttpHeaderLines headers) {
    return clientRequest(impl_, std::move(url), std::move(method), std::move(body), std::move(headers));
}

void HttpClient::close() { impl_->close(); }

// ---------------------------------------------------------------------------------------------
// The pool

struct HttpClientPool::State {
    // A request waiting for a client; `id` 0 for waiters of `dequeue`, which have no time-out.
    struct Waiter {
        uint64_t id = 0;
        Promise<HttpClientRef> promise;
    };

    int64_t size = 0;
    size_t maxWaiters = kHttpPoolMaxWaiters;
    // Waiter ids are given out from 1 upward and never reused, so a timer that fires after its
    // waiter was served cannot fail another waiter.
    uint64_t lastWaiterId = 0;
    std::deque<HttpClientRef> clients;
    std::deque<Waiter> waiters;
};

namespace {

Promise<HttpClientRef> dequeueFrom(HttpClientPool::State& state, uint64_t waiterId = 0) {
    Promise<HttpClientRef> promise;
    if (!state.clients.empty()) {
        // An idle client is handed over at once, so the returned promise is already done.
        // Otherwise enqueueTo completes it later, in first-in, first-out order.
        promise.setValue(std::move(state.clients.front()));
        state.clients.pop_front();
    } else {
        state.waiters.push_back({waiterId, promise});
    }
    return promise;
}

void enqueueTo(HttpClientPool::State& state, HttpClientRef client) {
    // A returned client goes straight to the oldest waiter, so it never sits idle while a request
    // waits.
    if (!state.waiters.empty()) {
        Promise<HttpClientRef> waiter = std::move(state.waiters.front().promise);
        state.waiters.pop_front();
        waiter.setValue(std::move(client));
    } else {
        state.clients.push_back(std::move(client));
    }
}

RequestTimeoutError timeoutError(int64_t timeoutMs) {
    return RequestTimeoutError("timeout=" + std::to_string(timeoutMs) + "ms");
}

// Takes the waiter out of the waiting list and fails it, unless it already has its client.
void expireWaiter(HttpClientPool::State& state, uint64_t waiterId, int64_t timeoutMs) {
    auto it = std::find_if(state.waiters.begin(), state.waiters.end(),
                           [&](const HttpClientPool::State::Waiter& w) { return w.id == waiterId; });
    // The waiter is not in the list when enqueueTo has already served it. It then keeps the client
    // it was given.
    if (it == state.waiters.end()) return;
    Promise<HttpClientRef> promise = std::move(it->promise);
    state.waiters.erase(it);
    promise.setError(std::make_exception_ptr(timeoutError(timeoutMs)));
}

asio::awaitable<void> runExchange(HttpClientRef client, Promise<HttpResponse> race, std::string url, std::string method,
                                  std::string body, HttpHeaderLines headers) {
    try {
        HttpResponse response = co_await client->request(std::move(url), std::move(method), std::move(body),
                                                         std::move(headers));
        // The result or error is stored in race. The timer's handler leaves race alone once it is
        // done.
        race.setValue(std::move(response));
    } catch (...) {
        race.setError(std::current_exception());
    }
}

// The frame keeps only a weak reference to the pool, and no reference to a promise it waits on:
// an unfinished wait must not keep itself alive (a pool that is dropped, or an event loop that is
// destroyed, frees its waiters).
asio::awaitable<HttpResponse> poolRequest(std::weak_ptr<HttpClientPool::State> weakPool, std::string url,
                                          std::string method, HttpHeaderLines headers, std::string body,
                                          int64_t timeoutMs) {
    auto executor = co_await asio::this_coro::executor;
    // One deadline for the wait and the exchange: the time-out counts from the call.
    auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(timeoutMs));
    HttpClientRef client;
    {
        std::optional<Promise<HttpClientRef>> lent;
        {
            auto pool = weakPool.lock();
            // The pool was dropped before the request started, so the request fails at once rather
            // than waiting with nobody to serve it.
            if (!pool) throw HttpClientError("The client pool is gone");
            // A request is refused only when no client is idle and the waiting list already holds
            // maxWaiters. A request that finds an idle client never waits, so the bound does not
            // apply to it.
            if (pool->clients.empty() && pool->waiters.size() >= pool->maxWaiters) {
                throw RequestQueueFullError("queue full: " + std::to_string(pool->maxWaiters) + " requests waiting");
            }
            const uint64_t waiterId = ++pool->lastWaiterId;
            lent.emplace(dequeueFrom(*pool, waiterId));
            // Only a request that must wait arms the timer for its wait. The same timer, with the
            // same deadline, later races the exchange.
            if (!lent->done()) {
                timer->async_wait([weakPool, waiterId, timeoutMs](const error_code& ec) {
                    // ec is set when the timer was cancelled because the request finished first,
                    // so nothing is expired.
                    if (ec) return;
                    if (auto pool = weakPool.lock()) expireWaiter(*pool, waiterId, timeoutMs);
                });
            }
        }
        auto wait = lent->wait();
        if (!lent->done()) lent.reset();  // the pool's waiter list holds it
        // Throws RequestTimeoutError when expireWaiter fails the waiter at the deadline. No client
        // was taken then, so nothing goes back to the pool.
        client = co_await std::move(wait);
    }
    // The wait's handler, when there was one, also runs at the deadline and finds nothing to do.
    std::optional<Promise<HttpResponse>> race(std::in_place);
    // Detached, so the exchange can run on after a time-out. It holds the client and race, not
    // this coroutine's frame.
    asio::co_spawn(executor, runExchange(client, *race, std::move(url), std::move(method), std::move(body),
                                         std::move(headers)),
                   asio::detached);
    timer->async_wait([race = *race, client, timeoutMs](const error_code& ec) mutable {
        if (ec || race.done()) return;  // the exchange finished first
        // Closing the client cancels the exchange still running on it, so its next request starts
        // without that exchange in the way.
        client->close();
        race.setError(std::make_exception_ptr(timeoutError(timeoutMs)));
    });

    std::exception_ptr error;
    HttpResponse response;
    {
        auto wait = race->wait();
        race.reset();  // held by the exchange and the timer
        try {
            response = co_await std::move(wait);
        } catch (...) {
            error = std::current_exception();
        }
    }
    // Stops the timer once the exchange finished first; its handler then runs with an error and
    // does nothing.
    timer->cancel();
    // The client goes back to the pool after a failure or a time-out too. A time-out has closed
    // its exchange, and the client's next request closes whatever is left.
    if (auto pool = weakPool.lock()) enqueueTo(*pool, std::move(client));
    if (error) std::rethrow_exception(error);
    co_return response;
}

}  // namespace

HttpClientPool newHttpClientPool(int64_t n, HttpClientOptions options, size_t maxWaiters) {
    HttpClientPool pool;
    pool.state_ = std::make_shared<HttpClientPool::State>();
    // size records n and never changes. The idle and waiting counts come from the deques.
    pool.state_->size = n;
    pool.state_->maxWaiters = maxWaiters;
    // All n clients share the same options, so with an extra CA file each client builds its own
    // TLS context.
    for (int64_t i = 0; i < n; ++i) pool.state_->clients.push_back(std::make_shared<HttpClient>(options));
    return pool;
}

int64_t HttpClientPool::size() const { return state_->size; }
size_t HttpClientPool::idleCount() const { return state_->clients.size(); }
size_t HttpClientPool::waiterCount() const { return state_->waiters.size(); }
size_t HttpClientPool::maxWaiters() const { return state_->maxWaiters; }
// Waits with no time-out (waiter id 0). The caller must give the client back through enqueue.
Promise<HttpClientRef> HttpClientPool::dequeue() { return dequeueFrom(*state_); }
void HttpClientPool::enqueue(HttpClientRef client) { enqueueTo(*state_, std::move(client)); }

asio::awaitable<HttpResponse> HttpClientPool::request(std::string url, std::string method, HttpHeaderLines headers,
                                                      std::string body, int64_t timeoutMs) const {
    // The state is passed as a weak reference. The returned awaitable does nothing until it is
    // awaited, and then runs on the awaiting coroutine's executor.
    return poolRequest(state_, std::move(url), std::move(method), std::move(headers), std::move(body), timeoutMs);
}

}  // namespace tavrin::worker
