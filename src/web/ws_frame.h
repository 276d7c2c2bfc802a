// The WebSocket wire format (RFC 6455) as the server side of the packet feed needs it: the
// handshake's accept key, the frames the server sends (never masked, so one frame can go to
// every client as it is) and an incremental reader of the frames a client sends (always masked),
// with a limit on the size of a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::web {

namespace wsframe {

enum Opcode : std::uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

// Close codes used here.
constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseInvalidPayload = 1007;
constexpr std::uint16_t kClosePolicyViolation = 1008;
constexpr std::uint16_t kCloseTooBig = 1009;

// Largest payload of a control frame (ping, pong, close).
constexpr std::size_t kMaxControlPayload = 125;

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64 of the SHA-1 of key + the protocol's GUID.
std::string acceptKey(std::string_view key);

// Whether a Sec-WebSocket-Key is what the protocol asks for: base64 of 16 bytes.
bool validClientKey(std::string_view key);

// One complete, unmasked, unfragmented frame.
std::string frame(Opcode opcode, std::string_view payload);
// A close frame with a code and a reason (cut to fit a control frame); code 0: no payload.
std::string closeFrame(std::uint16_t code, std::string_view reason = {});

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool validUtf8(std::string_view text);

// What the reader found in the bytes it was given.
struct Event {
    enum Kind {
        NeedMore,  // no complete event yet: give more bytes
        Text,      // a whole text message (fragments joined), valid UTF-8
        Binary,    // a whole binary message
        Ping,
        Pong,
        Close,     // the peer's close frame; `code` 0 when it had no payload
        Fail,      // the peer broke the protocol or a limit: `code` is the close code to answer with
    };
    Kind kind = NeedMore;
    std::string payload;      // message or control payload; for Close the reason; for Fail the cause
    std::uint16_t code = 0;   // Close and Fail
};

// Reads the frames of one client connection. Bytes are handed over as they arrive; each call
// consumes what it used (possibly nothing) and reports at most one event. After Fail or Close
// nothing further is read.
class FrameReader {
public:
    explicit FrameReader(std::size_t maxMessage) : maxMessage_(maxMessage) {}

    // Looks at data[0, size): `used` is set to the number of bytes consumed.
    Event next(const char* data, std::size_t size, std::size_t& used);

    bool finished() const { return finished_; }

private:
    Event fail(std::uint16_t code, std::string cause);

    std::size_t maxMessage_;
    bool finished_ = false;
    // A fragmented data message in progress.
    bool inMessage_ = false;
    Opcode messageOpcode_ = Text;
    std::string message_;
};

}  // namespace wsframe

}  // namespace tavrin::web
