/*
 * Checks the AES-128 and CMAC helpers against the RFC 4493 example key and messages, then LoRaWAN
 * session-key derivation and block-wise decryption. The subkey, last-block and shift tests pin the
 * separate steps a CMAC tag is built from, so a wrong tag can be traced to a single step.
 */
#include "lorawan/lorawan_crypto.h"

#include "lorawan_test_util.h"
#include "support/lorawan_vectors.h"

#include <gtest/gtest.h>

using namespace tavrin::lorawan;

namespace {
// RFC 4493, section 4: the example key, its subkeys and the four example messages.
const char* kRfcKey = "2B7E151628AED2A6ABF7158809CF4F3C";
const char* kRfcMessage64 =
    "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
    "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710";

// Turns a 32-digit hex string into one 16-byte Block.
Block block(const char* hex) { return toByteArray<16>(hexBytes(hex)); }
}  // namespace

TEST(LorawanCrypto, Rfc4493Subkeys) {
    AesKey key = parseHexByteArray<16>(kRfcKey);
    // The encryption of the all-zero block is the value both subkeys are derived from.
    EXPECT_EQ(toHex(aes128Encrypt(key, Block{})), "7DF76B0C1AB899B33E42F047B91B546F");
    CmacSubkeys k = aes128cmacSubkeys(key);
    EXPECT_EQ(toHex(k.k1), "FBEED618357133667C85E08F7236A8DE");
    EXPECT_EQ(toHex(k.k2), "F7DDAC306AE266CCF90BC11EE46D513B");
}

TEST(LorawanCrypto, Rfc4493Examples) {
    struct Case {
        std::size_t length;
        const char* tag;
    };
    AesKey key = parseHexByteArray<16>(kRfcKey);
    Bytes all = hexBytes(kRfcMessage64);
    // Each case takes the first length bytes of the 64-byte message: empty input, one full block,
    // a partial last block and four full blocks. cmac keeps only the first four bytes of the tag,
    // so its hex is the tag's first 8 digits.
    for (const Case& c : {Case{0, "BB1D6929E95937287FA37D129B756746"}, Case{16, "070A16B46B4D4144F79BDD9DD04A287C"},
                          Case{40, "DFA66747DE9AE63030CA32611497C827"}, Case{64, "51F0BEBF7E3B9D92FC49741779363CFE"}}) {
        Bytes message(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.length));
        EXPECT_EQ(toHex(aes128Cmac(key, message)), c.tag) << c.length;
        EXPECT_EQ(toHex(cmac(key, message)), std::string(c.tag).substr(0, 8)) << c.length;
        // The cached-key form gives the same tag.
        EXPECT_EQ(toHex(aes128Cmac(CmacKey(key), message)), c.tag) << c.length;
    }
}

TEST(LorawanCrypto, CmacLastBlockHandling) {
    // A CMAC computed by hand from the RFC steps, to pin the K1/K2 choice at 16 and 17 bytes.
    AesKey key = parseHexByteArray<16>(kRfcKey);
    CmacSubkeys k = aes128cmacSubkeys(key);
    Bytes m16 = hexBytes("000102030405060708090A0B0C0D0E0F");
    // Sixteen bytes make one complete block, so that block is XORed with K1 and no padding is
    // added.
    EXPECT_EQ(aes128Cmac(key, m16), aes128Encrypt(key, xorBlock(getMessageBlock(m16, 0), k.k1)));
    Bytes m17 = hexBytes("000102030405060708090A0B0C0D0E0F10");
    // Seventeen bytes leave a one-byte second block. The first block is encrypted, and the second
    // is padded with 0x80 and zeros, XORed with K2 and chained with that result.
    Block x = aes128Encrypt(key, getMessageBlock(m17, 0));
    EXPECT_EQ(aes128Cmac(key, m17), aes128Encrypt(key, xorBlock(xorBlock(getPaddedMessageBlock(m17, 1), k.k2), x)));
    // getPaddedMessageBlock puts 0x80 after the last byte, even for empty input, while
    // getMessageBlock fills with zeros only.
    EXPECT_EQ(toHex(getPaddedMessageBlock(Bytes{}, 0)), "80000000000000000000000000000000");
    EXPECT_EQ(toHex(getPaddedMessageBlock(m17, 1)), "10800000000000000000000000000000");
    EXPECT_EQ(toHex(getMessageBlock(m17, 1)), "10000000000000000000000000000000");
}

