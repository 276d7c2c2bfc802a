#include "web/ws_manager.h"

#include "quillserver/http_connection.h"
#include "timestamp/timestamp.h"
#include "utils/asio.h"
#include "utils/co_spawn.h"
#include "utils/env_limit.h"
#include "utils/log.h"
#include "utils/promise.h"
#include "web/ws_frame.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using tavrin::timestamp::systemRealTime;
using tavrin::timestamp::toString;
using tavrin::utils::Promise;
using tavrin::utils::limitFromEnvironment;
using tavrin::utils::spawnDetached;
using tavrin::utils::writeLogLine;

namespace tavrin::web {

using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Room made for each read; a quiet feed client costs no more than this (a message of up to the
// limit grows the buffer while it arrives).
constexpr std::size_t kReadChunk = 4 * 1024;
// One write hands at most this much to the kernel (whole frames, so a frame is never split
// between a batch and a control frame).
constexpr std::size_t kWriteBatchFrames = 64;
constexpr std::size_t kWriteBatchBytes = 256 * 1024;
// Messages queued for a connection that are written without waiting for the flush timer: a
// quarter of what the connection may hold, several timer periods' worth at a high frame rate.
constexpr std::size_t kFlushAtQueued = kWsMaxQueuedMessages / 4;
// Messages a client has sent that the reader of the connection has not taken yet.
constexpr std::size_t kInboxMessages = 1;

const auto asTuple = asio::as_tuple(asio::use_awaitable);

struct WsTimeLimits {
    std::chrono::milliseconds pingAfterSilence;
    std::chrono::milliseconds silenceLimit;
    std::chrono::milliseconds closeTimeout;
};

// The connections' time limits, each replaced by its environment variable when that is set.
const WsTimeLimits& wsTimeLimits() {
    static const WsTimeLimits limits{
        limitFromEnvironment(kWsPingAfterSilenceVariable, kWsPingAfterSilence, "websocket"),
        limitFromEnvironment(kWsSilenceLimitVariable, kWsSilenceLimit, "websocket"),
        limitFromEnvironment(kWsCloseTimeoutVariable, kWsCloseTimeout, "websocket")};
    return limits;
}

std::string wholeSeconds(std::chrono::milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

struct WsConn::Endpoint : std::enable_shared_from_this<WsConn::Endpoint> {
    Endpoint(tcp::socket s, std::int64_t id)
        : socket(std::move(s)),
          id(id),
          recvSignal(socket.get_executor()),
          spaceSignal(socket.get_executor()),
          watchdog(socket.get_executor()),
          closeTimer(socket.get_executor()) {}

    struct Outgoing {
        std::shared_ptr<const std::string> frame;
        std::optional<Promise<bool>> done;  // set when somebody awaits the send
    };
    struct Received {
        std::string text;
        std::exception_ptr error;
    };

    tcp::socket socket;
    std::int64_t id;
    WsReadyState state = WsReadyState::Connecting;
    bool socketClosed = false;

    // Reading: bytes not yet taken by the frame reader, the messages not yet taken by recv.
    boost::beast::flat_buffer input;
    wsframe::FrameReader reader{kWsMaxIncomingMessage};
    std::deque<Received> inbox;
    // Waits are timers that never expire and are cancelled to wake the waiter: a wait in progress
    // is an operation of the event loop, which ends it with the loop, so no coroutine is kept
    // waiting on the endpoint it holds itself.
    asio::steady_timer recvSignal;   // recv waits for a message or the end
    asio::steady_timer spaceSignal;  // the reader waits until recv took a message
    std::exception_ptr ending;       // what recv raises once the connection is over

    // Writing: data frames in order, control frames ahead of them at the next write.
    std::deque<Outgoing> queue;
    std::size_t pendingMessages = 0;  // queued and in flight
    std::size_t pendingBytes = 0;
    std::optional<std::string> pong;  // answer to the latest ping not yet answered
    bool pingWanted = false;
    std::optional<std::string> closeBytes;  // our close frame, once a close has begun
    bool closeInFlight = false;
    bool closeWritten = false;
    bool closeWhenWritten = false;  // do not wait for the peer's answer to our close frame
    bool peerClosed = false;
    bool writing = false;
    std::size_t due = 0;  // queued messages a flush was asked for and that are not written yet
    std::vector<Outgoing> inFlight;
    std::vector<std::shared_ptr<const std::string>> inFlightControl;
    std::vector<asio::const_buffer> buffers;

    // Liveness of the peer.
    asio::steady_timer watchdog;
    Clock::time_point lastHeard = Clock::now();
    Clock::time_point lastPing{};
    asio::steady_timer closeTimer;

    static void wake(asio::steady_timer& signal) { signal.cancel(); }
    static asio::awaitable<void> waitFor(asio::steady_timer& signal) {
        signal.expires_at(Clock::time_point::max());
        boost::system::error_code ec;
        co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    void setEnding(std::exception_ptr error) {
        if (!ending) ending = std::move(error);
        wake(recvSignal);
        wake(spaceSignal);
    }

    bool mayQueue(std::size_t bytes) const {
        return pendingMessages + 1 <= kWsMaxQueuedMessages && pendingBytes + bytes <= kWsMaxQueuedBytes;
    }

    // Queues a data frame; it goes out at the next requestFlush().
    void enqueue(std::shared_ptr<const std::string> frame, std::optional<Promise<bool>> done) {
        pendingMessages += 1;
        pendingBytes += frame->size();
        queue.push_back({std::move(frame), std::move(done)});
    }

    // Writes what is queued now (in as many writes as it takes); what is queued later waits for
    // the next request.
    void requestFlush() {
        due = queue.size();
        if (!writing) flush();
    }

    void dropQueued(const char* reason) {
        for (auto& item : queue) {
            pendingMessages -= 1;
            pendingBytes -= item.frame->size();
            if (item.done) item.done->setError(std::make_exception_ptr(WebSocketError(reason)));
        }
        queue.clear();
        due = 0;
    }

    void flush() {
        if (writing || socketClosed || closeWritten) return;
        buffers.clear();
        inFlight.clear();
        inFlightControl.clear();
        auto addControl = [this](std::string bytes) {
            inFlightControl.push_back(std::make_shared<const std::string>(std::move(bytes)));
            buffers.push_back(asio::buffer(*inFlightControl.back()));
        };
        if (pong) {
            addControl(wsframe::frame(wsframe::Pong, *pong));
            pong.reset();
        }
        if (pingWanted) {
            addControl(wsframe::frame(wsframe::Ping, {}));
            pingWanted = false;
        }
        if (closeBytes) {
            addControl(*closeBytes);
            closeInFlight = true;
        } else {
            std::size_t bytes = 0;
            while (due > 0 && !queue.empty() && inFlight.size() < kWriteBatchFrames &&
                   (inFlight.empty() || bytes + queue.front().frame->size() <= kWriteBatchBytes)) {
                --due;
                bytes += queue.front().frame->size();
                buffers.push_back(asio::buffer(*queue.front().frame));
                inFlight.push_back(std::move(queue.front()));
                queue.pop_front();
            }
        }
        if (buffers.empty()) return;
        writing = true;
        asio::async_write(socket, buffers, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            self->written(ec);
        });
    }

    void written(boost::system::error_code ec) {
        writing = false;
        for (auto& item : inFlight) {
            pendingMessages -= 1;
            pendingBytes -= item.frame->size();
            if (!item.done) continue;
            if (ec) {
                item.done->setError(std::make_exception_ptr(WebSocketError(ec.message())));
            } else {
                item.done->setValue(true);
            }
        }
        inFlight.clear();
        inFlightControl.clear();
        if (ec) {
            closeSocket();
            return;
        }
        if (closeInFlight) {
            closeInFlight = false;
            closeWritten = true;
            if (closeWhenWritten || peerClosed) closeSocket();
            return;
        }
        // Control frames go at once; data once a flush was asked for.
        if (due > 0 || pong || pingWanted || closeBytes) flush();
    }

    // Begins the closing handshake: queued messages are dropped, the close frame goes out after
    // the write in progress, and the socket is closed when the peer answers, at once when
    // `awaitAnswer` is false, or after kWsCloseTimeout whatever happens.
    void beginClose(std::uint16_t code, std::string_view reason, bool awaitAnswer) {
        state = WsReadyState::Closed;
        if (closeBytes || socketClosed) return;
        dropQueued("Socket closed");
        closeBytes = wsframe::closeFrame(code, reason);
        closeWhenWritten = !awaitAnswer;
        closeTimer.expires_after(wsTimeLimits().closeTimeout);
        closeTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->socketClosed) return;
            writeLogLine("websocket " + std::to_string(self->id) + ": closing handshake not done within " +
                         wholeSeconds(wsTimeLimits().closeTimeout) + " s; socket closed");
            self->closeSocket();
        });
        wake(spaceSignal);
        requestFlush();
    }

