// Every bound of the HTTP server in one place: how long a client may take, how much it may send
// before its request is complete, and how many connections and descriptors the server takes.
// http_server.cpp says what happens when each one is reached; the README's console section lists
// them for users.
#pragma once

#include <chrono>
#include <cstddef>

namespace quillserver {

// The request line and header section must be complete within this time of their first byte
// (leading empty lines count). Late: "408 Request Timeout", connection closed.
inline constexpr std::chrono::milliseconds kHeaderTimeout{10'000};
// A request body must be complete within this time of the end of its header. Late: 408, closed.
inline constexpr std::chrono::milliseconds kBodyTimeout{30'000};
// A connection waiting for the first byte of a request (a new one, or a keep-alive one between
// requests) is closed silently after this time.
inline constexpr std::chrono::milliseconds kIdleTimeout{30'000};
// One reply (or interim reply) must be taken by the client within this time; a client that stops
// reading is disconnected.
inline constexpr std::chrono::milliseconds kWriteTimeout{30'000};

// Request line or header line, without its CR LF. Longer: 413, closed.
inline constexpr std::size_t kMaxLine = 8192;
// Header lines of one request. More: "400 Bad Request" without a body, closed.
inline constexpr std::size_t kMaxHeaderNames = 10000;
// Request line, header lines and the empty line that ends them. More: 431, closed.
inline constexpr std::size_t kMaxHeaderSection = 64 * 1024;

// Connections served at once (a WebSocket feed counts until it ends). Beyond: the connection that
// has waited longest for the first byte of a request (a new one, or a keep-alive one between
// requests) is closed to make room for the new one; when none waits so, the new connection is
// accepted and closed at once. One line is logged when either begins.
inline constexpr std::size_t kMaxConnections = 1024;
// Accepting pauses (kThrottleWait at a time) while the server's own descriptors (its connections and
// the listening socket) plus the reserve and the headroom are not below the descriptor limit.
inline constexpr std::size_t kDescriptorHeadroom = 5;
// Descriptors left to the rest of the process (radio, forwarding, database, event loops); at most
// half of a low limit.
inline constexpr std::size_t kDescriptorReserve = 64;
inline constexpr std::chrono::milliseconds kThrottleWait{500};
// The descriptor limit assumed when the process's own cannot be read.
inline constexpr std::size_t kFallbackDescriptorLimit = 1024;

// A failed accept (out of descriptors, out of memory, ...) is tried again after a wait that starts
// here and doubles up to the maximum; one line is logged per run of failures.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{100};
inline constexpr std::chrono::milliseconds kAcceptRetryMax{1000};

// After an error reply the server stops sending and drops what the client still sends, for at most
// this long and this many bytes, so that the reply is not destroyed by a reset; then it closes.
inline constexpr std::chrono::milliseconds kLingerTime{1000};
inline constexpr std::size_t kLingerBytes = 1 << 20;

struct HttpTimeouts {
    std::chrono::milliseconds header = kHeaderTimeout;
    std::chrono::milliseconds body = kBodyTimeout;
    std::chrono::milliseconds idle = kIdleTimeout;
    std::chrono::milliseconds write = kWriteTimeout;
};

// Environment variables that replace the time limits (a whole number of milliseconds above 0),
// read once when a server is made. Meant for tests and for trying other limits; a value that is not
// such a number is ignored with one log line.
inline constexpr const char* kHeaderTimeoutVariable = "TAVRIN_HTTP_HEADER_TIMEOUT_MS";
inline constexpr const char* kBodyTimeoutVariable = "TAVRIN_HTTP_BODY_TIMEOUT_MS";
inline constexpr const char* kIdleTimeoutVariable = "TAVRIN_HTTP_IDLE_TIMEOUT_MS";
inline constexpr const char* kWriteTimeoutVariable = "TAVRIN_HTTP_WRITE_TIMEOUT_MS";

// The defaults, each replaced by its environment variable when that is set and valid.
HttpTimeouts httpTimeoutsFromEnvironment();

}  // namespace quillserver
