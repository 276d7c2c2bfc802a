// The WebSocket wire format of the feed: handshake key, server frames, and the reader of client
// frames with its limits, fed whole and byte by byte.
#include "web/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin::web;

namespace {

using wsframe::Event;

// A client frame: masked with a fixed key, FIN and opcode as given.
std::string clientFrame(std::uint8_t first, const std::string& payload, bool masked = true) {
    // Picks the length field as RFC 6455 does: the 7-bit field below 126, the marker 126 plus a
    // 16-bit big-endian length below 65536, otherwise 127 plus 64 bits. For example, 60000 bytes
    // give 0x7e, 0xea, 0x60 after the mask bit.
    std::string out;
    out.push_back(static_cast<char>(first));
    const std::size_t n = payload.size();
    // An unmasked frame lets the reader's rule that every client frame is masked be tested.
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    if (n < 126) {
        out.push_back(static_cast<char>(maskBit | n));
    } else if (n < 65536) {
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((std::uint64_t(n) >> shift) & 0xFF));
    }
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) out.append(key, 4);
    // Masking XORs payload byte i with key byte i mod 4 (i & 3), so an unmasked copy of the
    // payload never appears on the wire.
    for (std::size_t i = 0; i < n; ++i) out.push_back(masked ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i]);
    return out;
}
// 0x81 is FIN plus opcode 1, a whole text message in one frame.
std::string text(const std::string& p) { return clientFrame(0x81, p); }

// Holds the part of an Event the tests compare. The expectations give code 0 to every event that
// is not a Close or a Fail.
struct Seen {
    Event::Kind kind;
    std::string payload;
    std::uint16_t code;
    bool operator==(const Seen&) const = default;
};

// Every event of the bytes, handed over `chunk` bytes at a time as a socket would.
std::vector<Seen> readAll(const std::string& bytes, std::size_t chunk, std::size_t maxMessage = 64 * 1024) {
    wsframe::FrameReader reader(maxMessage);
    std::vector<Seen> out;
    std::string buffer;
    std::size_t fed = 0;
    while (true) {
        std::size_t used = 0;
        // The first call sees an empty buffer. The reader reports through `used` how many bytes it
        // took, and what it took is then erased so the next call starts at unread bytes.
        Event e = reader.next(buffer.data(), buffer.size(), used);
        buffer.erase(0, used);
        // The loop goes round again without feeding after an event, because the buffer may already
        // hold the next frame.
        if (e.kind != Event::NeedMore) {
            out.push_back({e.kind, e.payload, e.code});
            continue;
        }
        // NeedMore with bytes taken means the reader made progress, so it is asked again before
        // any more input is fed.
        if (used > 0) continue;
        // Once the reader is finished, for example after a Close or a Fail, the rest of the input
        // is never fed.
        if (fed == bytes.size() || reader.finished()) break;
        std::size_t n = std::min(chunk, bytes.size() - fed);
        buffer.append(bytes, fed, n);
        fed += n;
    }
    return out;
}

