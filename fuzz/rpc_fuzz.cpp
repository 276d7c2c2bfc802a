// The JSON RPC dispatch with the console's route table: a POST body, sent to /rpc or /rpc/v1 or
// below them, goes through the JSON API handler, the login guard and whichever route it names,
// against a real account table, token key and configuration file. The service manager is a
// recorder and the worker and LoRa threads do not exist (their routes answer their failure
// replies). Rules:
//   - every request gets exactly one HTTP reply, whose body is JSON;
//   - a reply with status 200 holds "output" or, from the worker-backed routes, "error";
//     every other status carries the JSON error object;
//   - nothing is left running once the reply is out.
// Input: first byte picks the URL (mod 4), the rest is the body; "@TOKEN@" in it is replaced by
// a valid login token, so the fuzzer reaches the guarded routes.
#include "fuzz_support.h"
#include "quillserver/http_connection.h"
#include "quillserver/http_server.h"
#include "threadproxy/thread_proxy.h"
#include "utils/co_spawn.h"
#include "web/auth.h"
#include "web/ctx.h"
#include "web/login_throttle.h"
#include "web/rpc_routes.h"
#include "web/service_control.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

using namespace tavrin::threadproxy;
using namespace tavrin::utils;
using namespace tavrin::web;

namespace asio = boost::asio;

namespace {

[[noreturn]] void fail(const char* rule, std::string_view detail = {}) {
    std::fprintf(stderr, "rpc_fuzz: broken rule: %s %.*s\n", rule, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

struct World {
    asio::io_context io;
    std::shared_ptr<MainThreadProxy> proxy = newMainThreadProxy("main", 0);
    std::string dir;
    std::shared_ptr<Context> ctx;
    std::shared_ptr<quillserver::HttpServer> server = quillserver::newHttpServer(4096);
    std::string token;
    std::string conf = R"({"SX1301_conf":{"radio_0":{"freq":923000000}},"gateway_conf":{"port":9992}})";

    World() {
        char pattern[] = "/tmp/rpc-fuzz-XXXXXX";
        dir = ::mkdtemp(pattern);
        std::ofstream(dir + "/global_conf.json") << conf;
        ctx = newContext(*proxy, dir + "/tavrin.sqlite3", dir + "/global_conf.json");
        init(*ctx);
        token = encodeAuthToken(ctx->tokenKey, loginTokenPayload(ctx->db.get(), "admin"));
        setupJsonApiRoute(*server);
        api::setCommandRunner([](const std::string& command) -> asio::awaitable<CommandResult> {
            co_return CommandResult{.status = command == "systemctl enable ssh" ? 1 << 8 : 0};
        });
    }
    ~World() { std::filesystem::remove_all(dir); }
};

World& world() {
    static World w;
    return w;
}

void checkReply(const std::string& raw, std::string_view body) {
    if (raw.rfind("HTTP/1.1 ", 0) != 0) fail("no reply", body);
    auto end = raw.find("\r\n\r\n");
    auto cl = raw.find("Content-Length: ");
    if (end == std::string::npos || cl == std::string::npos || cl > end) fail("reply without its head", raw);
    std::size_t length = std::stoul(raw.substr(cl + 16));
    if (raw.size() != end + 4 + length) fail("not exactly one reply", raw);
    int status = std::stoi(raw.substr(9, 3));
    std::string text = raw.substr(end + 4);
    if (status == 400 && text == "400 Bad Request") return;  // a refused CORS preflight (not sent here)
    Json reply;
    try {
        reply = Json::parse(text);
    } catch (const Json::exception&) {
        fail("reply body is not JSON", raw);
    }
    if (!reply.is_object()) fail("reply is not an object", raw);
    if (status == 200) {
        if (!reply.contains("output") && !reply.contains("error")) fail("200 without output or error", raw);
    } else if (!reply.contains("error") || !reply["error"].contains("code") || !reply["error"].contains("message")) {
        fail("error status without the error object", raw);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096 + 64) return 0;
    World& w = world();
    static const char* targets[] = {"/rpc", "/rpc/v1", "/rpc/login/password", "/rpc/v1/sshd/start"};
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    // Current even when an earlier input changed the password.
    w.token = encodeAuthToken(w.ctx->tokenKey, loginTokenPayload(w.ctx->db.get(), "admin"));
    for (std::size_t at; (at = body.find("@TOKEN@")) != std::string::npos;) body.replace(at, 7, w.token);
    if (body.size() > 4096) return 0;  // the server refuses larger bodies before any handler

    // Each input starts unthrottled: wrong passwords of earlier inputs add no waits here.
    w.ctx->loginThrottle = LoginThrottle{};

    auto [serverEnd, clientEnd] = fuzzsupport::connectedPair(w.io);
    std::string requestText = std::string("POST ") + targets[data[0] % 4] +
                              " HTTP/1.1\r\nHost: gateway\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    quillserver::ContextProvider provider = [&w] { return std::shared_ptr<void>(w.ctx); };
    asio::co_spawn(w.io,
                   quillserver::serveConnection(w.server, provider,
                                                std::make_shared<quillserver::HttpConnection>(std::move(serverEnd))),
                   [](std::exception_ptr e) {
                       if (e) fail("serving the connection failed");
                   });
    std::string raw;
    asio::co_spawn(w.io, fuzzsupport::exchangeAll(clientEnd, std::move(requestText)),
                   [&raw](std::exception_ptr, std::string received) { raw = std::move(received); });
    w.io.restart();
    w.io.run();
    if (!w.server->connections.empty()) fail("the connection was never finished", body);
    checkReply(raw, body);
    // A patch may have rewritten the file: back to the start for the next input.
    std::ofstream(w.dir + "/global_conf.json", std::ios::trunc) << w.conf;
    return 0;
}
