// A blocking WebSocket client for tests (Beast, client side, loopback). Every wait is bounded.
// The client reads all the time while one of its calls waits; a read wait that runs out leaves
// the read in progress, so a later call still gets the message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace testsupport {

class WsClient {
public:
    // Connects to 127.0.0.1:port and runs the handshake on `target` ("/ws?auth=..."), optionally
    // asking for a subprotocol. Throws std::runtime_error when it is refused or times out.
    WsClient(std::uint16_t port, const std::string& target, const std::string& subprotocol = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void sendText(const std::string& text);
    void sendBinary(const std::string& bytes);
    void ping(const std::string& payload);

    // The next data message's text; nullopt when none arrives within the wait or the connection
    // ended (see closed()).
    std::optional<std::string> readText(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits for a pong (the payload of the next one); reading goes on meanwhile.
    std::optional<std::string> waitPong(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True once the server ended the connection (close frame or end of stream), waiting up to
    // `timeout` for that to happen. Messages arriving meanwhile are kept for readText.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whether the server sent a close frame (rather than just dropping the TCP connection).
    bool gotCloseFrame() const;
    // The code of the server's close frame (0 when none came or it had no code).
    std::uint16_t closeCode() const;

    // Sends a close frame and waits (bounded) for the server's.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
