/*
 * Tests the frame parser and serializer: the MHDR bit fields and their checks, the join request
 * and FHDR layouts with the error raised at each cut-off length, DevAddr extraction, join accept
 * MIC and serialization, the DLSettings and RxDelay setters, and the text form of a MAC payload.
 * Positional parsers take a pos that they advance past each field they read.
 */
#include "lorawan/lorawan_packet.h"

#include "lorawan_test_util.h"
#include "support/lorawan_vectors.h"

#include <gtest/gtest.h>

using namespace tavrin::lorawan;

TEST(LorawanPacket, HeaderFields) {
    // The message type comes from the top three bits of MHDR, so 0x40 and 0xE0 differ only there;
    // major comes from the low bits; fOptsLen is the low four bits of FCtrl, so 0xA3 gives 3.
    EXPECT_EQ(mType(MHdr{0x40}), MType::UNCONFIRMED_DATA_UP);
    EXPECT_EQ(mType(MHdr{0xE0}), MType::PROPRIETARY);
    EXPECT_EQ(major(MHdr{0x03}), 3);
    EXPECT_EQ(fOptsLen(0xA3), 3);
    EXPECT_EQ(dir(MType::CONFIRMED_DATA_UP), Direction::UPLINK);
    EXPECT_EQ(dir(MHdr{0x60}), Direction::DOWNLINK);
    // A join accept has no direction here: dir throws rather than picking one.
    EXPECT_EQ(messageOf<LoraWanPacketError>([] { dir(MType::JOIN_ACCEPT); }), "Unknown direction");
    EXPECT_EQ(toString(MHdr{0x00}), "ver=0 type=JOIN_REQUEST");
    EXPECT_EQ(toString(MType::CONFIRMED_DATA_DOWN), "CONFIRMED_DATA_DOWN");
}

TEST(LorawanPacket, HeaderCheck) {
    EXPECT_EQ(messageOf<LoraWanPacketParsingError>([] { parseMHdr(Bytes{}); }), "No Message Header");
    // Major version is checked before the type.
    EXPECT_EQ(messageOf<LoraWanPacketParsingError>([] { parseJoinRequest(Bytes{0x01}); }), "Unsupported major version");
    EXPECT_EQ(parseMHdr(Bytes{0x1C}).value, 0x1C);  // RFU bits are not looked at
    // The positional form reads frame[pos] and advances pos by one; at the end of the frame it
    // throws the same error as an empty frame.
    std::size_t pos = 1;
    Bytes frame{0x00, 0x40};
    EXPECT_EQ(parseMHdr(frame, pos).value, 0x40);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(messageOf<LoraWanPacketParsingError>([&] { parseMHdr(frame, pos); }), "No Message Header");
}

TEST(LorawanPacket, JoinRequestReferenceFrame) {
    JoinRequest r = parseJoinRequest(hexBytes(vectors::kJoinRequest));
    EXPECT_EQ(toHex(r.appEui), vectors::kAppEui);
    EXPECT_EQ(toHex(r.devEui), vectors::kDevEui);
    EXPECT_EQ(toHex(r.devNonce), vectors::kDevNonce);
    EXPECT_EQ(toHex(r.mic), "89A1F489");
    EXPECT_EQ(toString(r), "ver=0 type=JOIN_REQUEST appEui=70B3D57ED0001234 devEui=0004A30B001C0530 mic=89A1F489");
}

// The reference request is 23 bytes: MHDR 1, AppEUI 8, DevEUI 8, DevNonce 2, MIC 4. Each cut names
// the first field that does not fit; e.g. 8 bytes end one short of AppEUI's last byte at index 8,
// and 18 bytes hold only half of the DevNonce.
TEST(LorawanPacket, JoinRequestLengthsAndType) {
    Bytes good = hexBytes(vectors::kJoinRequest);
    struct Case {
        std::size_t length;
        const char* message;
    };
    for (const Case& c : {Case{0, "No Message Header"}, Case{1, "Invalid AppEUI"}, Case{8, "Invalid AppEUI"},
                          Case{9, "Invalid DevEUI"}, Case{16, "Invalid DevEUI"}, Case{17, "Invalid DevNonce"},
                          Case{18, "Invalid DevNonce"}, Case{19, "Invalid MIC"}, Case{22, "Invalid MIC"}}) {
        Bytes frame(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.length));
        EXPECT_EQ(messageOf<LoraWanPacketParsingError>([&] { parseJoinRequest(frame); }), c.message) << c.length;
    }
    // One extra byte after the MIC is refused too, so the length must be exact.
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_EQ(messageOf<LoraWanPacketParsingError>([&] { parseJoinRequest(longer); }), "Invalid frame payload");
    // Setting MHDR to 0x40 keeps major 0, so the frame reaches the type check.
    Bytes data = good;
    data[0] = 0x40;
    EXPECT_EQ(messageOf<LoraWanPacketParsingError>([&] { parseJoinRequest(data); }), "Not a Join Request");
}

