// The HTTP framework's server in tests: running on its own io_context thread on an ephemeral
// loopback port, with the raw-bytes client of support/http_client.h and the replies it gives.
#pragma once

#include "quillserver/http_server.h"
#include "support/http_client.h"
#include "support/wait.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <dirent.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace qstest {

namespace asio = boost::asio;
using namespace quillserver;

inline std::size_t countOpenFds() {
    DIR* dir = opendir("/proc/self/fd");
    std::size_t count = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;
}

class TestServer {
public:
    explicit TestServer(std::shared_ptr<HttpServer> server, ContextProvider provider = {}) : server_(std::move(server)) {
        auto listener = listenOn(io_.get_executor(), 0, "127.0.0.1");
        port_ = listenerPort(*listener);
        asio::co_spawn(io_, serveOn(server_, std::move(provider), listener), [](std::exception_ptr) {});
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() {
        io_.stop();
        thread_.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    asio::io_context& io() { return io_; }

    // Runs `f` on the server thread and returns its result.
    template <class F>
    auto onServer(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

    // Waits (bounded) until the server holds no connection.
    bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return testsupport::eventually([this] { return onServer([this] { return server_->connections.empty(); }); },
                                       timeout, std::chrono::milliseconds(10));
    }

private:
    asio::io_context io_;
    std::shared_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

using Client = testsupport::HttpClient;
using testsupport::exchange;
using testsupport::postRequest;

inline std::string reply(std::string_view status, std::string_view body, std::string_view headers = {}) {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline std::string jsonReply(std::string_view status, std::string_view body, std::string_view headers = {}) {
    return reply(status, body, "Content-Type: application/json\r\n" + std::string(headers));
}

// Handlers mounted by several server tests, and the reply of the first.
inline asio::awaitable<void> okHandler(HttpSession& s) { co_await respond(s, 200, "ok"); }

inline const std::string kOkReply = reply("200 OK", "ok");

// A reply far larger than the socket buffers, so that writing it takes many rounds.
inline asio::awaitable<void> hugeHandler(HttpSession& s) {
    std::string body(32 << 20, 'z');
    co_await respond(s, 200, body);
}

}  // namespace qstest
