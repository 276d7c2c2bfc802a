// The registry of the web console's WebSocket connections and the broadcast of one text to all
// of them. The `/ws` handler makes each connection with `newConn` (the handshake on the upgraded
// HTTP request), reads from it with `recv` while `isOpen`, and always ends with `close`, which
// unregisters it. Everything runs on the web thread's event loop.
//
// The WebSocket endpoint itself (Beast) stays inside ws_manager.cpp. Pings are answered with pongs
// by the endpoint and pongs are absorbed; neither ever reaches `recv` nor ends a connection.
#pragma once

#include "utils/errors.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace quillserver {
struct HttpRequest;
}

// Failures of the WebSocket endpoint: a refused handshake, "Socket closed" when the peer closed
// the connection, "Expected string packet, received binary packet", a broken connection.
TAVRIN_ERROR_KIND(WebSocketError, CatchableError);

enum class WsReadyState { Connecting, Open, Closing, Closed };

class WsManager;

class WsConn {
public:
    struct Endpoint;  // the Beast stream and its send queue

    WsConn(std::int64_t id) : id(id) {}
    ~WsConn();
    WsConn(const WsConn&) = delete;
    WsConn& operator=(const WsConn&) = delete;

    std::int64_t id;
    std::weak_ptr<WsManager> manager;
    std::shared_ptr<Endpoint> ws;  // null until the handshake is done
};

class WsManager {
public:
    std::int64_t idCounter = 0;
    std::unordered_map<std::int64_t, std::shared_ptr<WsConn>> conns;
};

std::shared_ptr<WsManager> newWsManager();

// The current idCounter; the counter then grows by 1.
std::int64_t nextId(WsManager& manager);

// Takes the request's connection over, answers the handshake (no subprotocol) and registers the
// connection. The id is taken first, so a failed handshake uses one up. A request that is not a
// WebSocket upgrade, or that asks for a subprotocol, fails with WebSocketError before anything is
// written to its connection (the HTTP connection stays usable for an error reply).
boost::asio::awaitable<std::shared_ptr<WsConn>> newConn(std::shared_ptr<WsManager> manager,
                                                        const quillserver::HttpRequest& request);

// Closes the WebSocket unless it is already closing or closed (the close frame goes out in the
// background, after a send in progress) and unregisters it. Calling it again does nothing more.
void close(WsConn& conn);

WsReadyState readyState(const WsConn& conn);
bool isOpen(const WsConn& conn);

// The next text message. Fails with WebSocketError "Socket closed" on the peer's close frame,
// "Expected string packet, received binary packet" on a binary message, or the transport's error.
boost::asio::awaitable<std::string> recv(WsConn& conn);

// Sends the text as one text frame; completes once it is written. Sends on one connection go out
// in the order they were made.
boost::asio::awaitable<void> send(WsConn& conn, std::string text);

// One text frame to every registered connection, with the line
// "<time> broadcast a packet to <n> websockets"; nothing (no line either) when none is
// registered. Does not wait for the sends; a failed send only concerns its own connection.
boost::asio::awaitable<void> broadcast(WsManager& manager, std::string text);
