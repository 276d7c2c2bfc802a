// Hexadecimal digits, shared by every hex text of the gateway: identifiers and keys in logs and
// configuration, password hashes, door-sensor keys, percent-escapes of URLs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tavrin::utils {

// The uppercase digits, by value.
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// 0 to 15 for '0'-'9', 'A'-'F' and 'a'-'f'; -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two uppercase digits per byte, high nibble first, no separator.
std::string upperHex(std::span<const std::uint8_t> bytes);
// The same digits appended to `out`.
void appendUpperHex(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace tavrin::utils
