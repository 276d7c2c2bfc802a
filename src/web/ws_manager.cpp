#include "web/ws_manager.h"

#include "quillserver/http_connection.h"
#include "timestamp/timestamp.h"
#include "utils/log.h"
#include "utils/promise.h"
#include "utils/spawn.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Longest a closing handshake (our close frame, the peer's answer) may take before the socket is
// simply closed.
constexpr auto closeHandshakeTimeout = std::chrono::seconds(30);

}  // namespace

struct WsConn::Endpoint {
    explicit Endpoint(tcp::socket socket) : ws(std::move(socket)) {}

    struct Outgoing {
        std::shared_ptr<const std::string> text;
        std::optional<Promise<bool>> done;  // set when somebody awaits the send
    };

    websocket::stream<tcp::socket> ws;
    WsReadyState state = WsReadyState::Connecting;
    beast::flat_buffer readBuffer;
    // Beast allows one write at a time; sends queue here and one writer coroutine drains them.
    std::deque<Outgoing> outbox;
    bool writing = false;
    bool closeRequested = false;  // the writer closes once its current write is done
};

WsConn::~WsConn() = default;

namespace {

using Endpoint = WsConn::Endpoint;

void failOutgoing(Endpoint::Outgoing& item, const std::string& reason) {
    if (item.done) item.done->setError(std::make_exception_ptr(WebSocketError(reason)));
}

asio::awaitable<void> closeNow(std::shared_ptr<Endpoint> ep) {
    beast::error_code ec;
    if (ep->ws.is_open()) {
        // An empty close frame, then Beast waits (bounded by the handshake time-out) for the
        // peer's answer and shuts the socket down.
        co_await ep->ws.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
    }
    auto& socket = ep->ws.next_layer();
    if (socket.is_open()) {
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
}

asio::awaitable<void> writeLoop(std::shared_ptr<Endpoint> ep) {
    while (!ep->outbox.empty() && !ep->closeRequested) {
        Endpoint::Outgoing item = std::move(ep->outbox.front());
        ep->outbox.pop_front();
        beast::error_code ec;
        co_await ep->ws.async_write(asio::buffer(*item.text), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            failOutgoing(item, ec.message());
        } else if (item.done) {
            item.done->setValue(true);
        }
    }
    for (auto& item : ep->outbox) failOutgoing(item, "Socket closed");
    ep->outbox.clear();
    if (ep->closeRequested) co_await closeNow(ep);
    ep->writing = false;
}

void startWriter(const std::shared_ptr<Endpoint>& ep) {
    if (ep->writing) return;
    ep->writing = true;
    spawnDetached(ep->ws.get_executor(), writeLoop(ep));
}

void enqueue(const std::shared_ptr<Endpoint>& ep, std::shared_ptr<const std::string> text,
             std::optional<Promise<bool>> done) {
    if (ep->closeRequested) {
        if (done) done->setError(std::make_exception_ptr(WebSocketError("Socket closed")));
        return;
    }
    ep->outbox.push_back({std::move(text), std::move(done)});
    startWriter(ep);
}

}  // namespace

std::shared_ptr<WsManager> newWsManager() { return std::make_shared<WsManager>(); }

std::int64_t nextId(WsManager& manager) { return manager.idCounter++; }

asio::awaitable<std::shared_ptr<WsConn>> newConn(std::shared_ptr<WsManager> manager,
                                                 const quillserver::HttpRequest& request) {
    std::shared_ptr<quillserver::HttpConnection> http = request.connection;
    auto conn = std::make_shared<WsConn>(nextId(*manager));
    if (!http) throw WebSocketError("No connection to upgrade");
    // Checked before the socket is taken over, so the caller can still answer with an HTTP error.
    if (!websocket::is_upgrade(http->request)) throw WebSocketError("Not a WebSocket upgrade request");
    if (http->request.find(beast::http::field::sec_websocket_protocol) != http->request.end()) {
        throw WebSocketError("Unsupported WebSocket subprotocol");
    }

    auto ep = std::make_shared<Endpoint>(std::move(http->socket));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = closeHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ep->ws.set_option(timeouts);
    ep->ws.auto_fragment(false);  // every message is one frame
    ep->ws.text(true);

    beast::error_code ec;
    co_await ep->ws.async_accept(http->request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw WebSocketError("WebSocket handshake failed: " + ec.message());

    ep->state = WsReadyState::Open;
    conn->ws = ep;
    conn->manager = manager;
    manager->conns[conn->id] = conn;
    co_return conn;
}

void close(WsConn& conn) {
    if (const auto& ep = conn.ws) {
        ep->state = WsReadyState::Closed;
        if (!ep->closeRequested) {
            ep->closeRequested = true;
            startWriter(ep);  // closes at once, or after the write in progress
        }
    }
    if (auto manager = conn.manager.lock()) manager->conns.erase(conn.id);
}

WsReadyState readyState(const WsConn& conn) {
    const auto& ep = conn.ws;
    if (!ep) return WsReadyState::Connecting;
    if (ep->state == WsReadyState::Closed || !ep->ws.is_open()) return WsReadyState::Closed;
    return ep->state;
}

bool isOpen(const WsConn& conn) { return readyState(conn) == WsReadyState::Open; }

asio::awaitable<std::string> recv(WsConn& conn) {
    std::shared_ptr<Endpoint> ep = conn.ws;
    if (!ep || ep->state == WsReadyState::Closed) throw WebSocketError("Socket closed");
    // Pings are answered and pongs absorbed inside async_read; only data messages complete it.
    ep->readBuffer.clear();
    beast::error_code ec;
    co_await ep->ws.async_read(ep->readBuffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
        ep->state = WsReadyState::Closed;
        throw WebSocketError("Socket closed");
    }
    if (ec) throw WebSocketError(ec.message());
    if (!ep->ws.got_text()) throw WebSocketError("Expected string packet, received binary packet");
    std::string text = beast::buffers_to_string(ep->readBuffer.data());
    ep->readBuffer.clear();
    co_return text;
}

asio::awaitable<void> send(WsConn& conn, std::string text) {
    std::shared_ptr<Endpoint> ep = conn.ws;
    if (!ep) throw WebSocketError("Socket closed");
    Promise<bool> done;
    enqueue(ep, std::make_shared<const std::string>(std::move(text)), done);
    bool sent = co_await done.wait();
    (void)sent;
}

asio::awaitable<void> broadcast(WsManager& manager, std::string text) {
    if (manager.conns.empty()) co_return;
    writeLogLine(toString(systemRealTime()) + " broadcast a packet to " + std::to_string(manager.conns.size()) +
                 " websockets");
    auto shared = std::make_shared<const std::string>(std::move(text));
    // Nothing here suspends, so the table cannot change during the loop. A failed send concerns
    // only its own connection, whose reader sees the failure and closes it.
    for (auto& [id, conn] : manager.conns) {
        if (conn->ws) enqueue(conn->ws, shared, std::nullopt);
    }
    co_return;
}