// shiftLeft1 moves the whole 128-bit block left by one bit. The top bit of byte 0 is dropped and
// each byte's top bit carries into the byte before it, so 0x81 in the last byte gives 0x01 0x02,
// and 0x01 0x80 gives 0x03 0x00.
TEST(LorawanCrypto, ShiftLeft1) {
    EXPECT_EQ(shiftLeft1(block("80000000000000000000000000000000")), Block{});
    EXPECT_EQ(toHex(shiftLeft1(block("00000000000000000000000000000081"))), "00000000000000000000000000000102");
    EXPECT_EQ(toHex(shiftLeft1(block("01800000000000000000000000000000"))), "03000000000000000000000000000000");
}

TEST(LorawanCrypto, SessionKeysMatchReference) {
    SessionKeys keys = initSessionKeys(parseHexByteArray<16>(vectors::kAppKey), parseHexByteArray<3>(vectors::kNetId),
                                       parseHexByteArray<3>(vectors::kAppNonce), parseHexByteArray<2>(vectors::kDevNonce));
    EXPECT_EQ(toHex(keys.nwkSKey), vectors::kNwkSKey);
    EXPECT_EQ(toHex(keys.appSKey), vectors::kAppSKey);
}

// Swapping NetId and AppNonce must change both keys, so the position of each field in the
// derivation block matters.
TEST(LorawanCrypto, SessionKeysDependOnFieldPositions) {
    AesKey appKey = parseHexByteArray<16>(vectors::kAppKey);
    NetId a{1, 2, 3};
    AppNonce b{4, 5, 6};
    DevNonce d{7, 8};
    SessionKeys k = initSessionKeys(appKey, a, b, d);
    SessionKeys swapped = initSessionKeys(appKey, b, a, d);
    EXPECT_NE(k.nwkSKey, k.appSKey);
    EXPECT_NE(k.nwkSKey, swapped.nwkSKey);
    EXPECT_NE(k.appSKey, swapped.appSKey);
    // The two derivation blocks differ only in byte 0.
    Block b1{0x01, 4, 5, 6, 1, 2, 3, 7, 8};
    Block b2 = b1;
    b2[0] = 0x02;
    // The block holds the type byte, then AppNonce, NetId and DevNonce, with zeros after them;
    // type 0x01 gives nwkSKey and 0x02 gives appSKey.
    EXPECT_EQ(k.nwkSKey, aes128Encrypt(appKey, b1));
    EXPECT_EQ(k.appSKey, aes128Encrypt(appKey, b2));
}

TEST(LorawanCrypto, EcbDecrypt) {
    AesKey key = parseHexByteArray<16>(kRfcKey);
    // Two copies of one block: decryption handles each block on its own with no chaining, so both
    // output halves must match.
    Bytes two = hexBytes("6BC1BEE22E409F96E93D7E117393172A6BC1BEE22E409F96E93D7E117393172A");
    Bytes out = aes128Decrypt(key, two);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16, out.begin() + 16));
    EXPECT_EQ(aes128Encrypt(key, toByteArray<16>(out)), toByteArray<16>(two));
    // Empty input decrypts to empty output, and a length that is not a multiple of 16, such as 17,
    // throws LoraWanAssertionError.
    EXPECT_EQ(aes128Decrypt(key, Bytes{}), Bytes{});
    EXPECT_THROW(aes128Decrypt(key, Bytes(17)), LoraWanAssertionError);
}
