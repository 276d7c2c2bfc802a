// LoRaWAN byte arrays (identifiers, keys, nonces, integrity codes), their hex text and the few
// byte-level helpers shared by the cryptography and the frame codec. Every array holds its bytes
// in frame (over-the-air) order: byte 0 is the byte sent first.
#pragma once

#include "utils/errors.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::lorawan {

// A byte sequence (frame, payload); empty is valid everywhere.
using Bytes = std::vector<uint8_t>;
template <std::size_t N>
using ByteArray = std::array<uint8_t, N>;

using DevAddr = ByteArray<4>;
using Eui64 = ByteArray<8>;
using NetId = ByteArray<3>;
using AesKey = ByteArray<16>;
using AppNonce = ByteArray<3>;
using DevNonce = ByteArray<2>;
using Mic = ByteArray<4>;
using Block = ByteArray<16>;  // one AES block; also the CFList of a join accept

// Raised when a caller breaks a precondition (hex text of the wrong length, a partial AES block).
TAVRIN_ERROR_KIND(LoraWanAssertionError, tavrin::utils::CatchableError);

// Two uppercase hex digits per byte, in byte order, no separator.
std::string toHex(std::span<const uint8_t> bytes);

// The text forms of an address and an EUI: their hex text. (Other arrays of the same size share
// the overload; their text is the hex text as well.)
inline std::string toString(const DevAddr& a) { return toHex(a); }
inline std::string toString(const Eui64& e) { return toHex(e); }

// True when `text` is exactly 2*n hex digits (either case).
bool isValidHexStr(std::string_view text, std::size_t n);

// The first min(len, N) bytes of `seq`, the rest zero.
template <std::size_t N>
ByteArray<N> toByteArray(std::span<const uint8_t> seq) {
    ByteArray<N> out{};
    for (std::size_t i = 0; i < N && i < seq.size(); ++i) out[i] = seq[i];
    return out;
}

// Hex text of even length (either case) to bytes in text order; of an odd length, the last digit is
// checked but not decoded. Bad digit: ValueError "Invalid hex char `<c>` (ord <n>)".
Bytes parseHexBytes(std::string_view text);

namespace lorawan_detail {
[[noreturn]] void throwHexLength();
[[noreturn]] void throwHexMember(std::string_view member, std::string_view text, std::size_t digits);
}  // namespace lorawan_detail

// Exactly 2*N hex digits (either case) to N bytes in text order. Wrong length: LoraWanAssertionError
// "lorawan_utils(42, 10) `s.len == 2 * N` "; bad digit: ValueError "Invalid hex char `<c>` (ord <n>)".
template <std::size_t N>
ByteArray<N> parseHexByteArray(std::string_view text) {
    if (text.size() != 2 * N) lorawan_detail::throwHexLength();
    return toByteArray<N>(parseHexBytes(text));
}

// The value of a configuration or request member that must be exactly 2*N hex digits (either case),
// as N bytes in text order. Anything else raises ValueError naming the member and what it must
// hold: `<member> "<text>": <2N> hexadecimal digits expected` (the text quoted with its control
// characters, quotes and backslashes escaped, cut after 40 characters).
template <std::size_t N>
ByteArray<N> parseHexMember(std::string_view member, std::string_view text) {
    if (!isValidHexStr(text, N)) lorawan_detail::throwHexMember(member, text, 2 * N);
    return toByteArray<N>(parseHexBytes(text));
}

// `text` between double quotes for an error message: control characters, quotes and backslashes
// escaped, cut after `limit` characters ("..." after the closing quote).
std::string quotedForMessage(std::string_view text, std::size_t limit = 40);

// The text's own bytes, without decoding ("AB" gives 0x41 0x42).
Bytes toByteSeq(std::string_view text);

// Byte-wise exclusive or of two blocks. (`xor` itself is a reserved word in C++.)
Block xorBlock(const Block& a, const Block& b);

// The address read as a little-endian 32-bit number: 01 02 00 00 gives 513.
uint32_t toUint32(const DevAddr& devAddr);

// The session table's key hash.
std::size_t hash(const DevAddr& devAddr);

struct DevAddrHash {
    std::size_t operator()(const DevAddr& a) const noexcept { return hash(a); }
};

// Equality of two byte spans in time independent of where they differ.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tavrin::lorawan
