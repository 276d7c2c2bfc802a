#include "lorawan/lorawan_session.h"

#include "lorawan_test_util.h"
#include "support/lorawan_vectors.h"

#include <gtest/gtest.h>

using namespace tavrin::lorawan;

namespace {
LoraWanSessionRef referenceSession() {
    return newLoraWanSession(Region::AS_923_925, parseHexByteArray<4>(vectors::kDevAddr),
                             parseHexByteArray<3>(vectors::kNetId), parseHexByteArray<16>(vectors::kNwkSKey),
                             parseHexByteArray<16>(vectors::kAppSKey));
}
}  // namespace

TEST(LorawanSession, NewSessionDefaults) {
    auto s = referenceSession();
    EXPECT_EQ(s->fCntUp, 0u);
    EXPECT_EQ(s->fCntDn, 0u);
    EXPECT_EQ(s->fCntUpKind, FCntKind::FCNT_32);
    EXPECT_EQ(s->fCntDnKind, FCntKind::FCNT_32);
    EXPECT_FALSE(s->fCntUpKnown);
    EXPECT_EQ(s->dlSettings, 0);
    EXPECT_EQ(s->rxDelay, 1);
}

TEST(LorawanSession, JoinDerivedSessionMatchesReference) {
    auto s = newLoraWanSession(Region::EU_863_870, parseHexByteArray<4>(vectors::kDevAddr),
                               parseHexByteArray<3>(vectors::kNetId), parseHexByteArray<16>(vectors::kAppKey),
                               parseHexByteArray<3>(vectors::kAppNonce), parseHexByteArray<2>(vectors::kDevNonce));
    EXPECT_EQ(toHex(s->nwkSKey()), vectors::kNwkSKey);
    EXPECT_EQ(toHex(s->appSKey()), vectors::kAppSKey);
    AesKey appKey = parseHexByteArray<16>(vectors::kAppKey);
    JoinAccept ja = initJoinAccept(*s, appKey, parseHexByteArray<3>(vectors::kAppNonce), std::nullopt);
    EXPECT_EQ(toHex(serialize(ja, appKey)), vectors::kJoinAcceptWire);
}

namespace vectors {
void PrintTo(const DataFrame& frame, std::ostream* os) { *os << frame.name; }
}  // namespace vectors

class LorawanSessionVectors : public ::testing::TestWithParam<vectors::DataFrame> {};

TEST_P(LorawanSessionVectors, ParseVerifiesAndDecrypts) {
    const auto& v = GetParam();
    auto s = referenceSession();
    if (v.downlink)
        s->fCntDn = v.fCnt;
    else
        s->fCntUp = v.fCnt;
    Bytes wire = hexBytes(v.wire);
    MacPayload m = parseMacPayload(wire, *s);
    EXPECT_EQ(toHex(m.frmPayload), vectors::kClearPayload);
    ASSERT_TRUE(m.fPort.has_value());
    EXPECT_EQ(*m.fPort, v.fPort);
    EXPECT_TRUE(verifyMic(m, *s));
    EXPECT_EQ(serialize(m, *s), wire);
    // Any byte but the MIC changed makes the MIC check fail.
    for (std::size_t i = 0; i + 4 < wire.size(); ++i) {
        Bytes bad = wire;
        bad[i] ^= 0x01;
        try {
            MacPayload mb = parseMacPayload(bad, *s);
            EXPECT_FALSE(verifyMic(mb, *s)) << "byte " << i;
        } catch (const LoraWanPacketParsingError&) {
            // A changed header byte may make the frame unparsable: equally rejected.
        }
    }
}

TEST_P(LorawanSessionVectors, BuildMatchesReference) {
    const auto& v = GetParam();
    auto s = referenceSession();
    if (v.downlink)
        s->fCntDn = v.fCnt;
    else
        s->fCntUp = v.fCnt;
    MType type = v.downlink ? MType::UNCONFIRMED_DATA_DOWN : MType::UNCONFIRMED_DATA_UP;
    MacPayload m = initMacPayload(*s, type, static_cast<uint8_t>(v.fPort), hexBytes(vectors::kClearPayload));
    EXPECT_EQ(toHex(serialize(m, *s)), v.wire);
}

