/*
 * Provides hex conversion, quoting of configuration text for error messages, and small byte
 * helpers for the LoRaWAN code. DevAddr values are read little-endian for hashing and printing.
 */
#include "lorawan/lorawan_utils.h"

#include "utils/hex.h"
#include "utils/hex_decode.h"

#include <functional>

using tavrin::utils::ValueError;
using tavrin::utils::decodeHexDigits;
using tavrin::utils::hexDigitValue;
using tavrin::utils::kUpperHexDigits;
using tavrin::utils::upperHex;

namespace tavrin::lorawan {

std::string toHex(std::span<const uint8_t> bytes) { return upperHex(bytes); }

bool isValidHexStr(std::string_view text, std::size_t n) {
    // The length must be exactly 2n digits: "0A1B" is valid for n 2, "0A1" is not.
    if (text.size() != 2 * n) return false;
    for (char c : text)
        if (hexDigitValue(c) < 0) return false;
    return true;
}

Bytes parseHexBytes(std::string_view text) {
    Bytes out(text.size() / 2);
    const std::size_t bad = decodeHexDigits(text, out);
    // decodeHexDigits gives the index of the first non-hex character, or npos. The message shows
    // that character and its byte value.
    if (bad != std::string_view::npos) {
        const char c = text[bad];
        throw ValueError("Invalid hex char `" + std::string(1, c) + "` (ord " +
                         std::to_string(static_cast<unsigned char>(c)) + ")");
    }
    return out;
}

namespace lorawan_detail {
void throwHexLength() { throw LoraWanAssertionError("lorawan_utils(42, 10) `s.len == 2 * N` "); }

void throwHexMember(std::string_view member, std::string_view text, std::size_t digits) {
    throw ValueError(std::string(member) + " " + quotedForMessage(text) + ": " + std::to_string(digits) +
                     " hexadecimal digits expected");
}
}  // namespace lorawan_detail

std::string quotedForMessage(std::string_view text, std::size_t limit) {
    std::string out = "\"";
    // limit counts input characters, not output, so escapes can make the result longer. A quote
    // becomes \" and a newline \x0A.
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kUpperHexDigits[c >> 4];
            out += kUpperHexDigits[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    // "..." marks text cut at the limit.
    if (text.size() > limit) out += "...";
    return out;
}

Bytes toByteSeq(std::string_view text) { return Bytes(text.begin(), text.end()); }

Block xorBlock(const Block& a, const Block& b) {
    Block out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

uint32_t toUint32(const DevAddr& devAddr) {
    // Byte 0 is least significant: {0x2E, 0x1F, 0x01, 0x26} gives 0x26011F2E.
    return static_cast<uint32_t>(devAddr[0]) | static_cast<uint32_t>(devAddr[1]) << 8 |
           static_cast<uint32_t>(devAddr[2]) << 16 | static_cast<uint32_t>(devAddr[3]) << 24;
}

std::size_t hash(const DevAddr& devAddr) { return std::hash<uint32_t>{}(toUint32(devAddr)); }

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    // A size mismatch returns at once. Equal sizes compare every byte with no early exit.
    if (a.size() != b.size()) return false;
    uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

}  // namespace tavrin::lorawan
