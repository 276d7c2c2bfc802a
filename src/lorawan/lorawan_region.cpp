/*
 * Helpers for matching enumeration names in text: normaliseEnumName keeps the first character,
 * drops underscores and lowercases the rest, so "BW_125" becomes "Bw125". throwInvalidEnumValue
 * raises ValueError naming the rejected text.
 */
#include "lorawan/lorawan_region.h"

#include "utils/ascii.h"

using tavrin::utils::ValueError;
using tavrin::utils::asciiLower;

namespace tavrin::lorawan {

std::string normaliseEnumName(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 0) {
            out.push_back(c);
        } else if (c == '_') {
            continue;
        } else {
            out.push_back(asciiLower(c));
        }
    }
    return out;
}

void throwInvalidEnumValue(std::string_view text) {
    throw ValueError("Invalid enum value: " + std::string(text));
}

}  // namespace tavrin::lorawan
