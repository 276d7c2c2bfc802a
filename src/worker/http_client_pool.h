// A fixed set of asynchronous HTTP/1.1 clients that bounds the requests in flight. The worker
// forwards every received frame through one pool of 3 clients, with a time-out of 5000 ms per
// request, without waiting for the answer.
//
// Everything runs on the event loop of the coroutine that calls `request`; the pool has no locks
// and is used by one thread only. A request first waits for an idle client (waiters are served
// oldest first; at most `kHttpPoolMaxWaiters` wait, a request that finds them all taken fails at
// once), then runs the HTTP exchange. Its time-out counts from the call: time spent waiting for a
// client is part of it. The client goes back to the pool whatever the outcome.
//
// The client speaks HTTP/1.1 over TCP or TLS ("https"): the server's certificate chain is verified
// against the system's trusted certificates and must match the URL's host name; the host name is
// sent in the TLS handshake (SNI). Redirects (301, 302, 303, 307, 308) are followed at most 5
// times; a 6th redirect answer fails the request. A response body is read up to
// `kHttpMaxResponseBody` bytes; a longer one is left unread. Each exchange uses a connection of its
// own, closed when the answer has been read.
#pragma once

#include "utils/asio.h"
#include "utils/errors.h"
#include "utils/promise.h"
#include "version.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::worker {

// "timeout=<ms>ms": no answer within the request's time-out.
TAVRIN_ERROR_KIND(RequestTimeoutError, utils::CatchableError);
// The HTTP exchange failed: bad URL, name resolution, connection, TLS or protocol error, too many
// redirects.
TAVRIN_ERROR_KIND(HttpClientError, utils::CatchableError);
// "queue full: <n> requests waiting": the pool's waiting list was full when the request came.
TAVRIN_ERROR_KIND(RequestQueueFullError, utils::CatchableError);

// Requests that may wait for a client of one pool; one more fails with RequestQueueFullError.
inline constexpr std::size_t kHttpPoolMaxWaiters = 256;
// The part of a response body that is read; the rest is left unread and the connection closed.
inline constexpr std::size_t kHttpMaxResponseBody = 64 * 1024;

// Header lines in order, as sent or received; names are matched without regard to case. (A
// request that the console's server parsed has its headers as quillserver::HttpHeaders.)
using HttpHeaderLines = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 0;
    std::string reason;
    HttpHeaderLines headers;
    std::string body;
    // The body was longer than the client's limit: `body` holds none or only part of it.
    bool bodyTruncated = false;

    // The first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
};

inline constexpr const char* kDefaultHttpUserAgent = "tavrin-http/" TAVRIN_VERSION;

struct HttpClientOptions {
    // Sent only when the caller's headers have no User-Agent.
    std::string userAgent = kDefaultHttpUserAgent;
    int maxRedirects = 5;
    // Bytes of a response body that are read (see HttpResponse::bodyTruncated).
    std::size_t maxBodyBytes = kHttpMaxResponseBody;
    // A PEM file of certificates trusted besides the system's (empty: the system's only).
    std::string extraCaFile;
};

// One asynchronous HTTP client. It holds no connection between requests.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and reads the answer, following redirects. Adds a Host header when the
    // caller gives none, a Content-Length header for a non-empty body when the caller gives none,
    // and the default User-Agent when the caller gives none. An HTTP error status is an ordinary
    // response. Failures throw `HttpClientError`, a redirect past `maxRedirects` among them.
    asio::awaitable<HttpResponse> request(std::string url, std::string method, std::string body,
                                          HttpHeaderLines headers);

    // Drops the connection of the request in progress, which then fails; the next request
    // connects anew.
    void close();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

using HttpClientRef = std::shared_ptr<HttpClient>;

// A handle: copies share one pool. Drop the pool before the event loop it runs on: a request that
// still waits for a client is unwound through that loop.
class HttpClientPool {
public:
    // The number of clients the pool was made with.
    int64_t size() const;
    size_t idleCount() const;
    size_t waiterCount() const;
    size_t maxWaiters() const;

    // Completed at once with the front idle client when there is one; otherwise a pending promise
    // queued behind the earlier waiters.
    utils::Promise<HttpClientRef> dequeue();
    // Hands the client to the oldest waiter, or puts it back at the end of the idle clients.
    void enqueue(HttpClientRef client);

    // Waits for a client, then runs the exchange, both within `timeoutMs` of the call. When the
    // time runs out while the request waits, it leaves the waiting list; during the exchange, the
    // client is closed. Either way the request fails with `RequestTimeoutError`
    // "timeout=<ms>ms", and an answer after that is dropped. With `maxWaiters` requests already
    // waiting, it fails at once with `RequestQueueFullError`. Exchange failures are passed on
    // unchanged (`HttpClientError`). The client goes back to the pool before the result is
    // delivered.
    asio::awaitable<HttpResponse> request(std::string url, std::string method, HttpHeaderLines headers,
                                          std::string body, int64_t timeoutMs) const;

    struct State;

private:
    friend HttpClientPool newHttpClientPool(int64_t n, HttpClientOptions options, size_t maxWaiters);
    std::shared_ptr<State> state_;
};

// A pool of n idle clients (none when n <= 0: every request then waits until its time-out) on
// which at most `maxWaiters` requests wait.
HttpClientPool newHttpClientPool(int64_t n, HttpClientOptions options = {}, size_t maxWaiters = kHttpPoolMaxWaiters);

}  // namespace tavrin::worker
