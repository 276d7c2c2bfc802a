// A small server for load tests: a JSON route (POST /rpc with {"path":"ping"}), a GET JSON reply
// (/json) and the 404 root, on one thread, on 127.0.0.1:<port>.
//   http_server_bench [port]      (default 18080; runs until killed)
#include "quillserver/http_handler.h"
#include "quillserver/http_server.h"
#include "utils/co_spawn.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quillserver;
using namespace tavrin::utils;

namespace {

asio::awaitable<Json> ping(HttpSession&, const Json&) {
    Json reply = Json::object();
    reply["output"] = "pong";
    co_return reply;
}

asio::awaitable<void> smallJson(HttpSession& session) {
    Json reply = Json::object();
    reply["output"] = nullptr;
    co_await respond(session, reply);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 18080;
    asio::io_context io(1);
    auto server = newHttpServer(4096);
    auto routes = newJsonApiRouter();
    mount(*routes, "ping", JsonRouteHandler(ping));
    mount(*server, "rpc", jsonApiHandler(routes));
    mount(*server, "json", smallJson);
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](auto, auto) { io.stop(); });
    spawnDetached(io, serve(server, {}, port, "127.0.0.1"));
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    io.run();
    return 0;
}
