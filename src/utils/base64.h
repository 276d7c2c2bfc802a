// Padded standard base64 (RFC 4648): the alphabet "A-Z a-z 0-9 + /" and "=" padding, no line
// breaks. Shared by the datagram's payload, the console's byte buffer (login tokens) and the
// WebSocket handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin::utils {

// 4 characters for every group of 3 bytes; a last group of 2 bytes gives 3 characters and "=", of
// 1 byte 2 characters and "==". No bytes give the empty text.
std::string base64Encode(const std::uint8_t* bytes, std::size_t count);
// The same text appended to `out`.
void base64Append(std::string& out, const std::uint8_t* bytes, std::size_t count);

// The value 0 to 63 of a character of the alphabet; -1 for any other character ("=" included).
constexpr int base64DigitValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace tavrin::utils
