// Login tokens: round trips, refused alterations, sizes and base64 errors.
#include "support/error_text.h"
#include "web/auth.h"

#include "quillutils/chachapoly.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace quillutils;
using namespace tavrin::utils;
using namespace tavrin::web;

namespace {

using testsupport::messageOf;

}  // namespace

// Each payload comes back equal and with the same compact text. Size example:
// {"username":"operator"} dumps to 23 characters, so the token holds 28 + 23 = 51 bytes. That
// encodes to 4 * ((51 + 2) / 3) = 68 base64 characters, padding included.
TEST(AuthToken, RoundTripsEveryKindOfPayload) {
    Buffer key = genChachapolyKey();
    std::vector<Json> payloads = {
        Json{{"username", "operator"}},
        Json::array({1, "two", nullptr, true}),
        Json(42),
        Json(-1.5),
        Json("text with \"quotes\" and \xc3\xa9"),
        Json(nullptr),
        Json::object(),
        Json{{"b", 1}, {"a", {{"nested", Json::array()}}}},
    };
    for (const Json& p : payloads) {
        std::string token = encodeAuthToken(key, p);
        Json back = decodeAuthToken(key, token);
        EXPECT_EQ(back, p) << token;
        // Member order is kept.
        EXPECT_EQ(back.dump(), p.dump());
        // 12 bytes of nonce, the compact text, 16 bytes of tag.
        std::size_t bytes = 28 + p.dump().size();
        EXPECT_EQ(token.size(), 4 * ((bytes + 2) / 3)) << token;
    }
}

TEST(AuthToken, FreshNonceEveryTime) {
    Buffer key = genChachapolyKey();
    Json p{{"username", "operator"}};
    std::string a = encodeAuthToken(key, p);
    std::string b = encodeAuthToken(key, p);
    EXPECT_NE(a, b);
    // Sixteen base64 characters encode exactly the first 12 bytes, the nonce, so the two tokens
    // already differ there.
    EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
    EXPECT_EQ(decodeAuthToken(key, a), p);
    EXPECT_EQ(decodeAuthToken(key, b), p);
}

TEST(AuthToken, LoginTokenShape) {
    Buffer key = genChachapolyKey();
    std::string token = encodeAuthToken(key, Json{{"username", "operator"}});
    // 51 bytes is a multiple of 3, so the token ends without padding.
    EXPECT_EQ(token.size(), 68u);
    EXPECT_NE(token.back(), '=');
    Buffer bytes = newBufferB64(token);
    ASSERT_EQ(bytes.len(), 51);
    // The payload is sealed with the leading 12 bytes as nonce and no associated data.
    Buffer plain = chachapolyDecrypt(key, bytes.range(0, 11), bytes.rangeToEnd(12, 1));
    EXPECT_EQ(toString(plain), R"({"username":"operator"})");
}

TEST(AuthToken, AnyChangedByteIsRefused) {
    Buffer key = genChachapolyKey();
    std::string token = encodeAuthToken(key, Json{{"username", "operator"}});
    Buffer original = newBufferB64(token);
    // Every byte of nonce (0..11), ciphertext (12..34) and tag (35..50), two kinds of change each.
    for (std::int64_t i = 0; i < original.len(); ++i) {
        for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            Buffer changed = newBuffer(0) & original;
            changed[i] ^= mask;
            std::string altered = base64(changed);
            EXPECT_EQ(messageOf<InvalidTokenError>([&] { decodeAuthToken(key, altered); }), "Invalid MAC: " + altered)
                << "byte " << i;
        }
    }
}

TEST(AuthToken, OtherKeyIsRefused) {
    std::string token = encodeAuthToken(genChachapolyKey(), Json{{"username", "operator"}});
    EXPECT_EQ(messageOf<InvalidTokenError>([&] { decodeAuthToken(genChachapolyKey(), token); }),
              "Invalid MAC: " + token);
}

TEST(AuthToken, SizesAndBase64) {
    Buffer key = genChachapolyKey();
    struct Case {
        std::string token;
        std::string message;  // of InvalidTokenError
    };
    // Decoded sizes up to 12 bytes fail the size check. From 13 bytes on, the token reaches the
    // MAC check, even below the 28 bytes that nonce and tag take together.
    std::vector<Case> cases = {
        {"", "Invalid size: "},                                  // 0 bytes
        {"AAAA", "Invalid size: AAAA"},                          // 3 bytes
        {std::string(16, 'A'), "Invalid size: " + std::string(16, 'A')},  // 12 bytes
        {std::string(20, 'A'), "Invalid MAC: " + std::string(20, 'A')},    // 15 bytes
        {std::string(36, 'A'), "Invalid MAC: " + std::string(36, 'A')},    // 27 bytes
        {std::string(40, 'A'), "Invalid MAC: " + std::string(40, 'A')},    // 30 bytes
        {"AAAAAAAAAAAAAAAAAA==", "Invalid MAC: AAAAAAAAAAAAAAAAAA=="},     // 13 bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(messageOf<InvalidTokenError>([&] { decodeAuthToken(key, c.token); }), c.message) << c.token;
    }
    // Text that is not padded base64 keeps the decoder's own error.
    EXPECT_EQ(messageOf<BufferValueError>([&] { decodeAuthToken(key, "AAAAA"); }),
              "Only base64 with padding is supported");
    EXPECT_EQ(messageOf<BufferValueError>([&] { decodeAuthToken(key, "AAAA!AAA"); }), "Invalid base64 charactor: !");
}

TEST(AuthToken, SealedTextThatIsNotJsonIsRefused) {
    Buffer key = genChachapolyKey();
    Buffer nonce = genChachapolyNonce();
    for (std::string text : {"not json", "", "{\"username\":", "\xff\xfe"}) {
        // The token is sealed correctly with the key, so the tag verifies. The decoder still
        // reports "Invalid MAC" when the text inside is not JSON, so a caller sees both failures
        // alike.
        std::string token = base64(nonce & chachapolyEncrypt(key, nonce, newBuffer(text)));
        EXPECT_EQ(messageOf<InvalidTokenError>([&] { decodeAuthToken(key, token); }), "Invalid MAC: " + token) << text;
    }
}
