// A blocking WebSocket client for tests (Beast, client side, loopback). Every wait is bounded.
// The client reads all the time while one of its calls waits; a read wait that runs out leaves
// the read in progress, so a later call still gets the message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A feed client reading on a thread of its own for as long as it lives (it answers pings, as the
// client library does): every data message with the moment it came.
class FeedReader {
public:
    struct Message {
        std::string text;
        std::chrono::steady_clock::time_point arrival;
    };

    // Throws like WsClient when the handshake fails.
    FeedReader(std::uint16_t port, const std::string& target);
    ~FeedReader();
    FeedReader(const FeedReader&) = delete;
    FeedReader& operator=(const FeedReader&) = delete;

    std::vector<Message> messages();
    std::vector<std::string> texts();
    std::size_t count();
    // Waits until `n` messages have come.
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    WsClient client_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Message> messages_;
    std::thread thread_;
};

}  // namespace testsupport
