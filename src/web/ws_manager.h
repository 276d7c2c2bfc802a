// The registry of the web console's WebSocket connections and the broadcast of one text to all
// of them. The `/ws` handler makes each connection with `newConn` (the handshake on the upgraded
// HTTP request), reads from it with `recv` while `isOpen`, and always ends with `close`, which
// unregisters it. Everything runs on the web thread's event loop.
//
// The endpoint (RFC 6455, server side, ws_frame.h for the wire format) is ours: pings are
// answered with pongs and pongs are absorbed, neither reaches `recv` nor ends a connection. Each
// connection has bounds:
// - a client message may hold at most kWsMaxIncomingMessage bytes (more: closed with 1009);
// - at most kWsMaxQueuedMessages messages or kWsMaxQueuedBytes bytes wait to be sent to it; a
//   client that falls that far behind is closed with 1008 and one log line, and nobody else waits;
// - a client that sends nothing is pinged every kWsPingAfterSilence; one from which nothing (no
//   pong either) arrives for kWsSilenceLimit is closed;
// - a closing handshake takes at most kWsCloseTimeout, then the socket is closed.
// A broadcast text is framed once and the same bytes are queued for every connection; what a
// broadcast queued goes out kWsFlushDelay later, together with what later broadcasts queued
// meanwhile, in one write per connection (a write per message and connection would cost the
// web thread a system call each), or at once when a connection has a full write's worth queued.
#pragma once

#include "utils/errors.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace quillserver {
struct HttpRequest;
}

namespace tavrin::web {

constexpr std::size_t kWsMaxIncomingMessage = 64 * 1024;
constexpr std::size_t kWsMaxQueuedMessages = 1000;
constexpr std::size_t kWsMaxQueuedBytes = 1024 * 1024;
constexpr std::chrono::seconds kWsPingAfterSilence{20};
constexpr std::chrono::seconds kWsSilenceLimit{60};
constexpr std::chrono::seconds kWsCloseTimeout{30};
constexpr std::chrono::milliseconds kWsFlushDelay{100};
// Environment variables that replace kWsPingAfterSilence, kWsSilenceLimit and kWsCloseTimeout (a
// whole number of milliseconds above 0), read once, when the first connection needs them. For
// tests; a value that is not such a number is ignored with one log line.
inline constexpr const char* kWsPingAfterSilenceVariable = "TAVRIN_WS_PING_AFTER_MS";
inline constexpr const char* kWsSilenceLimitVariable = "TAVRIN_WS_SILENCE_LIMIT_MS";
inline constexpr const char* kWsCloseTimeoutVariable = "TAVRIN_WS_CLOSE_TIMEOUT_MS";
// The kernel's send buffer of a feed socket (the kernel doubles it for its bookkeeping), fixed
// rather than grown automatically up to several MiB, so what a client can have in flight is
// bounded in the kernel too.
constexpr int kWsSocketSendBuffer = 128 * 1024;

// Failures of the WebSocket endpoint: a refused handshake, "Socket closed" when the peer closed
// the connection, "Expected string packet, received binary packet", a broken connection.
TAVRIN_ERROR_KIND(WebSocketError, tavrin::utils::CatchableError);
// The connection was closed by this side because the client broke a limit or the protocol; the
// reason has been logged already ("websocket <id> closed with <code>: <reason>").
TAVRIN_ERROR_KIND(WebSocketClosedHere, WebSocketError);

enum class WsReadyState { Connecting, Open, Closing, Closed };

class WsManager;

class WsConn {
public:
    struct Endpoint;  // the socket, the frame reader and the send queue

    WsConn(std::int64_t id) : id(id) {}
    ~WsConn();
    WsConn(const WsConn&) = delete;
    WsConn& operator=(const WsConn&) = delete;

    std::int64_t id;
    std::weak_ptr<WsManager> manager;
    std::shared_ptr<Endpoint> ws;  // null until the handshake is done
    // The payload of the login token the feed was opened with, as compact JSON text: a password
    // change closes the feeds whose token it retires.
    std::string login;
};

class WsManager : public std::enable_shared_from_this<WsManager> {
public:
    std::int64_t idCounter = 0;
    std::unordered_map<std::int64_t, std::shared_ptr<WsConn>> conns;
    bool flushScheduled = false;  // broadcast messages wait for the next write of every connection
};

std::shared_ptr<WsManager> newWsManager();

// The current idCounter; the counter then grows by 1.
std::int64_t nextId(WsManager& manager);

// Takes the request's connection over, answers the handshake (no subprotocol) and registers the
// connection. The id is taken first, so a failed handshake uses one up. A request that is not a
// WebSocket upgrade ("Not a WebSocket upgrade request"), asks for a subprotocol, lacks a valid
// Sec-WebSocket-Key or asks for a version other than 13 fails with WebSocketError before anything
// is written to its connection, so the HTTP connection stays usable for the error hook's reply.
boost::asio::awaitable<std::shared_ptr<WsConn>> newConn(std::shared_ptr<WsManager> manager,
                                                        const quillserver::HttpRequest& request);

// Closes the WebSocket unless it is already closing or closed (an empty close frame goes out in
// the background, after a write in progress) and unregisters it. Calling it again does nothing more.
void close(WsConn& conn);

// Closes the WebSocket with `code` and `reason` in its close frame, which goes out at once (after a
// write in progress; queued messages are dropped), ends its recv with WebSocketClosedHere and
// unregisters it. No log line: the caller says why. A connection already closing or closed is only
// unregistered.
void closeWith(WsConn& conn, std::uint16_t code, const std::string& reason);

WsReadyState readyState(const WsConn& conn);
bool isOpen(const WsConn& conn);

// The next text message. Fails with WebSocketError "Socket closed" on the peer's close frame,
// "Expected string packet, received binary packet" on a binary message, the transport's error,
// or WebSocketClosedHere when this side closed the connection. One recv at a time.
boost::asio::awaitable<std::string> recv(WsConn& conn);

// Sends the text as one text frame; completes once it is written. Sends on one connection go out
// in the order they were made.
boost::asio::awaitable<void> sendText(WsConn& conn, std::string text);

// One text frame to every registered connection, with the line
// "<time> broadcast a packet to <n> websockets"; nothing (no line either) when none is
// registered. Does not wait for the sends; a failed send only concerns its own connection. A
// connection whose queue is full is closed with 1008 and unregistered.
boost::asio::awaitable<void> broadcast(WsManager& manager, std::string text);

}  // namespace tavrin::web
