// A WebSocket client on a plain blocking socket, for tests that need to misbehave: stop reading,
// never answer pings, send oversized or malformed frames, or send frames right behind the
// handshake. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

class RawWsClient {
public:
    struct Options {
        int receiveBuffer = 0;        // SO_RCVBUF before connecting (0: the system's default)
        std::string source;           // local address to bind (empty: any)
        std::string extraHeaders;     // added to the handshake request ("Name: value\r\n" each)
        std::string afterRequest;     // bytes sent in the same write as the request
    };

    // Connects to 127.0.0.1:port and sends a WebSocket upgrade request for `target`. `handshake()`
    // then reads the reply.
    RawWsClient(std::uint16_t port, const std::string& target, const Options& options);
    RawWsClient(std::uint16_t port, const std::string& target) : RawWsClient(port, target, Options{}) {}
    ~RawWsClient();
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    // Reads the reply head; true when it is "101 Switching Protocols" with the right accept key.
    // The whole reply (head and any body) is in `reply()`.
    bool handshake(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    const std::string& reply() const { return reply_; }

    // A masked frame (FIN set unless `fin` is false).
    void sendFrame(std::uint8_t opcode, const std::string& payload, bool fin = true);
    bool sendRaw(const std::string& bytes);

    struct Frame {
        std::uint8_t opcode = 0;
        std::string payload;
        std::uint16_t closeCode() const;  // for a close frame; 0 without a code
    };
    // The next frame from the server; nullopt when none arrives within the wait or the connection
    // ended (then `ended()` is true).
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool ended() const { return ended_; }
    // Waits until the server closes the TCP connection; frames arriving meanwhile are dropped
    // except a close frame, whose code is kept.
    bool waitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::uint16_t lastCloseCode() const { return lastCloseCode_; }

    int fd() const { return fd_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
    std::string key_;
    std::string reply_;
    std::string buffer_;
    bool ended_ = false;
    std::uint16_t lastCloseCode_ = 0;
};

// The frame a client sends for a text: masked, FIN set.
std::string maskedFrame(std::uint8_t opcode, const std::string& payload, bool fin = true);

}  // namespace testsupport
