/*
 * Decodes hex pairs into a buffer of exactly half the text length, reporting the position of the
 * first non-digit.
 */
#include "utils/hex_decode.h"

#include "utils/hex.h"

#include <stdexcept>

namespace tavrin::utils {

std::size_t decodeHexDigits(std::string_view text, std::span<std::uint8_t> out) {
    if (out.size() != text.size() / 2) throw std::invalid_argument("decodeHexDigits: the output must hold text.size() / 2 bytes");
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int value = hexDigitValue(text[i]);
        if (value < 0) return i;
        // For text "ABC" the output holds 1 byte: 'C' is still checked as a digit, then its index
        // 2 maps to byte 1, past the end.
        if (i / 2 == out.size()) break;  // the unpaired last digit
        if (i % 2 == 0) {
            out[i / 2] = static_cast<std::uint8_t>(value << 4);
        } else {
            out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | value);
        }
    }
    return std::string_view::npos;
}

}  // namespace tavrin::utils