TEST(WsFrame, AcceptKeyAndClientKeys) {
    // The example of RFC 6455, section 1.3.
    EXPECT_EQ(wsframe::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(wsframe::validClientKey("dGhlIHNhbXBsZSBub25jZQ=="));
    // Each bad key differs from the good one in its length, its padding, a trailing character or a
    // character outside base64.
    for (const char* bad : {"", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ", "dGhlIHNhbXBsZSBub25jZQ==x",
                            "dGhlIHNhbXBsZSBub25j*Q==", "dGhlIHNhbXBsZSBub25jZSE="}) {
        EXPECT_FALSE(wsframe::validClientKey(bad)) << bad;
    }
}

TEST(WsFrame, ServerFramesUseTheShortestLength) {
    // Server frames carry no mask, so the header is just 0x81 and the length 2.
    EXPECT_EQ(wsframe::frame(wsframe::Text, "hi"), std::string("\x81\x02hi", 4));
    // A payload of 126 bytes no longer fits the 7-bit field, whose largest value is 125. It takes
    // the 126 marker and a 16-bit length of 0x007e.
    std::string mid = wsframe::frame(wsframe::Text, std::string(126, 'a'));
    EXPECT_EQ(mid.substr(0, 4), std::string("\x81\x7e\x00\x7e", 4));
    EXPECT_EQ(mid.size(), 4u + 126u);
    // 65536 needs more than 16 bits, so the marker is 127 and a 64-bit length of 0x10000 follows.
    // 0x82 is FIN plus binary.
    std::string big = wsframe::frame(wsframe::Binary, std::string(65536, 'b'));
    EXPECT_EQ(big.substr(0, 10), std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
    EXPECT_EQ(wsframe::closeFrame(0), std::string("\x88\x00", 2));
    // 1008 is 0x03f0, sent big-endian before the reason, so the payload length is 2 + 4 = 6.
    EXPECT_EQ(wsframe::closeFrame(1008, "slow"), std::string("\x88\x06\x03\xf0slow", 8));
    // A reason never makes a control frame too large.
    EXPECT_EQ(wsframe::closeFrame(1000, std::string(300, 'r')).size(), 2u + 125u);
}

TEST(WsFrame, ReadsMessagesAndControlFramesInAnyChunking) {
    // The continuation frames split "fragmented" three ways: 0x01 opens it without FIN, 0x00
    // continues it and 0x80 ends it. The 60000-byte text needs the 16-bit length, and 0x03e8 is
    // close code 1000.
    const std::string bytes = text("hello") + clientFrame(0x89, "ping!") + clientFrame(0x01, "frag") +
                              clientFrame(0x8A, "") /* pong between fragments */ + clientFrame(0x00, "ment") +
                              clientFrame(0x80, "ed") + clientFrame(0x82, std::string("\x00\xff", 2)) +
                              text(std::string(60000, 'x')) +
                              clientFrame(0x88, std::string("\x03\xe8" "bye", 5));
    // The pong that arrives between fragments is reported as soon as it comes. The three fragments
    // come out as one Text event.
    const std::vector<Seen> expected = {
        {Event::Text, "hello", 0},           {Event::Ping, "ping!", 0},
        {Event::Pong, "", 0},                {Event::Text, "fragmented", 0},
        {Event::Binary, std::string("\x00\xff", 2), 0}, {Event::Text, std::string(60000, 'x'), 0},
        {Event::Close, "bye", 1000},
    };
    // Chunks of 1 split every header and mask byte, while bytes.size() hands over everything at
    // once. Every chunking must yield the same events.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, bytes.size()}) {
        EXPECT_EQ(readAll(bytes, chunk), expected) << "chunks of " << chunk;
    }
    // Nothing is read after the close frame.
    EXPECT_EQ(readAll(clientFrame(0x88, "") + text("late"), 1000), (std::vector<Seen>{{Event::Close, "", 0}}));
}

TEST(WsFrame, BrokenProtocolAndLimitsFailWithTheirCloseCode) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint16_t code;
    };
    // 0xfe is the mask bit plus the 126 marker, announcing in 16 bits a length of 5 that the 7-bit
    // field could hold. "abcd" is the mask key and five payload bytes follow.
    std::string nonMinimal = std::string("\x81\xfe\x00\x05", 4) + "abcd" + "hello";
    // 1002 is a protocol error, 1007 a payload that is not UTF-8, and 1009 a message that is too
    // big. Close codes 0x03ed and 0x03e7 are 1005 and 999. In the last case neither fragment
    // passes the limit alone, but 40000 + 30000 = 70000 > 65536.
    const Case cases[] = {
        {"unmasked", clientFrame(0x81, "hi", false), 1002},
        {"reserved bit", clientFrame(0xC1, "hi"), 1002},
        {"unknown opcode", clientFrame(0x83, "hi"), 1002},
        {"unknown control opcode", clientFrame(0x8B, "hi"), 1002},
        {"fragmented ping", clientFrame(0x09, "hi"), 1002},
        {"ping of 126 bytes", clientFrame(0x89, std::string(126, 'p')), 1002},
        {"continuation first", clientFrame(0x80, "hi"), 1002},
        {"message inside a message", clientFrame(0x01, "a") + text("b"), 1002},
        {"length not shortest", nonMinimal, 1002},
        {"close of one byte", clientFrame(0x88, "\x03"), 1002},
        {"close code 1005", clientFrame(0x88, "\x03\xed"), 1002},
        {"close code 999", clientFrame(0x88, "\x03\xe7"), 1002},
        {"text not UTF-8", text("\xc3\x28"), 1007},
        {"surrogate in text", text("\xed\xa0\x80"), 1007},
        {"overlong in text", text("\xc0\xaf"), 1007},
        {"fragments not UTF-8 together", clientFrame(0x01, "\xe2\x82") + clientFrame(0x80, "x"), 1007},
        {"close reason not UTF-8", clientFrame(0x88, "\x03\xe8\xff"), 1007},
        {"message too big", text(std::string(64 * 1024 + 1, 'x')), 1009},
        {"fragments too big together", clientFrame(0x01, std::string(40000, 'x')) + clientFrame(0x80, std::string(30000, 'y')), 1009},
    };
    for (const Case& c : cases) {
        // Chunks of 7 make each failure show up across partial reads.
        auto seen = readAll(c.bytes, 7);
        ASSERT_FALSE(seen.empty()) << c.name;
        EXPECT_EQ(seen.back().kind, Event::Fail) << c.name;
        EXPECT_EQ(seen.back().code, c.code) << c.name << ": " << seen.back().payload;
    }
    // A frame announcing too much fails on its header, before the payload is there.
    wsframe::FrameReader reader(64 * 1024);
    // The first 14 bytes are 2 header bytes, 8 length bytes and 4 mask bytes, so the reader has
    // the whole header and none of the payload.
    std::string header = text(std::string(100000, 'x')).substr(0, 14);
    std::size_t used = 0;
    Event e = reader.next(header.data(), header.size(), used);
    EXPECT_EQ(e.kind, Event::Fail);
    EXPECT_EQ(e.payload, "message larger than 65536 bytes");
    EXPECT_TRUE(reader.finished());
}

TEST(WsFrame, Utf8) {
    // Besides the empty and ASCII strings, the good strings are 2-, 3- and 4-byte sequences,
    // including the top of the 3-byte and 4-byte ranges.
    for (const char* good : {"", "plain", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"}) {
        EXPECT_TRUE(wsframe::validUtf8(good)) << good;
    }
    // The bad strings are a lone continuation byte, truncated sequences, a lead byte above 0xf4, a
    // value above the top of the 4-byte range, an overlong 3-byte form and 0xff.
    for (const char* bad : {"\x80", "\xc3", "\xe2\x82", "\xf5\x80\x80\x80", "\xf4\x90\x80\x80", "\xe0\x80\xaf", "\xff"}) {
        EXPECT_FALSE(wsframe::validUtf8(bad)) << bad;
    }
}

}  // namespace