    // This side ends the connection for a reason worth a log line (unless the caller logs it).
    void closeHere(std::uint16_t code, const std::string& reason, bool awaitAnswer, bool logged = true) {
        if (state == WsReadyState::Closed || socketClosed) return;
        if (logged) {
            writeLogLine("websocket " + std::to_string(id) + " closed with " + std::to_string(code) + ": " + reason);
        }
        beginClose(code, reason, awaitAnswer);
        setEnding(std::make_exception_ptr(WebSocketClosedHere(reason)));
    }

    void closeSocket() {
        if (socketClosed) return;
        socketClosed = true;
        state = WsReadyState::Closed;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        watchdog.cancel();
        closeTimer.cancel();
        dropQueued("Socket closed");
        setEnding(std::make_exception_ptr(WebSocketError("Socket closed")));
    }

    void armWatchdog() {
        if (socketClosed) return;
        Clock::time_point quietSince = std::max(lastHeard, lastPing);
        const WsTimeLimits& limits = wsTimeLimits();
        Clock::time_point next = std::min(quietSince + limits.pingAfterSilence, lastHeard + limits.silenceLimit);
        watchdog.expires_at(next);
        watchdog.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->watch();
        });
    }

    void watch() {
        if (socketClosed || state != WsReadyState::Open) return;
        auto now = Clock::now();
        const WsTimeLimits& limits = wsTimeLimits();
        if (now - lastHeard >= limits.silenceLimit) {
            closeHere(wsframe::kClosePolicyViolation, "no pong for " + wholeSeconds(limits.silenceLimit) + " s",
                      false);
            return;
        }
        if (now - std::max(lastHeard, lastPing) >= limits.pingAfterSilence) {
            lastPing = now;
            pingWanted = true;
            requestFlush();
        }
        armWatchdog();
    }

    // Hands a message (or the failure a message stands for) to recv; the reader then waits with
    // inboxTaken() until recv has it.
    void deliver(std::string text, std::exception_ptr error) {
        inbox.push_back(Received{std::move(text), std::move(error)});
        wake(recvSignal);
    }
    asio::awaitable<void> inboxTaken() {
        while (state == WsReadyState::Open && !socketClosed && inbox.size() >= kInboxMessages) {
            co_await waitFor(spaceSignal);
        }
    }
};

