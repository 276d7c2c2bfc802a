// The client connection behind an HttpRequest. Only code that takes a connection over (the
// WebSocket endpoint) or reads requests needs this header; handlers answer through respond().
//
// Taking over after an upgrade: move `socket` out (for example into a
// boost::beast::websocket::stream<tcp::socket>) and run the handshake with `request`, the parsed
// header of the upgrade request. Once the handler's future completes the server no longer uses
// the connection.
#pragma once

#include "quillserver/http_session.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <string>
#include <unordered_map>

namespace quillserver {

class HttpConnection {
public:
    explicit HttpConnection(asio::ip::tcp::socket s) : socket(std::move(s)) {}

    asio::ip::tcp::socket socket;
    // Bytes received and not yet consumed by a request.
    boost::beast::flat_buffer buffer;
    // The header of the request being handled, as parsed.
    boost::beast::http::request<boost::beast::http::empty_body> request;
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
