/*
 * Buffer is a handle on a shared Node. An owning node allocates its bytes and frees them; a view
 * node points into another buffer's bytes and holds its parent's node, so those bytes outlive the
 * view. range, rangeToEnd and slice check bounds and then make views. The newBuffer family makes
 * owning buffers filled from text, zeros, random bytes, hex or base64, and the encoders turn bytes
 * back into text.
 */
#include "quillutils/buffer.h"

#include "quillutils/libsodium.h"
#include "utils/base64.h"
#include "utils/hex.h"
#include "utils/hex_decode.h"

#include <cstring>

using tavrin::utils::base64DigitValue;
using tavrin::utils::base64Encode;
using tavrin::utils::decodeHexDigits;
using tavrin::utils::hexDigitValue;
using tavrin::utils::upperHex;

namespace quillutils {

namespace {


// The message gives the index and the length, e.g. "5/4" for index 5 of a 4-byte buffer.
[[noreturn]] void raisePosition(std::int64_t i, std::int64_t len) {
    throw BufferOutOfBoundError("Reading buffer at position " + std::to_string(i) + "/" + std::to_string(len));
}

bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// A padding "=" counts as 0 wherever it stands.
int b64Value(char c) {
    if (c == '=') return 0;
    const int value = base64DigitValue(c);
    if (value < 0) throw BufferValueError(std::string("Invalid base64 charactor: ") + c);
    return value;
}

}  // namespace

// Only a root node frees its bytes. A view's bytes belong to the root, which the parent chain
// keeps alive until the last view goes.
Buffer::Node::~Node() {
    if (!parent) delete[] data;
}

Buffer::Buffer() : Buffer(owning(0)) {}

// A negative size throws before anything is allocated.
Buffer Buffer::owning(std::int64_t n) {
    if (n < 0) throw BufferValueError("Negative buffer size: " + std::to_string(n));
    auto node = std::make_shared<Node>();
    // At least one byte, so that even an empty buffer has a valid address.
    node->data = new std::uint8_t[n > 0 ? static_cast<std::size_t>(n) : 1];
    node->len = n;
    return Buffer(std::move(node));
}

// No bounds are checked here; range and slice check before calling it.
Buffer Buffer::view(const Buffer& parent, std::uint8_t* data, std::int64_t n) {
    auto node = std::make_shared<Node>();
    node->parent = parent.node_;
    node->data = data;
    node->len = n;
    return Buffer(std::move(node));
}

std::uint8_t& Buffer::operator[](std::int64_t i) const { return *pos(*this, i); }

// Both ends are inclusive, so range(2, 4) is 3 bytes and range(3, 3) is 1 byte; there is no empty
// range. A negative a is caught by pos.
Buffer Buffer::range(std::int64_t a, std::int64_t b) const {
    if (b < a || b >= len()) throw BufferOutOfBoundError(std::to_string(a) + " .. " + std::to_string(b));
    std::uint8_t* start = pos(*this, a);
    return view(*this, start, b - a + 1);
}

// k counts from one past the end: on 10 bytes, rangeToEnd(2, 1) is range(2, 9), bytes 2 to 9, and
// k = 2 drops the last byte.
Buffer Buffer::rangeToEnd(std::int64_t a, std::int64_t k) const { return range(a, len() - k); }

Buffer newBuffer(std::int64_t n) { return Buffer::owning(n); }

Buffer newBuffer(std::string_view text) {
    Buffer b = newBuffer(static_cast<std::int64_t>(text.size()));
    if (!text.empty()) std::memcpy(b.data(), text.data(), text.size());
    return b;
}

Buffer newBufferZeroized(std::int64_t n) {
    Buffer b = newBuffer(n);
    zeroize(b);
    return b;
}

Buffer newBufferRandomized(std::int64_t n) {
    Buffer b = newBuffer(n);
    randomize(b);
    return b;
}

Buffer newBufferHex(std::string_view text) { return decodeHex(text); }
Buffer newBufferB64(std::string_view text) { return decodeBase64(text); }

// Every indexed access goes through this check, so i must lie in 0 .. len-1.
std::uint8_t* pos(const Buffer& b, std::int64_t i) {
    if (i < 0 || i >= b.len()) raisePosition(i, b.len());
    return b.data() + i;
}

// The end is exclusive: slice(b, 2, 5) is 3 bytes, slice(b, len, len) is an empty view, and a must
// satisfy 0 <= a <= e <= len.
Buffer slice(const Buffer& b, std::int64_t a, std::int64_t e) {
    if (e < a || e > b.len()) throw BufferOutOfBoundError("(" + std::to_string(a) + ", " + std::to_string(e) + ")");
    if (a < 0) raisePosition(a, b.len());
    return Buffer::view(b, b.data() + a, e - a);
}

void* toPointer(const Buffer& b) { return b.data(); }
char* toPtrCchar(const Buffer& b) { return reinterpret_cast<char*>(b.data()); }

void zeroize(const Buffer& b) {
    if (b.len() > 0) std::memset(b.data(), 0, static_cast<std::size_t>(b.len()));
}

void randomize(const Buffer& b) {
    if (b.len() > 0) sodium().randombytes_buf(b.data(), static_cast<std::size_t>(b.len()));
}

void write(const Buffer& b, std::int64_t p, const void* src, std::int64_t n) {
    // p .. p+n-1 must lie inside 0 .. len-1 (an empty write at 0 .. len is harmless).
    if (n < 0 || p < 0 || p > b.len() || n > b.len() - p) throw BufferOutOfBoundError("Out of bound write is forbidden");
    if (n > 0) std::memmove(b.data() + p, src, static_cast<std::size_t>(n));
}

// Concatenation copies both operands into a new owning buffer, so the result shares no bytes with
// x or y.
Buffer operator&(const Buffer& x, const Buffer& y) {
    Buffer out = newBuffer(x.len() + y.len());
    if (x.len() > 0) std::memcpy(out.data(), x.data(), static_cast<std::size_t>(x.len()));
    if (y.len() > 0) std::memcpy(out.data() + x.len(), y.data(), static_cast<std::size_t>(y.len()));
    return out;
}

std::string hex(const Buffer& b) { return upperHex({b.data(), static_cast<std::size_t>(b.len())}); }

int decodeHexChar(char c) {
    const int value = hexDigitValue(c);
    if (value < 0) throw BufferValueError(std::string("Invalid hex character: ") + c);
    return value;
}

// Characters that are not hex digits are skipped, so "0a:FF" gives the bytes 0x0A and 0xFF. An odd
// count of digits throws.
Buffer decodeHex(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (isHexDigit(c)) digits.push_back(c);
    }
    if (digits.size() % 2 != 0) throw BufferValueError("Invalid hex sequence: cnt=" + std::to_string(digits.size()));
    Buffer out = newBuffer(static_cast<std::int64_t>(digits.size() / 2));
    decodeHexDigits(digits, {out.data(), digits.size() / 2});
    return out;
}

