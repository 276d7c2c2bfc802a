// Byte buffer of the web application: every key, nonce, salt, digest, ciphertext and decoded token
// is one. A `Buffer` is a counted reference: copying it shares the same bytes. A buffer either owns
// its bytes or is a view into another buffer's bytes; a view keeps that buffer alive and writes
// through it. Text forms: uppercase hexadecimal and padded standard base64.
#pragma once

#include "utils/errors.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillutils {

// Common base; never raised itself.
TAVRIN_ERROR_KIND(BufferError, tavrin::utils::CatchableError);
// An index, a range or a write outside the buffer.
TAVRIN_ERROR_KIND(BufferOutOfBoundError, BufferError);
// Text that is not valid hexadecimal or base64 (also a negative byte count).
TAVRIN_ERROR_KIND(BufferValueError, BufferError);

class Buffer {
public:
    // An empty owning buffer.
    Buffer();

    std::int64_t len() const { return node_->len; }
    std::uint8_t* data() const { return node_->data; }
    // True when the buffer views another buffer's bytes.
    bool isView() const { return node_->parent != nullptr; }

    // Byte i, checked: i outside 0 .. len-1 raises "Reading buffer at position <i>/<len>" (for
    // writes through the reference too).
    std::uint8_t& operator[](std::int64_t i) const;

    // Inclusive range a .. b as a view: b below a or not below len raises "<a> .. <b>"; a outside
    // the buffer raises the position error.
    Buffer range(std::int64_t a, std::int64_t b) const;
    // Range a .. ^k (up to byte len-k inclusive; ^1 is the last byte), checked like `range`.
    Buffer rangeToEnd(std::int64_t a, std::int64_t k) const;

private:
    struct Node {
        std::shared_ptr<Node> parent;  // none: owns `data`
        std::int64_t len = 0;
        std::uint8_t* data = nullptr;
        Node() = default;
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;
        ~Node();  // the finaliser: frees `data` only when the buffer owns it
    };
    explicit Buffer(std::shared_ptr<Node> node) : node_(std::move(node)) {}
    static Buffer owning(std::int64_t n);
    static Buffer view(const Buffer& parent, std::uint8_t* data, std::int64_t n);

    std::shared_ptr<Node> node_;

    friend Buffer newBuffer(std::int64_t n);
    friend Buffer slice(const Buffer& b, std::int64_t a, std::int64_t e);
};

// Owning buffer of n bytes, contents not initialised; n below 0 raises BufferValueError.
Buffer newBuffer(std::int64_t n);
// Owning buffer holding a copy of the text's bytes.
Buffer newBuffer(std::string_view text);
Buffer newBufferZeroized(std::int64_t n);
// n bytes from libsodium's randombytes_buf.
Buffer newBufferRandomized(std::int64_t n);
Buffer newBufferHex(std::string_view text);  // decodeHex
Buffer newBufferB64(std::string_view text);  // decodeBase64

// Address of byte i, with the check of `Buffer::operator[]`.
std::uint8_t* pos(const Buffer& b, std::int64_t i);
// View of bytes a up to but not including e: e below a or above len raises "(<a>, <e>)"; a below
// 0 raises the position error; a == e is an empty view, also at len.
Buffer slice(const Buffer& b, std::int64_t a, std::int64_t e);

void* toPointer(const Buffer& b);
char* toPtrCchar(const Buffer& b);

void zeroize(const Buffer& b);
// Fills every byte from randombytes_buf.
void randomize(const Buffer& b);
// Copies n bytes to position p; p .. p+n-1 outside the buffer raises "Out of bound write is
// forbidden" and writes nothing.
void write(const Buffer& b, std::int64_t p, const void* src, std::int64_t n);

// New owning buffer: x's bytes, then y's.
Buffer operator&(const Buffer& x, const Buffer& y);

// Two uppercase hexadecimal digits per byte, high nibble first.
std::string hex(const Buffer& b);
// The hexadecimal digits of the text in pairs (high nibble first); every other character is
// ignored wherever it stands. An odd digit count raises "Invalid hex sequence: cnt=<count>".
Buffer decodeHex(std::string_view text);
// 0..15 for 0-9, A-F, a-f; anything else raises "Invalid hex character: <c>".
int decodeHexChar(char c);

// Padded standard base64 (RFC 4648), no line breaks.
std::string base64(const Buffer& b);
inline std::string b64(const Buffer& b) { return base64(b); }
// Padded standard base64 only: a length that is not a multiple of 4 raises "Only base64 with
// padding is supported", a character outside the alphabet "Invalid base64 charactor: <c>".
Buffer decodeBase64(std::string_view text);

// The bytes as a byte string, one character per byte.
std::string toString(const Buffer& b);

}  // namespace quillutils
