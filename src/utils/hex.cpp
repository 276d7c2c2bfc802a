/*
 * Writes two uppercase digits per byte: the output grows once by twice the byte count and is
 * filled in place, so byte 0xA7 becomes "A7".
 */
#include "utils/hex.h"

namespace tavrin::utils {

std::string upperHex(std::span<const std::uint8_t> bytes) {
    std::string out;
    appendUpperHex(out, bytes);
    return out;
}

void appendUpperHex(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t start = out.size();
    out.resize(start + bytes.size() * 2);
    char* digits = out.data() + start;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        digits[2 * i] = kUpperHexDigits[bytes[i] >> 4];
        digits[2 * i + 1] = kUpperHexDigits[bytes[i] & 0x0F];
    }
}

}  // namespace tavrin::utils