INSTANTIATE_TEST_SUITE_P(Reference, LorawanSessionVectors, ::testing::ValuesIn(vectors::kDataFrames),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
// Frames past 65,535 of the vectors' device, keys and clear payload, made by lora-packet 0.9.3 with
// the counter's upper half given as its FCntMSBytes (run once by hand).
constexpr vectors::DataFrame kDataFrames32[] = {
    {"uplink_65536", false, 0x00010000, 1, "40DA1B01260000000195F3347E9904474B122B7CB81C60D8DA6FEFF4374F961F3F"},
    {"downlink_196607", true, 0x0002FFFF, 165, "60DA1B012600FFFFA535177544B34782195CA98654DAAC72153E2D65A6CC4F4E3C"},
};
}  // namespace

INSTANTIATE_TEST_SUITE_P(Counter32, LorawanSessionVectors, ::testing::ValuesIn(kDataFrames32),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LorawanSession, KeyChoiceByPort) {
    auto s = referenceSession();
    // Port 0 uses NwkSKey: a session with another AppSKey still decrypts it, one with another NwkSKey not.
    auto otherApp = newLoraWanSession(Region::AS_923_925, s->devAddr, s->netId, s->nwkSKey(), AesKey{});
    auto otherNwk = newLoraWanSession(Region::AS_923_925, s->devAddr, s->netId, AesKey{}, s->appSKey());
    const auto& port0 = vectors::kDataFrames[1];
    const auto& port1 = vectors::kDataFrames[0];
    otherApp->fCntUp = otherNwk->fCntUp = port0.fCnt;
    EXPECT_EQ(toHex(parseMacPayload(hexBytes(port0.wire), *otherApp).frmPayload), vectors::kClearPayload);
    EXPECT_NE(toHex(parseMacPayload(hexBytes(port0.wire), *otherNwk).frmPayload), vectors::kClearPayload);
    otherApp->fCntUp = otherNwk->fCntUp = port1.fCnt;
    EXPECT_NE(toHex(parseMacPayload(hexBytes(port1.wire), *otherApp).frmPayload), vectors::kClearPayload);
    EXPECT_EQ(toHex(parseMacPayload(hexBytes(port1.wire), *otherNwk).frmPayload), vectors::kClearPayload);
}

TEST(LorawanSession, ParsePayloadBoundaries) {
    auto s = referenceSession();
    struct Case {
        const char* hex;
        bool hasPort;
        std::size_t payloadLength;
    };
    for (const Case& c : {Case{"40DA1B012600050001020304", false, 0}, Case{"40DA1B01260005000701020304", true, 0},
                          Case{"40DA1B0126000500070A01020304", true, 1}}) {
        MacPayload m = parseMacPayload(hexBytes(c.hex), *s);
        EXPECT_EQ(m.fPort.has_value(), c.hasPort) << c.hex;
        EXPECT_EQ(m.frmPayload.size(), c.payloadLength) << c.hex;
        EXPECT_EQ(toHex(m.mic), "01020304") << c.hex;
    }
    EXPECT_EQ(messageOf<LoraWanPacketParsingError>([&] { parseMacPayload(hexBytes("40DA1B01260005000102"), *s); }),
              "Invalid FrmPayload");
    EXPECT_EQ(messageOf<LoraWanPacketParsingError>([&] { parseMacPayload(hexBytes(vectors::kJoinRequest), *s); }),
              "Not a MacPayload");
}

TEST(LorawanSession, FrameErrors) {
    auto s = referenceSession();
    EXPECT_EQ(messageOf<LoraWanPacketError>([&] { initMacPayload(*s, MType::JOIN_ACCEPT, 1, {}); }),
              "only MT_MAC_PAYLOAD is accepted");
    MacPayload noPort = initMacPayload(*s, MType::UNCONFIRMED_DATA_UP, 1, Bytes{1, 2});
    noPort.fPort.reset();
    EXPECT_EQ(messageOf<LoraWanPacketSerializationError>([&] { serialize(noPort, *s); }),
              "FPort is required for non-empty FrmPayload");
    EXPECT_EQ(messageOf<LoraWanPacketSerializationError>([&] { deriveMic(noPort, *s); }),
              "FPort is required for non-empty FrmPayload");
    EXPECT_FALSE(verifyMic(noPort, *s));
    MacPayload wrongType = noPort;
    wrongType.mhdr = MHdr{0x00};
    EXPECT_EQ(messageOf<LoraWanPacketSerializationError>([&] { xorFrmPayload(wrongType, *s); }),
              "No frame payload to encrypt");
    EXPECT_FALSE(verifyMic(wrongType, *s));
    // An empty payload with a port is carried as the port byte alone.
    MacPayload empty = initMacPayload(*s, MType::UNCONFIRMED_DATA_DOWN, 165, {});
    Bytes wire = serialize(empty, *s);
    EXPECT_EQ(wire.size(), 1u + 7 + 1 + 4);
    EXPECT_EQ(wire[8], 165);
    EXPECT_TRUE(verifyMic(parseMacPayload(wire, *s), *s));
}

