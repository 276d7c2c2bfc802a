// The client connection behind an HttpRequest. Only code that takes a connection over (the
// WebSocket endpoint) or reads requests needs this header; handlers answer through respond().
//
// Taking over after an upgrade: move `socket` out (for example into a
// boost::beast::websocket::stream<tcp::socket>) and run the handshake with `request`, the parsed
// header of the upgrade request. Once the handler's future completes the server no longer uses
// the connection; its deadlines no longer apply to the socket taken over.
#pragma once

#include "quillserver/http_session.h"
#include "quillserver/limits.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

namespace quillserver {

class HttpConnection {
public:
    explicit HttpConnection(asio::ip::tcp::socket s);

    asio::ip::tcp::socket socket;
    // Bytes received and not yet consumed by a request.
    boost::beast::flat_buffer buffer;
    // The header of the request being handled, as parsed.
    boost::beast::http::request<boost::beast::http::empty_body> request;

    // What the connection is waiting for; each wait but None has a deadline.
    enum class Wait {
        None,    // a handler is working
        Idle,    // the first byte of the next request (closed silently when late)
        Header,  // the rest of the request line and header section (reads cancelled when late)
        Body,    // the rest of the body (reads cancelled when late)
        Write,   // the client taking a reply (closed when late)
    };
    // Starts a wait that must end within `limit` from now.
    void expect(Wait wait, std::chrono::milliseconds limit);
    void expectNothing() { wait_ = Wait::None; }
    Wait waiting() const { return wait_; }
    // When the wait in progress runs out (meaningless while waiting for nothing).
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }
    // Whether the last read wait ran out of time (its reads were cancelled).
    bool timedOut() const { return timedOut_; }

    // Time a reply may take to be written; set by the server that accepted the connection.
    std::chrono::milliseconds writeTimeout = kWriteTimeout;

    // Shuts the socket down and closes it; nothing when it is closed already.
    void close();

    // Enforces the deadlines from now on: a timer looks at the connection at least every `period`
    // and at each deadline. It holds the connection weakly and stops once the socket is closed.
    static void watch(const std::shared_ptr<HttpConnection>& connection, std::chrono::milliseconds period);

private:
    void check(const std::shared_ptr<HttpConnection>& self);

    Wait wait_ = Wait::None;
    std::chrono::steady_clock::time_point deadline_{};
    bool timedOut_ = false;
    std::chrono::milliseconds period_{0};
    asio::steady_timer watchdog_;
};

// Builds a header collection from received lines, with the replace rule of setFromLine, in
// linear time however many names there are.
class HttpHeadersBuilder {
public:
    void line(std::string_view name, std::string_view value);
    std::size_t names() const { return headers_.entries_.size(); }
    HttpHeaders take() { return std::move(headers_); }

private:
    HttpHeaders headers_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace quillserver