WsConn::~WsConn() = default;

namespace {

using Endpoint = WsConn::Endpoint;

// The one reader of a connection: frames in, messages to recv, pings answered, the peer's close
// answered. Ends when the socket is closed.
asio::awaitable<void> readLoop(std::shared_ptr<Endpoint> ep) {
    while (!ep->socketClosed) {
        for (;;) {
            std::size_t used = 0;
            auto data = ep->input.data();
            wsframe::Event event = ep->reader.next(static_cast<const char*>(data.data()), data.size(), used);
            ep->input.consume(used);
            if (event.kind == wsframe::Event::NeedMore) {
                if (used > 0) continue;
                break;
            }
            switch (event.kind) {
                case wsframe::Event::Text:
                    if (ep->state == WsReadyState::Open) {
                        ep->deliver(std::move(event.payload), nullptr);
                        co_await ep->inboxTaken();
                    }
                    break;
                case wsframe::Event::Binary:
                    if (ep->state == WsReadyState::Open) {
                        ep->deliver({}, std::make_exception_ptr(WebSocketError("Expected string packet, received binary packet")));
                        co_await ep->inboxTaken();
                    }
                    break;
                case wsframe::Event::Ping:
                    if (!ep->closeBytes) {
                        ep->pong = std::move(event.payload);
                        ep->requestFlush();
                    }
                    break;
                case wsframe::Event::Pong: break;
                case wsframe::Event::Close:
                    ep->peerClosed = true;
                    if (ep->closeWritten) {
                        ep->closeSocket();  // the answer to our close frame
                    } else if (!ep->closeBytes) {
                        // The peer's close, echoed; the socket is closed once the answer is out.
                        ep->beginClose(event.code, {}, false);
                    }
                    ep->setEnding(std::make_exception_ptr(WebSocketError("Socket closed")));
                    co_return;
                case wsframe::Event::Fail:
                    if (ep->state == WsReadyState::Open) {
                        ep->closeHere(event.code, event.payload, false);
                    } else {
                        ep->closeSocket();  // already closing: nothing more to say
                    }
                    co_return;
                case wsframe::Event::NeedMore: break;
            }
            if (ep->socketClosed) co_return;
        }
        auto [ec, n] = co_await ep->socket.async_read_some(ep->input.prepare(kReadChunk), asTuple);
        if (ec || n == 0) {
            if (!ep->socketClosed) {
                ep->setEnding(std::make_exception_ptr(WebSocketError(ec ? ec.message() : "End of file")));
                ep->closeSocket();
            }
            co_return;
        }
        ep->input.commit(n);
        ep->lastHeard = Clock::now();
    }
}

// The request headers a WebSocket handshake needs, checked before the connection is taken over.
void checkHandshake(const quillserver::HttpRequest& request) {
    const auto& h = request.headers;
    const bool http11 = request.protocol.major > 1 || (request.protocol.major == 1 && request.protocol.minor >= 1);
    if (request.method != quillserver::HttpMethod::Get || !http11 || !h.hasValueIgnoreCase("connection", "upgrade") ||
        !h.hasValueIgnoreCase("upgrade", "websocket")) {
        throw WebSocketError("Not a WebSocket upgrade request");
    }
    if (h.contains("sec-websocket-protocol")) throw WebSocketError("Unsupported WebSocket subprotocol");
    const auto* key = h.find("sec-websocket-key");
    if (!key || key->size() != 1 || !wsframe::validClientKey((*key)[0])) {
        throw WebSocketError("Missing or invalid Sec-WebSocket-Key");
    }
    const auto* version = h.find("sec-websocket-version");
    if (!version || version->size() != 1 || (*version)[0] != "13") {
        throw WebSocketError("Unsupported Sec-WebSocket-Version");
    }
}

}  // namespace

