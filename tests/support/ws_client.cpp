/*
 * A blocking WebSocket client built on a single-threaded Asio loop that runs only inside the
 * caller's calls. Every public method starts an asynchronous operation, or just waits, then drives
 * the loop through runUntil with a bound. One read is kept pending from the handshake on, so
 * whichever call is driving the loop also queues incoming data messages. Through the control
 * callback it also records pongs and the arrival of a close frame. FeedReader wraps one client on
 * its own thread, moving each message with its arrival time into a mutex-guarded vector and waking
 * waiters through a condition variable.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <functional>
#include <stdexcept>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Completion handlers run inside io's run calls on whatever thread drives the loop, so these
// fields need no lock while one thread uses the client.
struct WsClient::Impl {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
    std::deque<std::string> messages;
    std::deque<std::string> pongs;
    bool ended = false;
    bool closeFrame = false;
    // Guards against starting a second async_read, which the stream does not allow while one is
    // pending. ended means a read failed, and after that no further read is started.
    bool reading = false;

    // Runs the loop until `done` holds or the wait runs out.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        // restart() is needed because a run that ran out of work leaves io stopped, and a stopped
        // io_context returns at once from every later run call.
        io.restart();
        while (!done()) {
            auto now = Clock::now();
            if (now >= deadline) return false;
            // run_one_for returns 0 on a time-out or when no work is left, and only the second
            // case stops io. Then nothing can change done() any more, so it is checked one last
            // time instead of spinning until the deadline.
            if (io.run_one_for(deadline - now) == 0 && io.stopped()) return done();
        }
        return true;
    }

    void startReading() {
        if (reading || ended) return;
        reading = true;
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            reading = false;
            if (ec) {
                ended = true;
                return;
            }
            // Binary messages are queued too, marked with a "<binary>" prefix so a reader can tell
            // them from text.
            messages.push_back(ws.got_text() ? beast::buffers_to_string(buffer.data())
                                             : "<binary>" + beast::buffers_to_string(buffer.data()));
            // Cleared before the next read, or the next message would be appended to this one's
            // bytes.
            buffer.clear();
            startReading();
        });
    }

    void write(const std::string& bytes, bool text) {
        // Sets the message type for this write and later ones. The pending read keeps running
        // during the wait below, so messages arriving meanwhile are queued.
        ws.text(text);
        bool done = false;
        beast::error_code result;
        ws.async_write(asio::buffer(bytes), [&](beast::error_code ec, std::size_t) {
            result = ec;
            done = true;
        });
        // Both a time-out and a write error throw; on a time-out, result is still empty.
        if (!runUntil([&] { return done; }, std::chrono::seconds(5)) || result) {
            throw std::runtime_error("websocket write failed: " + result.message());
        }
    }
};

WsClient::WsClient(std::uint16_t port, const std::string& target, const std::string& subprotocol,
                   std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    Impl& c = *impl_;
    // done and result are shared by the connect and handshake handlers. The handshake starts from
    // inside the connect handler, and a failure in either step ends the wait.
    bool done = false;
    beast::error_code result;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    websocket::response_type response;
    // The decorator adds Sec-WebSocket-Protocol to the upgrade request only when a subprotocol was
    // given.
    c.ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
        if (!subprotocol.empty()) req.set(beast::http::field::sec_websocket_protocol, subprotocol);
    }));
    c.ws.next_layer().async_connect(endpoint, [&](beast::error_code ec) {
        if (ec) {
            result = ec;
            done = true;
            return;
        }
        c.ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code ec2) {
            result = ec2;
            done = true;
        });
    });
    if (!c.runUntil([&] { return done; }, timeout)) throw std::runtime_error("websocket handshake timed out");
    if (result) {
        // The status the server answered with is printed ahead of the error text.
        throw std::runtime_error("websocket handshake refused: " + std::to_string(response.result_int()) + " " +
                                 result.message());
    }
    // Installed after the handshake and called by the stream as control frames arrive during
    // reads. It only records them; pings are answered by the stream itself.
    c.ws.control_callback([&c](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) c.pongs.emplace_back(payload);
        if (kind == websocket::frame_type::close) c.closeFrame = true;
    });
    // The one long-lived read starts here and restarts itself from its handler after each message.
    c.startReading();
}

WsClient::~WsClient() {
    beast::error_code ec;
    // Closing the socket makes the pending read complete with an error, which clears reading.
    // Waiting for that keeps the handler, which uses Impl's buffer, from running after Impl is
    // gone.
    impl_->ws.next_layer().close(ec);
    impl_->runUntil([this] { return !impl_->reading; }, std::chrono::seconds(2));
}

void WsClient::sendText(const std::string& text) { impl_->write(text, true); }

void WsClient::sendBinary(const std::string& bytes) { impl_->write(bytes, false); }

void WsClient::ping(const std::string& payload) {
    bool done = false;
    beast::error_code result;
    // The pong comes back through the control callback, where waitPong collects it.
    impl_->ws.async_ping(websocket::ping_data(payload.c_str()), [&](beast::error_code ec) {
        result = ec;
        done = true;
    });
    if (!impl_->runUntil([&] { return done; }, std::chrono::seconds(5)) || result) {
        throw std::runtime_error("websocket ping failed: " + result.message());
    }
}

std::optional<std::string> WsClient::readText(std::chrono::milliseconds timeout) {
    Impl& c = *impl_;
    c.runUntil([&] { return !c.messages.empty() || c.ended; }, timeout);
    // Messages already queued are still returned after the connection ended; nullopt comes only
    // when the queue is empty.
    if (c.messages.empty()) return std::nullopt;
    std::string text = std::move(c.messages.front());
    c.messages.pop_front();
    return text;
}

std::optional<std::string> WsClient::waitPong(std::chrono::milliseconds timeout) {
    Impl& c = *impl_;
    c.runUntil([&] { return !c.pongs.empty() || c.ended; }, timeout);
    if (c.pongs.empty()) return std::nullopt;
    std::string payload = std::move(c.pongs.front());
    c.pongs.pop_front();
    return payload;
}

bool WsClient::waitClosed(std::chrono::milliseconds timeout) {
    Impl& c = *impl_;
    // Messages arriving during this wait stay queued for readText.
    return c.runUntil([&] { return c.ended; }, timeout);
}

bool WsClient::gotCloseFrame() const { return impl_->closeFrame; }

std::uint16_t WsClient::closeCode() const {
    // reason() holds what the close frame carried; without a close frame, 0 is returned whatever
    // it holds.
    return impl_->closeFrame ? static_cast<std::uint16_t>(impl_->ws.reason().code) : 0;
}

void WsClient::close() {
    Impl& c = *impl_;
    // Once the read has failed there is nothing left to close.
    if (c.ended) return;
    bool done = false;
    c.ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    // Waits, at most five seconds, both for the close to complete and for the pending read, which
    // ends with the connection, to finish.
    c.runUntil([&] { return done && !c.reading; }, std::chrono::seconds(5));
}

FeedReader::FeedReader(std::uint16_t port, const std::string& target) : client_(port, target) {
    thread_ = std::thread([this] {
        while (!stop_) {
            // The 100 ms read bound sets how often stop_ is checked, so the destructor's join
            // waits roughly that long at most.
            auto text = client_.readText(std::chrono::milliseconds(100));
            if (!text) {
                // A connection that has ended gives nothing at once: no busy loop.
                if (client_.waitClosed(std::chrono::milliseconds(0))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                messages_.push_back({std::move(*text), Clock::now()});
            }
            // Notified after the lock is released, so a woken waitFor can take the mutex at once.
            arrived_.notify_all();
        }
    });
}

FeedReader::~FeedReader() {
    stop_ = true;
    thread_.join();
}

std::vector<FeedReader::Message> FeedReader::messages() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can inspect it while the thread keeps appending.
    return messages_;
}

std::vector<std::string> FeedReader::texts() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Message& m : messages_) out.push_back(m.text);
    return out;
}

std::size_t FeedReader::count() {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

bool FeedReader::waitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate counts messages that came before the call and ignores spurious wake-ups; an n
    // of 0 returns true at once.
    return arrived_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
}

}  // namespace testsupport
