// The web application's byte buffer: views, bounds, hexadecimal and base64.
#include "support/error_text.h"
#include "quillutils/buffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace quillutils;

namespace {

// Fills a freshly allocated buffer byte by byte through the checked index operator.
Buffer bytesOf(std::vector<std::uint8_t> v) {
    Buffer b = newBuffer(static_cast<std::int64_t>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) b[static_cast<std::int64_t>(i)] = v[i];
    return b;
}

// Copies the bytes out so gtest can compare and print them.
std::vector<std::uint8_t> bytes(const Buffer& b) { return {b.data(), b.data() + b.len()}; }

// Counting buffer 0, 1, ..., n-1.
Buffer counting(std::int64_t n) {
    // Byte i holds i cast to uint8_t, so for lengths up to 256 each byte's value equals its
    // offset. This lets the slice tests check positions by value.
    Buffer b = newBuffer(n);
    for (std::int64_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

using testsupport::messageOf;

}  // namespace

TEST(QuillBuffer, HexEncodes) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::string out;
    };
    // The output is uppercase, with two digits per byte.
    for (const Case& c : std::vector<Case>{{{}, ""}, {{0x0A, 0xFF}, "0AFF"}, {{0x00, 0x10, 0xab, 0x7f}, "0010AB7F"}}) {
        EXPECT_EQ(hex(bytesOf(c.in)), c.out);
    }
}

TEST(QuillBuffer, HexDecodesDigitsAndIgnoresEverythingElse) {
    struct Case {
        std::string in;
        std::vector<std::uint8_t> out;
    };
    // Non-digits are skipped and the remaining digits pair up in order, so "0 a1 B" reads as 0A
    // 1B. Input with no digits gives an empty buffer.
    for (const Case& c : std::vector<Case>{{"", {}},
                                           {"zz", {}},
                                           {":", {}},
                                           {"a-b", {0xAB}},
                                           {"0a:1B", {0x0A, 0x1B}},
                                           {"0A 1b", {0x0A, 0x1B}},
                                           {"0 a1 B", {0x0A, 0x1B}},
                                           {"00FFfe", {0x00, 0xFF, 0xFE}}}) {
        EXPECT_EQ(bytes(decodeHex(c.in)), c.out) << c.in;
        EXPECT_EQ(bytes(newBufferHex(c.in)), c.out) << c.in;
    }
}

TEST(QuillBuffer, HexErrors) {
    // An odd digit count is rejected, and the message states the count.
    EXPECT_EQ(messageOf<BufferValueError>([] { decodeHex("abc"); }), "Invalid hex sequence: cnt=3");
    // The count is of digits, not of characters.
    EXPECT_EQ(messageOf<BufferValueError>([] { decodeHex("a:bc-"); }), "Invalid hex sequence: cnt=3");
    EXPECT_EQ(messageOf<BufferValueError>([] { decodeHexChar('g'); }), "Invalid hex character: g");
    EXPECT_EQ(decodeHexChar('f'), 15);
    EXPECT_EQ(decodeHexChar('A'), 10);
    EXPECT_EQ(decodeHexChar('7'), 7);
}

