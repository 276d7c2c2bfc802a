#include "utils/hex_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

using namespace tavrin::utils;

namespace {

constexpr std::size_t kAll = std::string_view::npos;

}  // namespace

TEST(HexDecode, PairsInTextOrderOrTheFirstCharacterThatIsNoDigit) {
    struct Case {
        std::string_view text;
        std::vector<std::uint8_t> bytes;  // compared only when every character is a digit
        std::size_t bad;
    } cases[] = {
        {"", {}, kAll},
        {"00FF7a", {0x00, 0xFF, 0x7A}, kAll},
        {"aBcD", {0xAB, 0xCD}, kAll},
        {"09af", {0x09, 0xAF}, kAll},
        // An unpaired last digit is checked, not decoded.
        {"ABC", {0xAB}, kAll},
        {"ABg", {}, 2},
        {"G0", {}, 0},
        {"0G12", {}, 1},
        // Separators and spaces are not digits: skipping them is the caller's rule.
        {"0A:1B", {}, 2},
        {" 0A1", {}, 0},
        {std::string_view("0\0", 2), {}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(c.text.size() / 2, 0x55);
        EXPECT_EQ(decodeHexDigits(c.text, out), c.bad) << c.text;
        if (c.bad == kAll) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

TEST(HexDecode, OutputOfAnotherSizeIsRefused) {
    std::vector<std::uint8_t> tooSmall(1);
    EXPECT_THROW(decodeHexDigits("0102", tooSmall), std::invalid_argument);
    std::vector<std::uint8_t> tooLarge(2);
    EXPECT_THROW(decodeHexDigits("010", tooLarge), std::invalid_argument);
}
