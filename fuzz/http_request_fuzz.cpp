// The HTTP request reader and the session: the input is what a client sends on one connection
// (then it stops sending and reads everything). The server must end the connection, and what it
// wrote must be a sequence of whole replies.
#include "fuzz_support.h"
#include "quillserver/http_connection.h"
#include "quillserver/http_error.h"
#include "quillserver/http_handler.h"
#include "quillserver/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

using namespace quillserver;
using namespace tavrin::utils;

namespace {

asio::awaitable<void> echo(HttpSession& s) {
    std::string body = std::string(methodName(s.httpRequest.method)) + " " + s.path + "?" + s.httpRequest.url.query +
                       " " + s.httpRequest.protocol.text + " " + std::to_string(s.httpRequest.headers.size()) + "\n" +
                       s.httpRequest.body;
    HttpHeaders headers{{"x-first-host", "seen"}};
    if (!s.httpRequest.headers.first("host").empty()) headers.add("x-first-host", "host");
    co_await respond(s, 200, body, headers);
}

asio::awaitable<void> forbidden(HttpSession&) { raiseHttpException(403, HttpErrorCode::InsufficientAccessRight); }

asio::awaitable<void> broken(HttpSession&) {
    throw std::runtime_error("handler failed");
    co_return;
}

// Takes the connection over, as the WebSocket endpoint does, and closes it.
asio::awaitable<void> takeOver(HttpSession& s) {
    asio::ip::tcp::socket taken = std::move(s.httpRequest.connection->socket);
    boost::system::error_code ignored;
    taken.close(ignored);
    co_return;
}

asio::awaitable<Json> ping(HttpSession&, const Json& request) {
    Json reply = Json::object();
    reply["output"] = request.contains("input") ? request["input"] : Json();
    co_return reply;
}

std::shared_ptr<HttpServer> makeServer() {
    auto server = newHttpServer(4096);
    mount(*server, "echo", echo);
    mount(*server, "forbidden", forbidden);
    mount(*server, "broken", broken);
    mount(*server, "ws", takeOver);
    auto routes = newJsonApiRouter();
    mount(*routes, "ping", JsonRouteHandler(ping));
    mount(*server, "rpc", jsonApiHandler(routes));
    return server;
}

// Whole replies one after the other: a status line, header lines, the blank line, and the body
// that Content-Length announces (replies without one have none).
void checkReplies(const std::string& out) {
    std::size_t at = 0;
    while (at < out.size()) {
        if (out.compare(at, 9, "HTTP/1.1 ") != 0) fuzzsupport::fail("reply does not begin with HTTP/1.1", out.substr(at, 200));
        std::size_t end = out.find("\r\n\r\n", at);
        if (end == std::string::npos) fuzzsupport::fail("reply header without its end", out.substr(at, 200));
        std::string head = out.substr(at, end - at);
        std::size_t length = 0;
        auto cl = head.find("\r\nContent-Length: ");
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 18));
        at = end + 4 + length;
        if (at > out.size()) fuzzsupport::fail("reply body shorter than its Content-Length", head);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto server = makeServer();
    asio::io_context io;
    auto [serverEnd, clientEnd] = fuzzsupport::connectedPair(io);
    asio::co_spawn(io, serveConnection(server, {}, std::make_shared<HttpConnection>(std::move(serverEnd))),
                   asio::detached);
    std::string out;
    asio::co_spawn(io, fuzzsupport::exchangeAll(clientEnd, std::string(reinterpret_cast<const char*>(data), size)),
                   [&out](std::exception_ptr, std::string received) { out = std::move(received); });
    io.run();
    if (!server->connections.empty()) fuzzsupport::fail("the connection was never finished");
    checkReplies(out);
    return 0;
}
