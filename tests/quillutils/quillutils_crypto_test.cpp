// BLAKE2b (16-byte digests) and ChaCha20-Poly1305 against published and independently computed
// vectors.
#include "support/error_text.h"
#include "quillutils/blake2.h"
#include "quillutils/chachapoly.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace quillutils;
using namespace tavrin::utils;

namespace {

using testsupport::messageOf;

// Fills n bytes with first, first+1, first+2 and so on, each sum cut to 8 bits, so counting(0x80,
// 32) gives 0x80 up to 0x9f and a run past 0xff wraps to 0x00.
Buffer counting(std::uint8_t first, std::int64_t n) {
    Buffer b = newBuffer(n);
    for (std::int64_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// The AEAD_CHACHA20_POLY1305 example of RFC 8439, section 2.8.2.
struct Rfc8439 {
    // The key is the 32 counting bytes 0x80 to 0x9f; the four hex strings of `ciphertext` hold 228
    // digits, 114 bytes, one for each plaintext byte, and `tag` is the 16-byte MAC that the seal
    // carries after them.
    Buffer key = counting(0x80, 32);
    Buffer nonce = newBufferHex("07000000 40414243 44454647");
    Buffer aad = newBufferHex("50515253 c0c1c2c3 c4c5c6c7");
    Buffer plaintext = newBuffer(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.");
    std::string ciphertext =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
        "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
        "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116";
    std::string tag = "1ae10b594f09e26a7e902ecbd0600691";
};

// Raises letters to upper case byte by byte; the expected values are written partly in lower case
// while the comparisons expect hex() to give upper-case digits, so each expected value passes
// through here first.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Unkeyed digests from coreutils: printf '<data>' | b2sum -l 128
// Keyed digests from CPython's own BLAKE2 code, run once by hand:
//   python3 -c "import hashlib; print(hashlib.blake2b(<data>, digest_size=16, key=<key>).hexdigest())"
TEST(QuillBlake2b, MatchesIndependentDigests) {
    // keyHex "-" selects the one-argument, unkeyed blake2b call; every other value is read as hex
    // and passed as the key.
    struct Case {
        std::string data;
        std::string keyHex;  // "-" for no key
        std::string digest;
    };
    // Keys here run from 12 bytes, the length genBlake2bSalt gives, up to the 64 bytes of the last
    // case; KeyTooLongIsRefused takes the next length, 65.
    std::vector<Case> cases = {
        {"", "-", "cae66941d9efbd404e4d88758ea67670"},
        {"abc", "-", "cf4ab791c62b8d2b2109c90275287816"},
        {"The quick brown fox jumps over the lazy dog", "-", "249df9a49f517ddcd37f5c897620ec73"},
        {"quolt", "000102030405060708090a0b", "2E81C0CDDCA9E4C899575C1D403413B4"},
        {"quolt", "0102030405060708090a0b0c", "2C4E85B6F4F82E2ED7ED83EE757CB70A"},
        {"", "000102030405060708090a0b", "402E50823CFBE6B84943D89CFF3107E3"},
        {"p'a\\ss\xc3\xa9", "00112233445566778899AABB", "969A12CBCD431055B5DD8F18CFA423A5"},
        {"abc",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
         "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
         "A9F9FF5C38D7EDA4899AB27D41B93372"},
    };
    for (const Case& c : cases) {
        // The trailer on the second check names the failing case by its data and key.
        Buffer digest = c.keyHex == "-" ? blake2b(newBuffer(c.data)) : blake2b(newBuffer(c.data), newBufferHex(c.keyHex));
        EXPECT_EQ(digest.len(), 16);
        EXPECT_EQ(hex(digest), upper(c.digest)) << c.data << " / " << c.keyHex;
    }
}

TEST(QuillBlake2b, KeyTooLongIsRefused) {
    // 65 zero bytes is one byte over the 64-byte key of the last digest case, which is taken.
    EXPECT_THROW(blake2b(newBuffer("abc"), newBufferZeroized(65)), CatchableError);
}

TEST(QuillBlake2b, SaltsAreFresh) {
    // Two salts drawn in a row must differ and, used as BLAKE2b keys for the same input, must give
    // different digests.
    Buffer a = genBlake2bSalt();
    Buffer b = genBlake2bSalt();
    EXPECT_EQ(a.len(), 12);
    EXPECT_NE(hex(a), hex(b));
    EXPECT_NE(hex(blake2b(newBuffer("pw"), a)), hex(blake2b(newBuffer("pw"), b)));
}

TEST(QuillChaChaPoly, Sizes) {
    EXPECT_EQ(chachaPolyKeySize(), 32u);
    EXPECT_EQ(chachapolyNonceSize(), 12u);
    EXPECT_EQ(chachapolyMacSize(), 16u);
    // Two draws in a row must differ, for keys and nonces alike, and their lengths must match the
    // sizes reported above.
    Buffer k1 = genChachapolyKey(), k2 = genChachapolyKey();
    Buffer n1 = genChachapolyNonce(), n2 = genChachapolyNonce();
    EXPECT_EQ(k1.len(), 32);
    EXPECT_EQ(n1.len(), 12);
    EXPECT_NE(hex(k1), hex(k2));
    EXPECT_NE(hex(n1), hex(n2));
}

TEST(QuillChaChaPoly, SealsTheRfc8439Vector) {
    Rfc8439 v;
    // The seal is the ciphertext followed by the 16-byte tag, so its hex must equal the two RFC
    // strings joined, 130 bytes in all.
    Buffer sealed = chachapolyEncrypt(v.key, v.nonce, v.plaintext, v.aad);
    EXPECT_EQ(hex(sealed), upper(v.ciphertext + v.tag));
    // It opens with our decryption only without associated data, which this message had.
    EXPECT_THROW(chachapolyDecrypt(v.key, v.nonce, sealed), VerificationFailedException);
}

TEST(QuillChaChaPoly, RoundTripAndEmptyMessage) {
    Buffer key = genChachapolyKey();
    Buffer nonce = genChachapolyNonce();
    Buffer message = newBuffer("a message");
    Buffer sealed = chachapolyEncrypt(key, nonce, message);
    // "a message" is 9 bytes, so the seal is 25: 9 bytes of ciphertext plus the 16-byte tag.
    EXPECT_EQ(sealed.len(), message.len() + 16);
    EXPECT_EQ(toString(chachapolyDecrypt(key, nonce, sealed)), "a message");

    // The same key and nonce are used again; an empty message still seals to a bare 16-byte tag
    // and opens to an empty buffer.
    Buffer emptySealed = chachapolyEncrypt(key, nonce, newBuffer(0));
    EXPECT_EQ(emptySealed.len(), 16);
    EXPECT_EQ(chachapolyDecrypt(key, nonce, emptySealed).len(), 0);
}

TEST(QuillChaChaPoly, EveryFlippedBitIsRefused) {
    Rfc8439 v;
    // Sealed here without associated data, so each refusal below comes from the single change made
    // to an input.
    Buffer sealed = chachapolyEncrypt(v.key, v.nonce, v.plaintext);
    // Each of the 8 bits of each of the 130 bytes, 114 of ciphertext and 16 of tag, is flipped
    // alone in `copy`, 1040 decryptions in all.
    for (std::int64_t i = 0; i < sealed.len(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Buffer copy = newBuffer(0) & sealed;
            copy[i] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_THROW(chachapolyDecrypt(v.key, v.nonce, copy), VerificationFailedException) << i << ":" << bit;
        }
    }
    // Changing any one nonce byte while the seal is left as it was must also fail verification.
    for (std::int64_t i = 0; i < v.nonce.len(); ++i) {
        Buffer nonce = newBuffer(0) & v.nonce;
        nonce[i] ^= 0x01;
        EXPECT_THROW(chachapolyDecrypt(v.key, nonce, sealed), VerificationFailedException) << i;
    }
    // Inputs of 0 to 15 bytes are shorter than a tag; they must fail with the same "verification
    // failed" text as a forged tag, not with some other error.
    for (std::int64_t n = 0; n < 16; ++n) {
        EXPECT_EQ(messageOf<VerificationFailedException>([&] { chachapolyDecrypt(v.key, v.nonce, slice(sealed, 0, n)); }),
                  "verification failed")
            << n;
    }
    // A fresh random key in place of the right one is refused with the same text, here caught as a
    // ChaChaPolyException.
    EXPECT_EQ(messageOf<ChaChaPolyException>([&] { chachapolyDecrypt(genChachapolyKey(), v.nonce, sealed); }),
              "verification failed");
}

TEST(QuillChaChaPoly, SizeErrors) {
    Buffer key = genChachapolyKey();
    Buffer nonce = genChachapolyNonce();
    Buffer m = newBuffer("m");
    struct Case {
        Buffer key;
        Buffer nonce;
        std::string message;
    };
    // The last case has both key and nonce of wrong length and expects the key's message, so the
    // key length is checked before the nonce length.
    std::vector<Case> cases = {
        {newBufferZeroized(31), nonce, "Key size must be 32 bytes"},
        {newBufferZeroized(33), nonce, "Key size must be 32 bytes"},
        {key, newBufferZeroized(11), "Nonce size must be 12 bytes"},
        {key, newBufferZeroized(24), "Nonce size must be 12 bytes"},
        {newBufferZeroized(0), newBufferZeroized(11), "Key size must be 32 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf<ChaChaPolyException>([&] { chachapolyEncrypt(c.key, c.nonce, m); }), c.message);
        // A 20-byte input, longer than a tag, leaves the key or nonce length as the only fault;
        // decryption must report it with the same text as encryption.
        EXPECT_EQ(messageOf<ChaChaPolyException>([&] { chachapolyDecrypt(c.key, c.nonce, newBufferZeroized(20)); }),
                  c.message);
    }
    // The two size failures are also thrown as distinct types, so a caller can tell them apart by
    // type as well as by text.
    EXPECT_THROW(chachapolyEncrypt(newBufferZeroized(31), nonce, m), InvalidKeySizeError);
    EXPECT_THROW(chachapolyEncrypt(key, newBufferZeroized(11), m), InvalidNonceSizeError);
}
