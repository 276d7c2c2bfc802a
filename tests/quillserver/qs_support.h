// Helpers for the server tests: a server running on its own io_context thread on an ephemeral
// loopback port, and a blocking raw-bytes client with bounded waits.
#pragma once

#include "quillserver/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace qstest {

namespace asio = boost::asio;
using namespace quillserver;

// Counts the process's open descriptors by listing /proc/self/fd and skipping "." and "..". The
// final minus one drops the descriptor that opendir holds while it lists.
inline std::size_t countOpenFds() {
    DIR* dir = opendir("/proc/self/fd");
    std::size_t count = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;
}

// Runs an HttpServer on a private io_context and thread. The listener is bound before the thread
// starts, so port() is valid as soon as construction returns.
class TestServer {
public:
    explicit TestServer(std::shared_ptr<HttpServer> server, ContextProvider provider = {}) : server_(std::move(server)) {
        // Port 0 lets the kernel pick a free ephemeral port, and listenerPort reads back the one
        // chosen.
        auto listener = listenOn(io_.get_executor(), 0, "127.0.0.1");
        port_ = listenerPort(*listener);
        asio::co_spawn(io_, serveOn(server_, std::move(provider), listener), [](std::exception_ptr) {});
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() {
        // Stopping the context makes run() return on the server thread, so join completes. Both
        // happen in the destructor body, before any member is destroyed.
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
        // The task lives on this stack and the posted lambda holds it by reference. This works
        // because result.get() blocks until the server thread has run the task. An exception
        // thrown by f is rethrown here by get().
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

    // Waits (bounded) until the server holds no connection.
    bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // openConnections is read on the server thread through onServer, the thread that runs
            // the connections. The loop polls every 10 ms and gives false once the deadline
            // passes.
            if (onServer([this] { return server_->openConnections; }) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    asio::io_context io_;
    std::shared_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A blocking client on the raw socket API. Bytes read beyond one reply wait in pending_ for the
// next call to readReply, readAll or peerClosed.
class Client {
public:
    // `connectNow` false: only the socket is made; connect() later (needs no new descriptor).
    explicit Client(std::uint16_t port, bool connectNow = true) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (connectNow) connect();
    }
    void connect() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of a FIN.
    void reset() {
        // Enabling linger with a zero timeout makes close() abort the connection with a reset.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    // Sends a FIN while keeping the read side open for the reply.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // false when the peer is gone.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE. The loop resends whatever a partial send left over.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads what arrives within the wait; "" with eof set when the peer closed.
    bool readSome(std::string& out, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout returns false without setting eof_, so callers tell "nothing yet" apart from
        // "closed" by eof_.
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Everything until the peer closes (bounded).
    std::string readAll(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::string out = std::move(pending_);
        pending_.clear();
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (!eof_ && std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Stops early when one read times out, so the total wait stays within the deadline.
            if (!readSome(out, left)) break;
        }
        return out;
    }

    // One reply: up to the blank line, then Content-Length bytes of body when the header has one.
    std::string readReply(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        std::string& buf = pending_;
        auto left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        };
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            // If the header never completes before the deadline, everything buffered so far is
            // returned as it is.
            if (left().count() <= 0 || !readSome(buf, left())) return take(buf.size());
        }
        std::size_t headerEnd = end + 4;
        std::size_t length = 0;
        // Only this exact spelling with a single space is found. A match at or past headerEnd lies
        // in a body and is ignored. stoul reads the digits up to the "\r".
        auto cl = buf.find("Content-Length: ");
        if (cl != std::string::npos && cl < headerEnd) length = std::stoul(buf.substr(cl + 16));
        while (buf.size() < headerEnd + length) {
            if (left().count() <= 0 || !readSome(buf, left())) break;
        }
        // For "HTTP/1.1 299\r\nContent-Length: 3\r\n\r\nabc" the terminator is found at 31, so
        // headerEnd is 35 and 38 bytes are taken. Any later bytes, such as a pipelined second
        // reply, stay in pending_.
        return take(std::min(buf.size(), headerEnd + length));
    }

    // True when the peer closed the connection (within the wait) with nothing more to read.
    bool peerClosed(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::string extra;
        // Bytes still buffered mean the peer sent more data, so this does not count as a clean
        // close.
        if (!pending_.empty()) return false;
        readSome(extra, wait);
        pending_ += extra;
        return eof_ && extra.empty();
    }

    int fd() const { return fd_; }

private:
    std::string take(std::size_t n) {
        std::string out = pending_.substr(0, n);
        pending_.erase(0, n);
        return out;
    }
    std::uint16_t port_ = 0;
    int fd_ = -1;
    bool eof_ = false;
    std::string pending_;
};

// One request on a new connection; the raw reply.
inline std::string exchange(std::uint16_t port, std::string_view request) {
    // The client is destroyed on return, which closes the connection after one reply.
    Client client(port);
    client.send(request);
    return client.readReply();
}

inline std::string postRequest(std::string_view target, std::string_view body, std::string_view extraHeaders = {}) {
    // extraHeaders must be complete lines, each ending in "\r\n". Content-Length always follows
    // them and matches the body size.
    std::string r = "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extraHeaders) +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return r;
}

inline std::string reply(std::string_view status, std::string_view body, std::string_view headers = {}) {
    // Builds an expected reply in the layout replyHead produces: the status line, the given
    // headers, then Content-Length last.
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline std::string jsonReply(std::string_view status, std::string_view body, std::string_view headers = {}) {
    return reply(status, body, "Content-Type: application/json\r\n" + std::string(headers));
}

}  // namespace qstest