std::shared_ptr<WsManager> newWsManager() { return std::make_shared<WsManager>(); }

std::int64_t nextId(WsManager& manager) { return manager.idCounter++; }

asio::awaitable<std::shared_ptr<WsConn>> newConn(std::shared_ptr<WsManager> manager,
                                                 const quillserver::HttpRequest& request) {
    std::shared_ptr<quillserver::HttpConnection> http = request.connection;
    auto conn = std::make_shared<WsConn>(nextId(*manager));
    if (!http) throw WebSocketError("No connection to upgrade");
    checkHandshake(request);
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        wsframe::acceptKey(request.headers.first("sec-websocket-key")) + "\r\n\r\n";

    auto ep = std::make_shared<Endpoint>(std::move(http->socket), conn->id);
    boost::system::error_code ignored;
    ep->socket.set_option(asio::socket_base::send_buffer_size(kWsSocketSendBuffer), ignored);
    // Frames the client sent right behind its request.
    auto early = http->buffer.data();
    if (early.size() > 0) {
        ep->input.commit(asio::buffer_copy(ep->input.prepare(early.size()), early));
        http->buffer.consume(early.size());
    }
    http->buffer.shrink_to_fit();  // the HTTP side is done with it
    auto [ec, n] = co_await asio::async_write(ep->socket, asio::buffer(reply), asTuple);
    if (ec) {
        ep->closeSocket();
        throw WebSocketError("WebSocket handshake failed: " + ec.message());
    }
    ep->state = WsReadyState::Open;
    ep->lastHeard = Clock::now();
    spawnDetached(ep->socket.get_executor(), readLoop(ep));
    ep->armWatchdog();

    conn->ws = ep;
    conn->manager = manager;
    manager->conns[conn->id] = conn;
    co_return conn;
}

