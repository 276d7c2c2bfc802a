/*
 * Encodes and decodes WebSocket frames for the server side. acceptKey and validClientKey serve the
 * handshake, frame and closeFrame build unmasked server frames, and validUtf8 checks text.
 * FrameReader::next parses at most one masked client frame per call from bytes the caller buffers,
 * keeping only a fragmented message's state between calls. Every breach goes through fail, after
 * which calls return NeedMore without consuming anything.
 */
#include "web/ws_frame.h"

#include "utils/base64.h"

#include <openssl/evp.h>

#include <utility>

using tavrin::utils::base64DigitValue;
using tavrin::utils::base64Encode;

namespace tavrin::web {

namespace wsframe {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// These are the codes a peer may send: 1004 is reserved, and 1005 and 1006 must not appear in a
// close frame.
bool validCloseCode(std::uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// Reads n bytes as an unsigned big-endian number; for example, 0x01 0x2C gives 300.
std::uint64_t bigEndian(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace

std::string acceptKey(std::string_view key) {
    std::string input(key);
    input += kGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
    return base64Encode(digest, length);
}

bool validClientKey(std::string_view key) {
    // 16 bytes in padded base64: 22 characters and "==".
    if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
    for (std::size_t i = 0; i < 22; ++i)
        if (base64DigitValue(key[i]) < 0) return false;
    return true;
}

std::string frame(Opcode opcode, std::string_view payload) {
    std::string out;
    const std::size_t n = payload.size();
    out.reserve(n + 10);
    out.push_back(static_cast<char>(0x80 | opcode));
    // The length uses its shortest form: 7 bits up to 125, then 126 plus 16 bits up to 65535, else
    // 127 plus 64 bits. For example, 300 bytes give 0x7E 0x01 0x2C, and the mask bit is never set.
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
    }
    out.append(payload);
    return out;
}

std::string closeFrame(std::uint16_t code, std::string_view reason) {
    if (code == 0) return frame(Close, {});
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    // The two code bytes count toward the 125-byte control limit, so at most 123 bytes of reason
    // are kept.
    payload.append(reason.substr(0, kMaxControlPayload - 2));
    return frame(Close, payload);
}

bool validUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        std::uint32_t cp;
        // Lead bytes 0xC0, 0xC1 and 0xF5 and up, and stray continuation bytes, fall to the else
        // branch, since they cannot start a valid sequence.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and all of its `extra` continuation bytes must lie before end.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // This refuses overlong three- and four-byte forms, surrogates, and values past U+10FFFF.
        // For example, F4 90 80 80 decodes to 0x110000. Two-byte overlongs were already excluded
        // by the 0xC2 lower bound.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

Event FrameReader::fail(std::uint16_t code, std::string cause) {
    finished_ = true;
    inMessage_ = false;
    message_.clear();
    return Event{Event::Fail, std::move(cause), code};
}

Event FrameReader::next(const char* data, std::size_t size, std::size_t& used) {
    used = 0;
    if (finished_ || size < 2) return {};
    const auto b0 = static_cast<unsigned char>(data[0]);
    const auto b1 = static_cast<unsigned char>(data[1]);
    const bool fin = (b0 & 0x80) != 0;
    const auto opcode = static_cast<Opcode>(b0 & 0x0F);
    if (b0 & 0x70) return fail(kCloseProtocolError, "reserved bits set");
    if (opcode != Continuation && opcode != Text && opcode != Binary && opcode != Close && opcode != Ping &&
        opcode != Pong) {
        return fail(kCloseProtocolError, "unknown opcode");
    }
    if (!(b1 & 0x80)) return fail(kCloseProtocolError, "unmasked frame from the client");

    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7F;
    if (length == 126) {
        if (size < 4) return {};
        length = bigEndian(data + 2, 2);
        header = 4;
        // For example, a 16-bit length of 100 would have fit the 7-bit field, which breaks the
        // shortest-form rule. A 64-bit length must also keep its top bit 0.
        if (length < 126) return fail(kCloseProtocolError, "frame length not in its shortest form");
    } else if (length == 127) {
        if (size < 10) return {};
        length = bigEndian(data + 2, 8);
        header = 10;
        if (length < 65536 || (length >> 63)) return fail(kCloseProtocolError, "frame length not in its shortest form");
    }
    // Opcodes 0x8 and up are control frames: they may arrive between fragments of a data message
    // and leave message_ untouched.
    const bool control = (opcode & 0x8) != 0;
    if (control) {
        if (!fin) return fail(kCloseProtocolError, "fragmented control frame");
        if (length > kMaxControlPayload) return fail(kCloseProtocolError, "control frame larger than 125 bytes");
    } else {
        if (opcode == Continuation && !inMessage_) return fail(kCloseProtocolError, "continuation frame without a message");
        if (opcode != Continuation && inMessage_) return fail(kCloseProtocolError, "new message inside a fragmented one");
        // Written as a subtraction so no sum can overflow. message_ never grows past maxMessage_,
        // so the difference cannot wrap.
        if (length > maxMessage_ - message_.size()) {
            return fail(kCloseTooBig, "message larger than " + std::to_string(maxMessage_) + " bytes");
        }
    }
    // Nothing is consumed until the header, the 4-byte mask key and the payload have all arrived;
    // until then used stays 0 with NeedMore.
    const std::size_t total = header + 4 + static_cast<std::size_t>(length);
    if (size < total) return {};

    const char* mask = data + header;
    const char* body = mask + 4;
    std::string payload(static_cast<std::size_t>(length), '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(body[i] ^ mask[i & 3]);
    used = total;

    switch (opcode) {
        case Ping: return Event{Event::Ping, std::move(payload)};
        case Pong: return Event{Event::Pong, std::move(payload)};
        case Close: {
            // A close payload is either empty or a 2-byte code followed by an optional UTF-8
            // reason.
            if (payload.size() == 1) return fail(kCloseProtocolError, "close frame with a one-byte payload");
            std::uint16_t code = 0;
            std::string reason;
            if (payload.size() >= 2) {
                code = static_cast<std::uint16_t>(bigEndian(payload.data(), 2));
                if (!validCloseCode(code)) return fail(kCloseProtocolError, "invalid close code");
                reason = payload.substr(2);
                if (!validUtf8(reason)) return fail(kCloseInvalidPayload, "close reason is not UTF-8");
            }
            finished_ = true;
            return Event{Event::Close, std::move(reason), code};
        }
        default: break;
    }

    if (opcode != Continuation) {
        inMessage_ = true;
        messageOpcode_ = opcode;
        message_ = std::move(payload);
    } else {
        message_ += payload;
    }
    if (!fin) return {};  // more fragments to come; `used` tells the caller to go on
    inMessage_ = false;
    // Cleared after the move, so the next message starts empty whatever the moved-from string
    // holds.
    std::string whole = std::move(message_);
    message_.clear();
    // messageOpcode_ comes from the first fragment, since continuation frames carry opcode 0.
    if (messageOpcode_ == Text) {
        if (!validUtf8(whole)) return fail(kCloseInvalidPayload, "text message is not UTF-8");
        return Event{Event::Text, std::move(whole)};
    }
    return Event{Event::Binary, std::move(whole)};
}

}  // namespace wsframe

}  // namespace tavrin::web