TEST(LorawanSession, LongPayloadUsesSuccessiveKeyStreamBlocks) {
    auto s = referenceSession();
    s->fCntUp = 0x00030102;  // high half goes into the cipher block, low half travels in the frame
    Bytes clear(40, 0);
    MacPayload m = initMacPayload(*s, MType::UNCONFIRMED_DATA_UP, 1, clear);
    Bytes stream = xorFrmPayload(m, *s);  // clear text of zeros: the key stream itself
    ASSERT_EQ(stream.size(), 40u);
    for (uint8_t i = 1; i <= 3; ++i) {
        Block a{0x01, 0, 0, 0, 0, 0x00, 0xDA, 0x1B, 0x01, 0x26, 0x02, 0x01, 0x03, 0x00, 0x00, i};
        Block expected = aes128Encrypt(s->appSKey(), a);
        for (std::size_t j = 0; j < 16 && (i - 1) * 16 + j < stream.size(); ++j)
            EXPECT_EQ(stream[(i - 1) * 16 + j], expected[j]) << int(i) << " " << j;
    }
    MacPayload back = parseMacPayload(serialize(m, *s), *s);
    EXPECT_EQ(back.frmPayload, clear);
    EXPECT_TRUE(verifyMic(back, *s));
}

TEST(LorawanSession, DownlinkCounter) {
    auto s = referenceSession();
    struct Case {
        FCntKind kind;
        uint32_t before;
        const char* fCntHex;  // carried by the frame built at `before`
        uint32_t after;
    };
    for (const Case& c : {Case{FCntKind::FCNT_32, 0, "0000", 1}, Case{FCntKind::FCNT_32, 255, "FF00", 256},
                          Case{FCntKind::FCNT_32, 65535, "FFFF", 65536}, Case{FCntKind::FCNT_32, 65536, "0000", 65537},
                          Case{FCntKind::FCNT_32, 0xFFFFFFFF, "FFFF", 0}, Case{FCntKind::FCNT_16, 65535, "FFFF", 0}}) {
        s->fCntDnKind = c.kind;
        s->fCntDn = c.before;
        MacPayload m = initMacPayload(*s, MType::UNCONFIRMED_DATA_DOWN, 165, Bytes{1});
        EXPECT_EQ(toHex(m.fHdr.fCnt), c.fCntHex) << c.before;
        incFCntDn(*s);
        EXPECT_EQ(s->fCntDn, c.after) << c.before;
    }
}