void close(WsConn& conn) {
    if (const auto& ep = conn.ws) ep->beginClose(0, {}, true);
    if (auto manager = conn.manager.lock()) manager->conns.erase(conn.id);
}

void closeWith(WsConn& conn, std::uint16_t code, const std::string& reason) {
    if (const auto& ep = conn.ws) ep->closeHere(code, reason, true, false);
    close(conn);
}

WsReadyState readyState(const WsConn& conn) {
    const auto& ep = conn.ws;
    if (!ep) return WsReadyState::Connecting;
    return ep->socketClosed ? WsReadyState::Closed : ep->state;
}

bool isOpen(const WsConn& conn) { return readyState(conn) == WsReadyState::Open; }

asio::awaitable<std::string> recv(WsConn& conn) {
    std::shared_ptr<Endpoint> ep = conn.ws;
    if (!ep) throw WebSocketError("Socket closed");
    for (;;) {
        if (!ep->inbox.empty()) {
            Endpoint::Received item = std::move(ep->inbox.front());
            ep->inbox.pop_front();
            Endpoint::wake(ep->spaceSignal);
            if (item.error) std::rethrow_exception(item.error);
            co_return std::move(item.text);
        }
        if (ep->state != WsReadyState::Open || ep->socketClosed) {
            if (ep->ending) std::rethrow_exception(ep->ending);
            throw WebSocketError("Socket closed");
        }
        co_await Endpoint::waitFor(ep->recvSignal);
    }
}

asio::awaitable<void> sendText(WsConn& conn, std::string text) {
    std::shared_ptr<Endpoint> ep = conn.ws;
    if (!ep || ep->state != WsReadyState::Open || ep->socketClosed) throw WebSocketError("Socket closed");
    auto frame = std::make_shared<const std::string>(wsframe::frame(wsframe::Text, text));
    if (!ep->mayQueue(frame->size())) throw WebSocketError("Send queue full");
    Promise<bool> done;
    ep->enqueue(std::move(frame), done);
    ep->requestFlush();
    asio::awaitable<bool> written = done.wait();
    // Only the queue keeps the promise (and the endpoint keeps the queue): the endpoint is not kept
    // alive by this wait.
    { Promise<bool> dropped = std::move(done); }
    ep.reset();
    co_await std::move(written);
}

asio::awaitable<void> broadcast(WsManager& manager, std::string text) {
    if (manager.conns.empty()) co_return;
    writeLogLine(toString(systemRealTime()) + " broadcast a packet to " + std::to_string(manager.conns.size()) +
                 " websockets");
    // One frame for everybody: server frames are not masked.
    auto frame = std::make_shared<const std::string>(wsframe::frame(wsframe::Text, text));
    // Nothing here suspends, so the table cannot change during the loop. A failed send concerns
    // only its own connection, whose reader sees the failure and ends.
    std::vector<std::shared_ptr<WsConn>> behind;
    for (auto& [id, conn] : manager.conns) {
        const auto& ep = conn->ws;
        if (!ep || ep->state != WsReadyState::Open || ep->socketClosed) continue;
        if (ep->mayQueue(frame->size())) {
            ep->enqueue(frame, std::nullopt);
            // Many waiting do not wait for the timer (the thread may be working off a backlog).
            if (ep->queue.size() >= kFlushAtQueued) ep->requestFlush();
        } else {
            behind.push_back(conn);
        }
    }
    for (auto& conn : behind) {
        const auto& ep = conn->ws;
        ep->closeHere(wsframe::kClosePolicyViolation,
                      "too slow, " + std::to_string(ep->pendingMessages) + " messages (" +
                          std::to_string(ep->pendingBytes) + " bytes) not yet sent",
                      true);
        close(*conn);
    }
    if (!manager.flushScheduled && !manager.conns.empty()) {
        manager.flushScheduled = true;
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, kWsFlushDelay);
        timer->async_wait([timer, weak = manager.weak_from_this()](boost::system::error_code ec) {
            auto m = weak.lock();
            if (ec || !m) return;
            m->flushScheduled = false;
            for (auto& [id, conn] : m->conns) {
                if (conn->ws) conn->ws->requestFlush();
            }
        });
    }
}

}  // namespace tavrin::web
