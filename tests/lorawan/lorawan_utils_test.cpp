/*
 * Exercises the byte and hex helpers: uppercase hex output in byte order, checking and parsing hex
 * text of a fixed byte count in either case, the messages thrown for bad length or digits, padding
 * or cutting byte sequences to arrays, text to bytes, block XOR and address-to-integer conversion.
 * Each test stands alone, and messageOf captures the text of the exception a lambda throws.
 */
#include "lorawan/lorawan_utils.h"

#include "lorawan_test_util.h"

#include <gtest/gtest.h>

using namespace tavrin::lorawan;
using namespace tavrin::utils;

// Bytes print in stored order with no reversal, so an address written 26 01 1B DA reads
// "26011BDA".
TEST(LorawanUtils, ToHexIsUppercaseInByteOrder) {
    EXPECT_EQ(toHex(Bytes{0x0A, 0xFF}), "0AFF");
    EXPECT_EQ(toHex(Bytes{}), "");
    EXPECT_EQ(toString(DevAddr{0x26, 0x01, 0x1B, 0xDA}), "26011BDA");
    EXPECT_EQ(toString(Eui64{0, 1, 2, 3, 4, 5, 6, 0xEF}), "00010203040506EF");
}

TEST(LorawanUtils, IsValidHexStr) {
    struct Case {
        const char* text;
        std::size_t n;
        bool valid;
    };
    // n counts bytes, so the text needs exactly 2n hex digits: for n = 4, seven or nine digits
    // fail, as does a space or a non-hex letter, while empty text with n = 0 passes.
    for (const Case& c : {Case{"26011bda", 4, true}, Case{"26011BDA", 4, true}, Case{"26011bd", 4, false},
                          Case{"26011bdaa", 4, false}, Case{"26011bdx", 4, false}, Case{"", 0, true},
                          Case{"2601 bda", 4, false}, Case{"26011bdG", 4, false}}) {
        EXPECT_EQ(isValidHexStr(c.text, c.n), c.valid) << c.text;
    }
}

TEST(LorawanUtils, ParseHexByteArrayEitherCase) {
    DevAddr expected{0x26, 0x01, 0x1B, 0xDA};
    EXPECT_EQ(parseHexByteArray<4>("26011bda"), expected);
    EXPECT_EQ(parseHexByteArray<4>("26011BDA"), expected);
    EXPECT_EQ(toHex(parseHexByteArray<4>("26011bda")), "26011BDA");
    EXPECT_EQ(toHex(parseHexByteArray<16>("2b7e151628aed2a6abf7158809cf4f3c")), "2B7E151628AED2A6ABF7158809CF4F3C");
}

TEST(LorawanUtils, ParseHexByteArrayErrors) {
    // The length is checked before the digits.
    EXPECT_EQ(messageOf<LoraWanAssertionError>([] { parseHexByteArray<16>(std::string(30, 'G')); }),
              "lorawan_utils(42, 10) `s.len == 2 * N` ");
    EXPECT_EQ(messageOf<LoraWanAssertionError>([] { parseHexByteArray<3>(""); }),
              "lorawan_utils(42, 10) `s.len == 2 * N` ");
    // The first offending character in text order, with its decimal code.
    EXPECT_EQ(messageOf<ValueError>([] { parseHexByteArray<4>("26G11bdZ"); }), "Invalid hex char `G` (ord 71)");
    // Byte 0xFF is reported by its unsigned code 255, not a negative char value.
    EXPECT_EQ(messageOf<ValueError>([] { parseHexByteArray<3>("12345\xff"); }), "Invalid hex char `\xff` (ord 255)");
}

TEST(LorawanUtils, ParseHexMemberNamesTheMemberAndWhatItHolds) {
    EXPECT_EQ(parseHexMember<4>("devAddr", "26011bda"), (DevAddr{0x26, 0x01, 0x1B, 0xDA}));
    struct Case {
        std::string text;
        std::string message;
    };
    for (const Case& c : {
             Case{"hello", "gateway_conf.gateway_ID \"hello\": 16 hexadecimal digits expected"},
             Case{"", "gateway_conf.gateway_ID \"\": 16 hexadecimal digits expected"},
             Case{"AA555A000000000G", "gateway_conf.gateway_ID \"AA555A000000000G\": 16 hexadecimal digits expected"},
             Case{"a\"b\\c\n", "gateway_conf.gateway_ID \"a\\\"b\\\\c\\x0A\": 16 hexadecimal digits expected"},
             Case{std::string(50, 'F'),
                  "gateway_conf.gateway_ID \"" + std::string(40, 'F') + "\"...: 16 hexadecimal digits expected"},
         }) {
        EXPECT_EQ(messageOf<ValueError>([&] { parseHexMember<8>("gateway_conf.gateway_ID", c.text); }), c.message)
            << c.text;
    }
}

TEST(LorawanUtils, ToByteArrayAndToByteSeq) {
    // Short input is zero-filled at the end and long input cut: {1,2,3,4,5} keeps its first four
    // bytes.
    EXPECT_EQ(toByteArray<4>(Bytes{1, 2}), (DevAddr{1, 2, 0, 0}));
    EXPECT_EQ(toByteArray<4>(Bytes{1, 2, 3, 4, 5}), (DevAddr{1, 2, 3, 4}));
    EXPECT_EQ(toByteSeq(""), Bytes{});
    // Each character's code becomes one byte as it is: "hi" gives 0x68 0x69.
    EXPECT_EQ(toByteSeq("hi"), (Bytes{0x68, 0x69}));
    EXPECT_EQ(toByteSeq("AB"), (Bytes{0x41, 0x42}));
}

TEST(LorawanUtils, XorAndAddressNumber) {
    Block b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 17 + 3);
    // A block XORed with itself is all zeros; XORed with all 0xFF, every byte is inverted.
    EXPECT_EQ(xorBlock(b, b), Block{});
    Block ones;
    ones.fill(0xFF);
    EXPECT_EQ(xorBlock(b, ones)[1], static_cast<uint8_t>(~b[1]));
    // Bytes are read little-endian: {1,2,0,0} is 1 + 2 × 256 = 513.
    EXPECT_EQ(toUint32(DevAddr{1, 2, 0, 0}), 513u);
    EXPECT_EQ(toUint32(DevAddr{0xDA, 0x1B, 0x01, 0x26}), 0x26011BDAu);
    EXPECT_EQ(hash(DevAddr{1, 2, 3, 4}), hash(DevAddr{1, 2, 3, 4}));
}