TEST(LorawanSession, ReceivedFrameCounterIsPlacedByTheSessionsCounter) {
    struct Case {
        const char* name;
        uint32_t counter;
        bool known;
        uint16_t fCnt;
        bool accepted;
        uint32_t value;  // what the FCnt stands for, and the counter after a sync
    };
    const Case cases[] = {
        {"next frame", 41, true, 42, true, 42},
        {"the frame that set the counter, again: a replay", 100, true, 100, false, 0},
        {"largest gap taken", 100, true, 100 + kMaxFCntGap, true, 100 + kMaxFCntGap},
        {"one beyond the gap", 100, true, 100 + kMaxFCntGap + 1, false, 0},
        {"one behind", 100, true, 99, false, 0},
        {"far behind", 40000, true, 10, false, 0},
        {"16-bit FCnt wraps", 65535, true, 0, true, 65536},
        {"wraps within the gap", 60000, true, 10848, true, 65536 + 10848},
        {"upper half kept", 0x1FFF0, true, 0xFFFA, true, 0x1FFFA},
        {"upper half moves on", 0x1FFF0, true, 5, true, 0x20005},
        {"32-bit counter wraps", 0xFFFFFFF0, true, 1, true, 1},
        {"first uplink of a device whose counter is unknown", 0, false, 40000, true, 40000},
        {"first uplink at 0", 0, false, 0, true, 0},
    };
    for (const Case& c : cases) {
        auto s = referenceSession();
        s->fCntUp = c.counter;
        s->fCntUpKnown = c.known;
        MacPayload up;
        up.mhdr = MHdr{0x40};
        up.fHdr.fCnt = {static_cast<uint8_t>(c.fCnt), static_cast<uint8_t>(c.fCnt >> 8)};
        EXPECT_EQ(acceptsFCnt(*s, up), c.accepted) << c.name;
        if (!c.accepted) continue;
        EXPECT_EQ(frameCounter(*s, up), c.value) << c.name;
        syncFCnt(*s, up);
        EXPECT_EQ(s->fCntUp, c.value) << c.name;
        EXPECT_TRUE(s->fCntUpKnown) << c.name;
    }
    // Downlinks heard on air are placed by the downlink counter, which is always known: it is the
    // next one to send, so a frame at it is taken and one below it is not.
    auto s = referenceSession();
    s->fCntDn = 70000;
    MacPayload down;
    down.mhdr = MHdr{0x60};
    down.fHdr.fCnt = {0x00, 0x00};  // 65536, behind 70000
    EXPECT_FALSE(acceptsFCnt(*s, down));
    down.fHdr.fCnt = {0x6F, 0x11};  // 69999, the last one sent
    EXPECT_FALSE(acceptsFCnt(*s, down));
    down.fHdr.fCnt = {0x70, 0x11};  // 0x1170 + 65536 = 70000
    EXPECT_TRUE(acceptsFCnt(*s, down));
    down.fHdr.fCnt = {0x71, 0x11};  // 70001
    EXPECT_TRUE(acceptsFCnt(*s, down));
    EXPECT_EQ(frameCounter(*s, down), 70001u);
    MacPayload join;
    EXPECT_FALSE(acceptsFCnt(*s, join));
}

namespace {

// The frame the reference device sends (or, for a downlink, the gateway sends) at the full counter
// value `value`.
Bytes frameAt(MType type, uint32_t value) {
    auto sender = referenceSession();
    sender->fCntUp = value;
    sender->fCntDn = value;
    return serialize(initMacPayload(*sender, type, 1, hexBytes(vectors::kClearPayload)), *sender);
}

}  // namespace