std::string base64(const Buffer& b) { return base64Encode(b.data(), static_cast<std::size_t>(b.len())); }

Buffer decodeBase64(std::string_view text) {
    std::size_t n = text.size();
    if (n % 4 != 0) throw BufferValueError("Only base64 with padding is supported");
    if (n == 0) return newBuffer(0);
    // Each 4-character group yields 3 bytes, less one per trailing "=": "QQ==" gives 3 - 2 = 1
    // byte.
    std::int64_t m = static_cast<std::int64_t>(n / 4 * 3);
    if (text[n - 1] == '=') {
        m -= (text[n - 2] == '=') ? 2 : 1;
    }
    Buffer out = newBuffer(m);
    std::uint8_t* d = out.data();
    std::int64_t o = 0;
    for (std::size_t g = 0; g < n; g += 4, o += 3) {
        int x0 = b64Value(text[g]);
        int x1 = b64Value(text[g + 1]);
        int x2 = b64Value(text[g + 2]);
        int x3 = b64Value(text[g + 3]);
        d[o] = static_cast<std::uint8_t>(((x0 << 2) | (x1 >> 4)) & 255);
        // These guards keep the last group's writes inside m. An "=" elsewhere decodes as zero
        // bits and is not rejected.
        if (o + 1 < m) d[o + 1] = static_cast<std::uint8_t>(((x1 << 4) | (x2 >> 2)) & 255);
        if (o + 2 < m) d[o + 2] = static_cast<std::uint8_t>(((x2 << 6) | x3) & 255);
    }
    return out;
}

// Every byte is copied, including zero bytes.
std::string toString(const Buffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(b.len()));
}

}  // namespace quillutils
