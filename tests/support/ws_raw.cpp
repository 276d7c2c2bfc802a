/*
 * A hand-rolled WebSocket client over one blocking loopback socket. The constructor connects and
 * sends the upgrade request, handshake() reads and checks the reply, and readFrame() cuts server
 * frames out of a byte buffer. fill() tops that buffer up from the socket under a deadline. Bytes
 * that arrive with or right after the reply stay in the buffer, so frames the server sends
 * immediately are not lost. Sending goes straight to the socket, through maskedFrame for
 * well-formed frames or through sendRaw for arbitrary bytes.
 */
#include "support/ws_raw.h"

#include "support/net_capture.h"
#include "web/ws_frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

using namespace tavrin::web;

namespace testsupport {

using Clock = std::chrono::steady_clock;

// For example, a 300-byte final text frame starts 0x81 (FIN plus opcode 1). Then comes 0xFE (mask
// bit plus 126), then the 16-bit length 0x01 0x2C, then the four-byte mask key and the masked
// payload.
std::string maskedFrame(std::uint8_t opcode, const std::string& payload, bool fin) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((std::uint64_t(n) >> shift) & 0xFF));
    }
    // The same fixed key masks every frame: each payload byte is XORed with key byte i mod 4.
    const char key[4] = {0x5a, 0x17, 0x3c, 0x01};
    out.append(key, 4);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    return out;
}

std::uint16_t RawWsClient::Frame::closeCode() const {
    if (opcode != 0x8 || payload.size() < 2) return 0;
    // The code is big-endian in the first two payload bytes, so 0x03 0xE8 gives 1000.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

RawWsClient::RawWsClient(std::uint16_t port, const std::string& target, const Options& options) {
    fd_ = loopbackSocket(options.source, options.receiveBuffer);
    try {
        connectLoopback(fd_, port);
    } catch (...) {
        ::close(fd_);
        throw;
    }
    // A fixed key; handshake() checks the reply's accept value against the one derived from it.
    key_ = "dGhlIHNhbXBsZSBub25jZQ==";
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                          "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                          key_ + "\r\n" + options.extraHeaders + "\r\n" + options.afterRequest;
    sendRaw(request);
}

RawWsClient::~RawWsClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawWsClient::sendRaw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of
        // SIGPIPE. Partial sends are continued, and an error or a zero return gives false.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void RawWsClient::sendFrame(std::uint8_t opcode, const std::string& payload, bool fin) {
    sendRaw(maskedFrame(opcode, payload, fin));
}

bool RawWsClient::fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already past still polls once without waiting, picking up bytes that are already
    // there.
    if (left < 0) left = 0;
    pollfd p{fd_, POLLIN, 0};
    // A time-out or a poll error returns false without marking the connection ended; only recv
    // returning 0 or an error sets ended_.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

bool RawWsClient::handshake(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(deadline)) return false;
    }
    std::size_t headEnd = end + 4;
    std::size_t length = 0;
    auto cl = buffer_.find("Content-Length: ");
    // The body length is taken only from a Content-Length that lies inside the head.
    if (cl != std::string::npos && cl < headEnd) length = std::stoul(buffer_.substr(cl + 16));
    while (buffer_.size() < headEnd + length && fill(deadline)) {
    }
    // If the body stops short by the deadline, reply_ holds what came. Everything past the head
    // and body stays in buffer_ for readFrame.
    reply_ = buffer_.substr(0, std::min(buffer_.size(), headEnd + length));
    buffer_.erase(0, reply_.size());
    // Success needs both the 101 status line at the very start and the matching
    // Sec-WebSocket-Accept header.
    return reply_.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0 &&
           reply_.find("Sec-WebSocket-Accept: " + wsframe::acceptKey(key_) + "\r\n") != std::string::npos;
}

std::optional<RawWsClient::Frame> RawWsClient::readFrame(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (buffer_.size() >= 2) {
            std::size_t header = 2;
            // Server frames are read as unmasked, so the payload follows the length bytes
            // directly; the mask bit and FIN are not looked at.
            std::uint64_t length = static_cast<unsigned char>(buffer_[1]) & 0x7F;
            bool complete = true;
            // A length of 126 means a 16-bit length in bytes 2 and 3. For example, 0x01 0x00 gives
            // 256 behind a 4-byte header, so 260 bytes must be buffered. A length of 127 means a
            // 64-bit length in bytes 2 to 9.
            if (length == 126) {
                complete = buffer_.size() >= 4;
                if (complete) length = (std::uint64_t(static_cast<unsigned char>(buffer_[2])) << 8) | static_cast<unsigned char>(buffer_[3]);
                header = 4;
            } else if (length == 127) {
                complete = buffer_.size() >= 10;
                if (complete) {
                    length = 0;
                    for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
                }
                header = 10;
            }
            if (complete && buffer_.size() >= header + length) {
                Frame f;
                f.opcode = static_cast<std::uint8_t>(buffer_[0] & 0x0F);
                f.payload = buffer_.substr(header, static_cast<std::size_t>(length));
                buffer_.erase(0, header + static_cast<std::size_t>(length));
                // The code of every close frame read is remembered, so waitEnd can drop frames and
                // still report it.
                if (f.opcode == 0x8) lastCloseCode_ = f.closeCode();
                return f;
            }
        }
        // Complete frames already buffered are returned even after the connection ended. Only when
        // no complete frame is buffered do ended_ or a failed fill give nullopt.
        if (ended_ || !fill(deadline)) return std::nullopt;
    }
}

bool RawWsClient::waitEnd(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!ended_ && Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Frames are read and discarded until the connection ends or the deadline passes.
        readFrame(left);
    }
    return ended_;
}

}  // namespace testsupport