// A frame the session refuses by its FCnt is placed by its MIC: sent before (at or below the last
// value taken: a replay, across the 16-bit wrap too), or farther ahead than the gap; the MIC tells
// the two apart where the low 16 bits alone cannot. A frame whose MIC fits neither is not the
// device's.
TEST(LorawanSession, RefusedFrameIsPlacedByItsMic) {
    constexpr auto kUp = MType::UNCONFIRMED_DATA_UP;
    constexpr auto kDown = MType::UNCONFIRMED_DATA_DOWN;
    struct Case {
        const char* name;
        MType type;
        uint32_t counter;  // the session's counter of the frame's direction
        uint32_t sentAt;   // the frame's full counter value
        bool badMic;
        std::optional<RefusedFCnt> placed;
    };
    const Case cases[] = {
        {"the last frame again", kUp, 100, 100, false, RefusedFCnt{100, 100, false}},
        {"one behind", kUp, 100, 99, false, RefusedFCnt{99, 100, false}},
        {"behind, across the 16-bit wrap", kUp, 65540, 65530, false, RefusedFCnt{65530, 65540, false}},
        {"behind, in the upper half before", kUp, 0x20005, 0x1FFF0, false, RefusedFCnt{0x1FFF0, 0x20005, false}},
        {"more than the gap ahead", kUp, 100, 100 + kMaxFCntGap + 1, false,
         RefusedFCnt{100 + kMaxFCntGap + 1, 100, true}},
        // Its low half would also fit 45,536 below the counter; only the value ahead verifies.
        {"ahead where the low half also fits behind", kUp, 70000, 90000, false, RefusedFCnt{90000, 70000, true}},
        {"a wrong MIC", kUp, 100, 99, true, std::nullopt},
        {"a downlink already sent", kDown, 10, 9, false, RefusedFCnt{9, 9, false}},
        {"a downlink ahead of a counter that sent none", kDown, 0, 20000, false, RefusedFCnt{20000, -1, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = frameAt(c.type, c.sentAt);
        if (c.badMic) frame.back() ^= 0x01;
        auto s = referenceSession();
        s->fCntUp = c.type == kUp ? c.counter : 0;
        s->fCntUpKnown = true;
        s->fCntDn = c.type == kDown ? c.counter : 0;
        const MacPayload m = parseMacPayload(frame, *s);
        EXPECT_FALSE(acceptsFCnt(*s, m));
        const std::optional<RefusedFCnt> placed = placeRefusedFCnt(*s, m, frame);
        ASSERT_EQ(placed.has_value(), c.placed.has_value());
        if (!placed) continue;
        EXPECT_EQ(placed->value, c.placed->value);
        EXPECT_EQ(placed->last, c.placed->last);
        EXPECT_EQ(placed->above, c.placed->above);
    }
}

// A frame past 65,535 is decrypted and verified with the counter its FCnt stands for while the
// session's counter stays; only the sync moves it.
TEST(LorawanSession, FrameAcrossTheWrapIsVerifiedBeforeTheCounterMoves) {
    const vectors::DataFrame& v = kDataFrames32[0];  // uplink at 65536
    auto s = referenceSession();
    s->fCntUp = 65535;
    s->fCntUpKnown = true;
    const Bytes wire = hexBytes(v.wire);
    MacPayload m = parseMacPayload(wire, *s);
    EXPECT_EQ(toHex(m.frmPayload), vectors::kClearPayload);
    EXPECT_TRUE(acceptsFCnt(*s, m));
    EXPECT_TRUE(verifyMic(m, *s));
    Bytes badMic = wire;
    badMic.back() ^= 0x01;
    EXPECT_FALSE(verifyMic(parseMacPayload(badMic, *s), *s));
    EXPECT_EQ(s->fCntUp, 65535u);
    syncFCnt(*s, m);
    EXPECT_EQ(s->fCntUp, 65536u);
    // Once there, the same frame is the one that set the counter (its MIC still verifies, but it is
    // taken no more), and an FCnt from before the wrap is far behind.
    EXPECT_TRUE(verifyMic(parseMacPayload(wire, *s), *s));
    EXPECT_FALSE(acceptsFCnt(*s, parseMacPayload(wire, *s)));
    MacPayload old = m;
    old.fHdr.fCnt = {0xFF, 0xFF};
    EXPECT_FALSE(acceptsFCnt(*s, old));
}

TEST(LorawanSession, SyncFrameCounter) {
    auto s = referenceSession();
    struct Case {
        FCntKind kind;
        uint32_t before;
        FCnt frame;
        uint32_t after;
    };
    for (const Case& c : {Case{FCntKind::FCNT_16, 0x5000, {0x34, 0x12}, 0x1234},
                          Case{FCntKind::FCNT_16, 0x0001, {0x34, 0x12}, 0x1234},
                          Case{FCntKind::FCNT_32, 0x1FFF0, {5, 0}, 0x20005},
                          Case{FCntKind::FCNT_32, 0x1FFF0, {0xFA, 0xFF}, 0x1FFFA},
                          Case{FCntKind::FCNT_32, 0xFFFFFFF0, {1, 0}, 0x00001}}) {
        s->fCntUpKind = c.kind;
        s->fCntUp = c.before;
        MacPayload up;
        up.mhdr = MHdr{0x80};  // confirmed uplink
        up.fHdr.fCnt = c.frame;
        syncFCnt(*s, up);
        EXPECT_EQ(s->fCntUp, c.after);
    }
    MacPayload down;
    down.mhdr = MHdr{0xA0};
    down.fHdr.fCnt = {9, 0};
    syncFCnt(*s, down);
    EXPECT_EQ(s->fCntDn, 9u);
    MacPayload join;
    EXPECT_EQ(messageOf<LoraWanPacketError>([&] { syncFCnt(*s, join); }), "Unknown direction");
}
