// The HTTP server: an HTTP/1.1 listener, a path router of handlers and an error hook. Every
// request is routed by its URL path to the deepest mounted handler, which gets an HttpSession
// with the rest of the path and the application context. A failing handler (raised at once or
// through its future) is passed to the error hook, which answers the request.
//
// Every wait on a client has a deadline and every connection a bounded read buffer; a failed read
// or write closes the connection. The bounds are in quillserver/limits.h.
//
// Set-up:  auto server = newHttpServer(4096);
//          mount(*server, "health", healthCheck);          // HttpHandler
//          catchErrors(*server, myErrorHook);               // HttpErrorHandler
//          spawnDetached(io, serve(server, provider, 9992, "127.0.0.1"));
#pragma once

#include "quillserver/router.h"
#include "quillserver/http_session.h"
#include "quillserver/limits.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

namespace quillserver {

using HttpHandler = std::function<asio::awaitable<void>(HttpSession&)>;
using HttpErrorHandler = std::function<asio::awaitable<void>(HttpSession&, std::exception_ptr)>;
using ContextProvider = std::function<std::shared_ptr<void>()>;

struct HttpServer {
    std::size_t maxBody = 0;          // largest accepted request body in bytes
    Router<HttpHandler> router;       // root: 404 "404 Not Found"
    HttpErrorHandler onError;         // defaultOnError until catchErrors replaces it
    // The bounds of quillserver/limits.h; the time limits as the environment sets them when the
    // server is made. Tests lower them.
    HttpTimeouts timeouts;
    std::size_t maxHeaderSection = kMaxHeaderSection;
    std::size_t maxConnections = kMaxConnections;
    // Accept only while the server's own descriptors (open connections and the listening socket)
    // + reserve + headroom stay below the limit (0: the process's RLIMIT_NOFILE soft limit, read
    // before each accept). The reserve is at most half the limit.
    std::size_t descriptorHeadroom = kDescriptorHeadroom;
    std::size_t descriptorReserve = kDescriptorReserve;
    std::size_t descriptorLimit = 0;
    // The connections currently served (including ones handed to a handler that is still
    // running): their number counts against the cap, and an idle one is closed when it is reached.
    std::list<HttpConnection*> connections;
};

std::shared_ptr<HttpServer> newHttpServer(std::size_t maxBody);

// Mounting the empty path replaces the 404 root handler.
void mount(HttpServer& server, std::string_view path, HttpHandler handler);

// Replaces the error hook (it must be present).
void catchErrors(HttpServer& server, HttpErrorHandler handler);

// Listens on address:port (address reuse on) and serves every connection on the calling
// coroutine's executor. Never completes successfully; fails when binding or listening fails, or when
// the listening socket itself is broken. A failed accept (out of descriptors or memory, a connection
// aborted before it was taken) is tried again after a wait, never given up.
asio::awaitable<void> serve(std::shared_ptr<HttpServer> server, ContextProvider provider, std::uint16_t port,
                            std::string address);

// As serve, on an acceptor that is already listening (tests use an ephemeral port). The acceptor
// must be an open boost::asio::ip::tcp::acceptor on the executor the coroutine runs on.
struct Listener;
std::shared_ptr<Listener> listenOn(const asio::any_io_executor& executor, std::uint16_t port, const std::string& address);
std::uint16_t listenerPort(const Listener& listener);
// The local address the listener is bound to, as text ("127.0.0.1", "::1").
std::string listenerAddress(const Listener& listener);
asio::awaitable<void> serveOn(std::shared_ptr<HttpServer> server, ContextProvider provider,
                              std::shared_ptr<Listener> listener);

// Serves the requests of one accepted connection, one after the other, until it is closed or
// handed to a handler. serveOn starts one for every connection and enforces its deadlines
// (HttpConnection::watch); a caller that serves a connection of its own enforces none.
asio::awaitable<void> serveConnection(std::shared_ptr<HttpServer> server, ContextProvider provider,
                                      std::shared_ptr<HttpConnection> connection);

// HttpException: its status with its JSON error object; any other error: 500 with code 10000.
// A failed write is not passed on.
asio::awaitable<void> defaultOnError(HttpSession& session, std::exception_ptr error);

}  // namespace quillserver