TEST(LorawanPacket, FrameHeader) {
    // FCtrl 0x02 with two FOpts bytes, then FPort 1.
    Bytes frame = hexBytes("40DA1B012602050006070199");
    std::size_t pos = 1;
    FHdr h = parseFhdr(frame, pos);
    EXPECT_EQ(toHex(h.devAddr), "DA1B0126");
    EXPECT_EQ(h.fCnt, (FCnt{5, 0}));
    EXPECT_EQ(h.fOpts, (Bytes{6, 7}));
    // pos ends after MHDR 1, DevAddr 4, FCtrl 1, FCnt 2 and two FOpts bytes: 1 + 4 + 1 + 2 + 2 =
    // 10, pointing at FPort.
    EXPECT_EQ(pos, 10u);
    EXPECT_EQ(frame[pos], 0x01);
    // DevAddr prints in frame byte order, and FCtrl is shown only as dots.
    EXPECT_EQ(toString(h), "(devAddr: DA1B0126, fCtrl: ..., fCnt: [5, 0], fOpts: @[6, 7])");

    struct Case {
        const char* hex;
        const char* message;
    };
    // Each frame stops inside a different field: three address bytes; a full address with no
    // FCtrl; FCtrl and one FCnt byte; FCtrl 0x03 asking for three option bytes where only two
    // remain.
    for (const Case& c : {Case{"40DA1B01", "Invalid devAddr"}, Case{"40DA1B0126", "Invalid fCtrl"},
                          Case{"40DA1B01260005", "Invalid fCnt"}, Case{"40DA1B0126030500AABB", "Invalid fOpts"}}) {
        std::size_t p = 1;
        Bytes f = hexBytes(c.hex);
        EXPECT_EQ(messageOf<LoraWanPacketParsingError>([&] { parseFhdr(f, p); }), c.message) << c.hex;
    }
    // A frame that ends right after FCnt with no options parses.
    pos = 1;
    Bytes bare = hexBytes("40DA1B0126000500");
    EXPECT_EQ(toString(parseFhdr(bare, pos)), "(devAddr: DA1B0126, fCtrl: ..., fCnt: [5, 0], fOpts: @[])");
    // pos ends at 1 + 4 + 1 + 2 = 8, the frame's full length.
    EXPECT_EQ(pos, 8u);
}

TEST(LorawanPacket, ParseDevAddr) {
    // Only data frames carry an address: proprietary 0xE0 and join accept 0x20 are refused by type
    // even though they are long enough.
    EXPECT_EQ(toHex(parseDevAddr(hexBytes("40DA1B0126000500"))), "DA1B0126");
    EXPECT_EQ(messageOf<LoraWanPacketParsingError>([] { parseDevAddr(hexBytes("E0DA1B0126000500")); }),
              "Not a MAC Payload");
    EXPECT_EQ(messageOf<LoraWanPacketParsingError>([] { parseDevAddr(hexBytes("20DA1B0126000500")); }),
              "Not a MAC Payload");
    EXPECT_EQ(messageOf<LoraWanPacketParsingError>([] { parseDevAddr(hexBytes("40DA1B")); }), "Invalid devAddr");
}

TEST(LorawanPacket, JoinAcceptMatchesReference) {
    AesKey appKey = parseHexByteArray<16>(vectors::kAppKey);
    // Apart from the three identifiers and RxDelay 1, every field keeps its default; deriveMic
    // computes the MIC without storing it.
    JoinAccept ja;
    ja.appNonce = parseHexByteArray<3>(vectors::kAppNonce);
    ja.netId = parseHexByteArray<3>(vectors::kNetId);
    ja.devAddr = parseHexByteArray<4>(vectors::kDevAddr);
    setDelay(ja.rxDelay, 1);
    EXPECT_EQ(toHex(deriveMic(ja, appKey)), vectors::kJoinAcceptMic);
    // serialize uses the stored MIC unchanged.
    EXPECT_EQ(toHex(serialize(ja, appKey)).substr(0, 2), "20");
    EXPECT_NE(toHex(serialize(ja, appKey)), vectors::kJoinAcceptWire);
    updateMic(ja, appKey);
    Bytes wire = serialize(ja, appKey);
    EXPECT_EQ(toHex(wire), vectors::kJoinAcceptWire);

    // An all-zero CFList still counts as present: the frame grows from 17 to 33 bytes, MHDR plus
    // 16 encrypted bytes plus the 16-byte list.
    ja.cfList = Block{};
    updateMic(ja, appKey);
    EXPECT_EQ(serialize(ja, appKey).size(), 33u);
    EXPECT_EQ(serialize(ja, appKey)[0], 0x20);
}

TEST(LorawanPacket, JoinAcceptBitFields) {
    // Starting from 0x80 shows that each setter keeps the bits outside its field. 0x0D masked to 5
    // lands in bits 4-6 as 0x50, giving 0xD0; then 0x1F masked to 15 fills bits 0-3, giving 0xDF.
    uint8_t dl = 0x80;
    setRx1DrOffset(dl, 0x0D);  // low three bits only
    EXPECT_EQ(dl, 0x80 | 0x50);
    setRx2DataRate(dl, 0x1F);  // low four bits only
    EXPECT_EQ(dl, 0xDF);
    EXPECT_EQ(rx1DrOffset(dl), 5);
    EXPECT_EQ(rx2DataRate(dl), 15);
    // setDelay keeps the low four bits of 0x13, which is 3, and clears the old high nibble 0xF0 as
    // well.
    uint8_t rx = 0xF0;
    setDelay(rx, 0x13);
    EXPECT_EQ(rx, 0x03);
}

TEST(LorawanPacket, MacPayloadText) {
    // With no FPort set, fPort and frmPayload print empty; DevAddr prints in array order.
    MacPayload m;
    m.mhdr = MHdr{0x40};
    m.fHdr.devAddr = {0x26, 0x01, 0x1B, 0xDA};
    m.fHdr.fCnt = {5, 0};
    m.mic = {1, 2, 3, 4};
    EXPECT_EQ(toString(m),
              "ver=0 type=UNCONFIRMED_DATA_UP fHdr=(devAddr: 26011BDA, fCtrl: ..., fCnt: [5, 0], fOpts: @[]) "
              "fPort= frmPayload= mic=01020304");
    // Once set, FPort prints as a decimal number and the payload as hex.
    m.fPort = 7;
    m.frmPayload = {0xAB};
    EXPECT_NE(toString(m).find(" fPort=7 frmPayload=AB mic="), std::string::npos);
}
