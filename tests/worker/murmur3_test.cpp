/*
 * Checks murmurHash3x86_32 against a table of text, seed and expected hash, then checks that
 * payloadHash yields the seed-zero hash of a byte vector widened to a non-negative 64-bit value.
 */
#include "worker/murmur3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin::worker;

// Published reference values of MurmurHash3_x86_32.
TEST(Murmur3, MatchesTheReferenceValues) {
    // One expectation; the text is a std::string so embedded zero bytes, as in the four-byte case,
    // keep their length.
    struct Case {
        std::string text;
        uint32_t seed;
        uint32_t hash;
    } cases[] = {
        {"", 0, 0},
        {"", 1, 0x514E28B7},
        {"", 0xFFFFFFFF, 0x81F16F39},
        {std::string("\0\0\0\0", 4), 0, 0x2362F9DE},
        {"aaaa", 0x9747B28C, 0x5A97808A},
        {"aaa", 0x9747B28C, 0x283E0130},
        {"aa", 0x9747B28C, 0x5D211726},
        {"a", 0x9747B28C, 0x7FA09EA6},
        {"abcd", 0x9747B28C, 0xF0478627},
        {"abc", 0x9747B28C, 0xC84A62DD},
        {"ab", 0x9747B28C, 0x74875592},
        {"Hello, world!", 0x9747B28C, 0x24884CBA},
        {"\xCF\x80\xCF\x80\xCF\x80\xCF\x80\xCF\x80\xCF\x80\xCF\x80\xCF\x80", 0x9747B28C, 0xD58063C1},
        {"abc", 0, 0xB3DD93FA},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0, 0xEE925B90},
        {"The quick brown fox jumps over the lazy dog", 0x9747B28C, 0x2FA826CD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(murmurHash3x86_32(c.text, c.seed), c.hash) << '"' << c.text << "\" seed " << c.seed;
    }
}

TEST(Murmur3, PayloadHashIsTheUnsignedSeedZeroValue) {
    // 0xB3DD93FA has its top bit set: the stored value must stay positive.
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    // As a 64-bit number 0xB3DD93FA is 3017643002; widening it through a signed 32-bit value would
    // make it negative.
    EXPECT_EQ(payloadHash(abc), int64_t{0xB3DD93FA});
    EXPECT_EQ(payloadHash({}), 0);
}