TEST(QuillBuffer, Base64RoundTrips) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::string out;
    };
    // The standard alphabet with "+" and "/" is used, and the output is padded to a multiple of
    // four characters. b64 gives the same text as base64.
    for (const Case& c : std::vector<Case>{{{}, ""},
                                           {{0x41}, "QQ=="},
                                           {{0x41, 0x42}, "QUI="},
                                           {{0x41, 0x42, 0x43}, "QUJD"},
                                           {{0xFB, 0xFF, 0xBF}, "+/+/"},
                                           {{0x00, 0x00, 0x00, 0xFF}, "AAAA/w=="}}) {
        EXPECT_EQ(base64(bytesOf(c.in)), c.out);
        EXPECT_EQ(b64(bytesOf(c.in)), c.out);
        EXPECT_EQ(bytes(decodeBase64(c.out)), c.in) << c.out;
        EXPECT_EQ(bytes(newBufferB64(c.out)), c.in) << c.out;
    }
    // Every byte value survives the round trip.
    Buffer all = counting(256);
    EXPECT_EQ(bytes(decodeBase64(base64(all))), bytes(all));
    // "=" counts as 0 wherever it stands; only the last two characters decide the length.
    EXPECT_EQ(bytes(decodeBase64("=AAA")), (std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(QuillBuffer, Base64Errors) {
    struct Case {
        std::string in;
        std::string message;
    };
    // A length that is not a multiple of four is refused with the padding message. Otherwise any
    // character outside the standard alphabet is reported, including a space and the URL-safe "-"
    // and "_". The messages are compared verbatim.
    for (const Case& c : std::vector<Case>{{"QQ=", "Only base64 with padding is supported"},
                                           {"QUJDQ", "Only base64 with padding is supported"},
                                           {"QQ!=", "Invalid base64 charactor: !"},
                                           {"QUJD QQ=", "Invalid base64 charactor:  "},
                                           {"QU-D_Q==", "Invalid base64 charactor: -"}}) {
        EXPECT_EQ(messageOf<BufferValueError>([&] { newBufferB64(c.in); }), c.message) << c.in;
    }
}

TEST(QuillBuffer, IndexChecks) {
    Buffer b = counting(28);
    EXPECT_EQ(b[27], 27);
    EXPECT_EQ(*pos(b, 3), 3);
    // Both ends are checked, and the message names the index and the length.
    EXPECT_EQ(messageOf<BufferOutOfBoundError>([&] { (void)b[28]; }), "Reading buffer at position 28/28");
    EXPECT_EQ(messageOf<BufferOutOfBoundError>([&] { (void)b[-1]; }), "Reading buffer at position -1/28");
    // A write through the index reports the same "Reading" text as a read.
    EXPECT_EQ(messageOf<BufferOutOfBoundError>([&] { b[28] = 1; }), "Reading buffer at position 28/28");
    Buffer empty = newBuffer(0);
    // On an empty buffer even position 0 is out of bounds.
    EXPECT_EQ(messageOf<BufferOutOfBoundError>([&] { pos(empty, 0); }), "Reading buffer at position 0/0");
    // Both error kinds share the base.
    EXPECT_THROW((void)b[99], BufferError);
    EXPECT_THROW(decodeHex("1"), BufferError);
}

TEST(QuillBuffer, RangesAndSlices) {
    Buffer b = counting(28);
    struct Case {
        std::function<Buffer()> make;
        std::int64_t first;  // value of the first byte (= its offset)
        std::int64_t len;
    };
    // range(a, b) includes both ends, so range(0, 11) has 12 bytes. rangeToEnd(s, k) is range(s,
    // len - k), so rangeToEnd(12, 1) spans 12 to 27, which is 16 bytes.
    std::vector<Case> good = {
        {[&] { return b.range(0, 11); }, 0, 12},
        {[&] { return b.rangeToEnd(12, 1); }, 12, 16},
        {[&] { return b.range(27, 27); }, 27, 1},
        {[&] { return b.rangeToEnd(3, 25); }, 3, 1},
    };
    // slice(b, s, e) is half-open, so slice(4, 9) has 5 bytes. An empty slice at 28, the length,
    // is allowed.
    good.push_back({[&] { return slice(b, 0, 28); }, 0, 28});
    good.push_back({[&] { return slice(b, 4, 9); }, 4, 5});
    good.push_back({[&] { return slice(b, 0, 0); }, 0, 0});
    good.push_back({[&] { return slice(b, 28, 28); }, 28, 0});
    for (std::size_t i = 0; i < good.size(); ++i) {
        Buffer v = good[i].make();
        EXPECT_TRUE(v.isView()) << i;
        ASSERT_EQ(v.len(), good[i].len) << i;
        // Each result is a view into b's storage at its first offset. For the empty slice at 28
        // that offset is one past the end.
        EXPECT_EQ(v.data(), b.data() + good[i].first) << i;
    }

    struct Bad {
        std::function<void()> make;
        std::string message;
    };
    // A range message shows the inclusive bounds, with rangeToEnd's end already computed:
    // rangeToEnd(20, 10) reports 20 .. 18. A slice message shows the pair as given. A negative
    // start fails the index check first.
    std::vector<Bad> bad = {
        {[&] { b.range(0, -1); }, "0 .. -1"},
        {[&] { b.range(5, 40); }, "5 .. 40"},
        {[&] { b.range(28, 28); }, "28 .. 28"},
        {[&] { b.range(-1, 3); }, "Reading buffer at position -1/28"},
        {[&] { b.rangeToEnd(0, 29); }, "0 .. -1"},
        {[&] { b.rangeToEnd(20, 10); }, "20 .. 18"},
        {[&] { b.rangeToEnd(0, 0); }, "0 .. 28"},
        {[&] { slice(b, 4, 2); }, "(4, 2)"},
        {[&] { slice(b, 0, 29); }, "(0, 29)"},
        {[&] { slice(b, -2, 3); }, "Reading buffer at position -2/28"},
    };
    for (const Bad& c : bad) EXPECT_EQ(messageOf<BufferOutOfBoundError>(c.make), c.message);

    Buffer sixteen = counting(16);
    EXPECT_EQ(slice(sixteen, 0, 16).len(), 16);
    EXPECT_EQ(slice(sixteen, 16, 16).len(), 0);
    // The same half-open bounds hold on a 16-byte buffer: 16 is a valid end, and 17 is not.
    EXPECT_EQ(messageOf<BufferOutOfBoundError>([&] { slice(sixteen, 0, 17); }), "(0, 17)");
}

TEST(QuillBuffer, ViewKeepsParentAliveAndWritesThrough) {
    Buffer view;
    {
        Buffer parent = counting(10);
        // range(2, 5) covers parent bytes 2 to 5, so parent[5] is view[3].
        view = parent.range(2, 5);
        view[0] = 0xEE;
        EXPECT_EQ(parent[2], 0xEE);
        parent[5] = 0x55;
    }
    // The parent has no other holder now; the view still reads its bytes (ASan would catch a
    // freed parent).
    EXPECT_EQ(bytes(view), (std::vector<std::uint8_t>{0xEE, 3, 4, 0x55}));
    // A view of a view still reaches the original bytes.
    Buffer inner = slice(view, 1, 3);
    inner[0] = 0x99;
    EXPECT_EQ(view[1], 0x99);
}

TEST(QuillBuffer, ConcatenationIsIndependent) {
    Buffer empty = newBuffer(0);
    Buffer three = bytesOf({1, 2, 3});
    // & copies both operands into a new owning buffer, and an empty operand adds nothing.
    Buffer joined = empty & three;
    EXPECT_EQ(bytes(joined), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(joined.isView());
    joined[0] = 9;
    EXPECT_EQ(three[0], 1);
    // A view of the right operand's own bytes can be joined with it.
    EXPECT_EQ(bytes(three & slice(three, 1, 3)), (std::vector<std::uint8_t>{1, 2, 3, 2, 3}));
}

TEST(QuillBuffer, WriteChecksTheWholeRange) {
    Buffer b = newBufferZeroized(4);
    const std::uint8_t src[] = {7, 8, 9};
    // write(b, p, src, n) copies n bytes from src to offset p.
    write(b, 1, src, 3);
    EXPECT_EQ(bytes(b), (std::vector<std::uint8_t>{0, 7, 8, 9}));
    struct Bad {
        std::int64_t p;
        std::int64_t n;
    };
    // Each case fails before any byte is copied. {2, 3} ends one past the end, {4, 1} starts at
    // the length, and {1, INT64_MAX} is rejected even though p + n would overflow.
    for (const Bad& c : std::vector<Bad>{{2, 3}, {-1, 2}, {4, 1}, {0, 5}, {1, INT64_MAX}}) {
        EXPECT_EQ(messageOf<BufferOutOfBoundError>([&] { write(b, c.p, src, c.n); }), "Out of bound write is forbidden")
            << c.p << "," << c.n;
        EXPECT_EQ(bytes(b), (std::vector<std::uint8_t>{0, 7, 8, 9})) << "nothing written";
    }
}

TEST(QuillBuffer, TextCopyFillsAndByteString) {
    // The embedded NUL and 0xFF bytes show that the text is copied by its length, not stopped at a
    // terminator.
    std::string text("a\0b\xff", 4);
    Buffer b = newBuffer(text);
    EXPECT_EQ(b.len(), 4);
    EXPECT_EQ(toString(b), text);
    EXPECT_EQ(std::string(toPtrCchar(b), 4), text);
    // toPointer returns the buffer's own data pointer, not a copy.
    EXPECT_EQ(toPointer(b), static_cast<void*>(b.data()));
    zeroize(b);
    EXPECT_EQ(bytes(b), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(bytes(newBufferZeroized(5)), std::vector<std::uint8_t>(5, 0));
    // A negative length raises a value error, not an out-of-bound error.
    EXPECT_THROW(newBuffer(std::int64_t{-1}), BufferValueError);

    // Random fills: two 32-byte draws are different (a collision has probability 2^-256).
    Buffer r1 = newBufferRandomized(32);
    Buffer r2 = newBufferRandomized(32);
    EXPECT_NE(bytes(r1), bytes(r2));
    Buffer r3 = newBufferZeroized(32);
    randomize(r3);
    // After randomize, 32 zero bytes would also occur only with probability 2^-256.
    EXPECT_NE(bytes(r3), std::vector<std::uint8_t>(32, 0));
}
