// A blocking HTTP/1.1 client on a raw loopback socket for tests: requests written as bytes,
// replies read as bytes (one at a time or until the peer closes) or parsed into status, head and
// body. Every wait is bounded. No GoogleTest here: the benchmarks link it too (net_support).
#pragma once

#include "utils/json.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class HttpClient {
public:
    // Connects to 127.0.0.1:port from `source` (any loopback address; empty: the system's choice).
    // `connectNow` false: only the socket is made; connect() later (needs no new descriptor).
    // Throws std::runtime_error when it cannot connect.
    explicit HttpClient(std::uint16_t port, bool connectNow = true, std::string source = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void connect();
    void close();
    // Closes with a reset instead of a FIN.
    void reset();
    void shutdownWrite();

    // false when the peer is gone.
    bool send(std::string_view bytes);
    // Appends what arrives within the wait; false (with eof set when the peer closed) when nothing came.
    bool readSome(std::string& out, std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Everything until the peer closes (bounded).
    std::string readAll(std::chrono::milliseconds wait = std::chrono::seconds(5));
    // One reply: up to the blank line, then Content-Length bytes of body when the header has one;
    // what came when the wait runs out first.
    std::string readReply(std::chrono::milliseconds wait = std::chrono::seconds(5));
    // True when the peer closed the connection (within the wait) with nothing more to read.
    bool peerClosed(std::chrono::milliseconds wait = std::chrono::seconds(5));

    int fd() const { return fd_; }

private:
    std::string take(std::size_t n);
    std::uint16_t port_ = 0;
    std::string source_;
    int fd_ = -1;
    bool eof_ = false;
    std::string pending_;
};

struct HttpReply {
    int status = 0;    // 0: no reply
    std::string head;  // status line and headers, without the blank line
    std::string body;
    // The body as JSON (null when empty).
    tavrin::utils::Json json() const;
    // The values of the header lines called `name` (any case), in order, without leading blanks.
    std::vector<std::string> header(std::string_view name) const;
};

// A raw reply split into status, head and body.
HttpReply parseReply(const std::string& raw);
// The console's error body {"error":{"code":<code>,"message":<message>}}.
tavrin::utils::Json rpcError(int code, const std::string& message);
// How long an exchange waits for its reply by default: a bound for a loaded machine (a complete
// reply ends the wait at once).
inline constexpr std::chrono::milliseconds kReplyWait = std::chrono::seconds(30);
// One request on a new connection (from `source` when given): the raw reply.
std::string exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds wait = kReplyWait,
                     const std::string& source = {});
// One request on a new connection, its reply parsed. Throws std::runtime_error when it cannot
// connect; a reply that does not come within the wait is returned as far as it came.
HttpReply httpExchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds wait = kReplyWait,
                       const std::string& source = {});

std::string postRequest(std::string_view target, std::string_view body, std::string_view extraHeaders = {});
// Percent-encoding of a query parameter's value.
std::string urlEncode(const std::string& text);

}  // namespace testsupport
