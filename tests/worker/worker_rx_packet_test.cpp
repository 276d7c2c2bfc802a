/*
 * Tests toRxPacket, which turns one received concentrator record into an RxPacket, classifying it
 * against the worker context that ContextFixture builds with one ABP session at the vectors'
 * address. The cases expect the context to keep a hash of every good-CRC payload before any
 * parsing, so the same bytes later come back as RX_DUPLICATED whatever their kind. Bad-CRC records
 * are neither hashed nor parsed. Unexpected errors are printed to stdout and leave the packet as
 * RX_INVALID_CRC. The frames come from the LoRaWAN helpers in worker_test_support.
 */
#include "worker/rx_packet.h"

#include "worker/murmur3.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin::lorawan;
using namespace tavrin::utils;
using namespace tavrin::worker;
using namespace worker_test;

namespace {

// Flips the low bit of the last byte, which lies in the four-byte MIC that ends every LoRaWAN data
// frame, so the frame parses but fails its MIC check.
Bytes withBadMic(Bytes frame) {
    frame.back() ^= 0x01;
    return frame;
}

// Truncates or zero-pads the reference join request to n bytes. A LoRaWAN join request is 23
// bytes, so the 22- and 24-byte cases each miss that length by one.
Bytes joinRequestOfLength(std::size_t n) {
    Bytes frame = hexBytes(vectors::kJoinRequest);
    frame.resize(n, 0x00);
    return frame;
}

}  // namespace

TEST(WorkerRxPacket, KindsOfFreshFrames) {
    // Byte 1 is the first DevAddr byte after the one-byte MHDR, so flipping it leaves no session
    // for the address. The MIC is left stale, yet the case expects RX_NO_SESSION rather than
    // RX_INVALID_MIC.
    const Bytes otherAddr = [] {
        Bytes f = dataFrame(MType::UNCONFIRMED_DATA_UP, 1, 1, kClear);
        f[1] ^= 0xFF;  // an address without a session
        return f;
    }();
    struct Case {
        const char* name;
        Bytes payload;
        RxPacketKind kind;
    };
    // All cases share one context, so every payload here must differ from the others. The data
    // frames use distinct frame counters for this; a repeated payload would come back as
    // RX_DUPLICATED.
    const std::vector<Case> cases = {
        {"empty payload", {}, RxPacketKind::RX_INVALID_HEADER},
        {"major version 1", {0x41, 1, 2, 3, 4, 5, 6, 7, 8}, RxPacketKind::RX_INVALID_HEADER},
        {"proprietary", {0xE0, 1, 2}, RxPacketKind::RX_PROPRIETARY},
        {"rejoin request", {0xC0, 1, 2}, RxPacketKind::RX_REJOIN_REQUEST},
        {"join accept", hexBytes(vectors::kJoinAcceptWire), RxPacketKind::RX_JOIN_ACCEPT},
        {"join request", hexBytes(vectors::kJoinRequest), RxPacketKind::RX_JOIN_REQUEST},
        {"join request of 22 bytes", joinRequestOfLength(22), RxPacketKind::RX_INVALID_JOIN_REQUEST},
        {"join request of 24 bytes", joinRequestOfLength(24), RxPacketKind::RX_INVALID_JOIN_REQUEST},
        {"join request with a wrong MIC is not checked here",
         [] {
             // Also differs from the reference join request above, so the earlier case does not
             // make it a duplicate.
             Bytes f = hexBytes(vectors::kJoinRequest);
             f.back() ^= 1;
             return f;
         }(),
         RxPacketKind::RX_JOIN_REQUEST},
        {"unconfirmed uplink", dataFrame(MType::UNCONFIRMED_DATA_UP, 5, 1, kClear), RxPacketKind::RX_DATA},
        {"confirmed uplink", dataFrame(MType::CONFIRMED_DATA_UP, 6, 2, kClear), RxPacketKind::RX_DATA},
        {"downlink", dataFrame(MType::UNCONFIRMED_DATA_DOWN, 7, 165, kClear), RxPacketKind::RX_DATA},
        {"uplink without FPort", dataFrame(MType::UNCONFIRMED_DATA_UP, 8, -1, {}), RxPacketKind::RX_DATA},
        {"reference uplink", hexBytes(vectors::kDataFrames[0].wire), RxPacketKind::RX_DATA},
        {"bad MIC", withBadMic(dataFrame(MType::UNCONFIRMED_DATA_UP, 9, 1, kClear)), RxPacketKind::RX_INVALID_MIC},
        {"downlink with the uplink's MIC",
         [] {
             Bytes up = dataFrame(MType::UNCONFIRMED_DATA_UP, 10, 1, kClear);
             // Rewrites the MHDR to an unconfirmed downlink while keeping the uplink's MIC. The
             // frame direction enters the LoRaWAN MIC computation, so the stored MIC no longer
             // matches.
             up[0] = 0x60;
             return up;
         }(),
         RxPacketKind::RX_INVALID_MIC},
        {"no session", otherAddr, RxPacketKind::RX_NO_SESSION},
        {"MAC payload too short for its MIC", {0x40, 0xDA, 0x1B, 0x01, 0x26, 0x00, 0x01, 0x00},
         RxPacketKind::RX_INVALID_MAC_PAYLOAD},
    };
    // One fixture for the whole table, so payload hashes pile up from case to case.
    ContextFixture f;
    for (const Case& c : cases) {
        StdoutCapture out;
        const lgw_pkt_rx_s r = record(c.payload);
        const RxPacket p = toRxPacket(*f.context, r);
        // Comparing the names rather than the enum values makes a failure print readable kinds.
        EXPECT_EQ(toString(p.kind), toString(c.kind)) << c.name;
        EXPECT_EQ(p.payload, c.payload) << c.name;
        EXPECT_TRUE(out.lines().empty()) << c.name;
        // Every frame with a good CRC is recorded, whatever its kind.
        EXPECT_TRUE(contains(*f.context, payloadHash(c.payload))) << c.name;
    }
}

TEST(WorkerRxPacket, CopiesTheRadioFieldsAndTheParsedFrame) {
    ContextFixture f;
    const Bytes frame = dataFrame(MType::UNCONFIRMED_DATA_UP, 0x0102, 7, kClear);
    lgw_pkt_rx_s r = record(frame);
    r.if_chain = 5;
    r.rf_chain = 1;
    r.bandwidth = BW_250KHZ;
    r.coderate = CR_LORA_4_7;
    r.crc = 0x1234;
    const RxPacket p = toRxPacket(*f.context, r);
    ASSERT_EQ(p.kind, RxPacketKind::RX_DATA);
    EXPECT_EQ(p.freq_hz, r.freq_hz);
    EXPECT_EQ(p.if_chain, 5);
    EXPECT_EQ(p.status, STAT_CRC_OK);
    EXPECT_EQ(p.count_us, r.count_us);
    EXPECT_EQ(p.rf_chain, 1);
    EXPECT_EQ(p.modulation, MOD_LORA);
    EXPECT_EQ(p.bandwidth, BW_250KHZ);
    EXPECT_EQ(p.datarate, static_cast<uint32_t>(DR_LORA_SF10));
    EXPECT_EQ(p.coderate, CR_LORA_4_7);
    EXPECT_EQ(p.rssi, r.rssi);
    EXPECT_EQ(p.snr, r.snr);
    EXPECT_EQ(p.snr_min, r.snr_min);
    EXPECT_EQ(p.snr_max, r.snr_max);
    EXPECT_EQ(p.crc, 0x1234);
    EXPECT_EQ(p.devAddr, vectorAddr());
    EXPECT_EQ(p.macPayload.fPort, std::optional<uint8_t>(7));
    // Equal to the clear text, so the FRMPayload was decrypted with the session's application key
    // during classification.
    EXPECT_EQ(p.macPayload.frmPayload, kClear);  // decrypted
    EXPECT_EQ(p.macPayload.fHdr.fCnt, (FCnt{0x02, 0x01}));

    // Classification does not touch the session's counters.
    EXPECT_EQ(getSession(*f.context, vectorAddr())->fCntUp, 0u);

    // A fresh join request in the same context still classifies normally because its bytes differ
    // from the data frame above.
    const RxPacket join = toRxPacket(*f.context, record(hexBytes(vectors::kJoinRequest)));
    ASSERT_EQ(join.kind, RxPacketKind::RX_JOIN_REQUEST);
    EXPECT_EQ(join.joinRequest, parseJoinRequest(hexBytes(vectors::kJoinRequest)));
}

TEST(WorkerRxPacket, BadCrcIsNeitherHashedNorParsed) {
    ContextFixture f;
    const Bytes frame = dataFrame(MType::UNCONFIRMED_DATA_UP, 3, 1, kClear);
    // Each status other than STAT_CRC_OK must give RX_INVALID_CRC while still copying the payload
    // into the packet.
    for (uint8_t status : {uint8_t{STAT_CRC_BAD}, uint8_t{STAT_NO_CRC}, uint8_t{STAT_UNDEFINED}}) {
        const RxPacket p = toRxPacket(*f.context, record(frame, status));
        EXPECT_EQ(p.kind, RxPacketKind::RX_INVALID_CRC) << int(status);
        EXPECT_EQ(p.payload, frame);
        EXPECT_FALSE(contains(*f.context, payloadHash(frame)));
    }
    // The same bytes with a good CRC afterwards are not a duplicate.
    EXPECT_EQ(toRxPacket(*f.context, record(frame)).kind, RxPacketKind::RX_DATA);
}

TEST(WorkerRxPacket, DuplicatesWhateverTheirContent) {
    ContextFixture f;
    // The list includes an empty payload, a proprietary frame and a frame with a bad MIC. This
    // shows that duplicate detection looks only at the bytes, not at whether they parse.
    const std::vector<Bytes> frames = {
        dataFrame(MType::UNCONFIRMED_DATA_UP, 11, 1, kClear),
        hexBytes(vectors::kJoinRequest),
        {},
        {0xE0, 0x01},
        withBadMic(dataFrame(MType::UNCONFIRMED_DATA_UP, 12, 1, kClear)),
    };
    for (const Bytes& frame : frames) {
        EXPECT_NE(toRxPacket(*f.context, record(frame)).kind, RxPacketKind::RX_DUPLICATED) << toHex(frame);
        lgw_pkt_rx_s again = record(frame);
        again.freq_hz = 923400000;  // another channel: still the same bytes
        again.datarate = DR_LORA_SF7;
        const RxPacket p = toRxPacket(*f.context, again);
        EXPECT_EQ(p.kind, RxPacketKind::RX_DUPLICATED) << toHex(frame);
        // The duplicate keeps the radio fields of its own record, not those of the first copy.
        EXPECT_EQ(p.freq_hz, 923400000u);
        EXPECT_EQ(p.payload, frame);
    }
}

TEST(WorkerRxPacket, UnexpectedErrorsAreLoggedAndLeaveInvalidCrc) {
    ContextFixture f;
    {
        // A data frame too short for its frame header.
        StdoutCapture out;
        // Three bytes are a valid MHDR for an unconfirmed uplink followed by two bytes, far short
        // of the DevAddr, FCtrl and FCnt that must follow.
        const RxPacket p = toRxPacket(*f.context, record({0x40, 0x01, 0x02}));
        const std::vector<std::string> lines = out.lines();
        EXPECT_EQ(p.kind, RxPacketKind::RX_INVALID_CRC);
        EXPECT_EQ(p.payload, (Bytes{0x40, 0x01, 0x02}));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_FALSE(lines[0].empty());
        EXPECT_EQ(lines[0].find("recv"), std::string::npos);  // the error's own text, no frame prefix
        EXPECT_TRUE(contains(*f.context, payloadHash(p.payload)));  // hashed before the parse
    }
    {
        // A size above the 256-byte payload.
        lgw_pkt_rx_s r = record(Bytes(256, 0x40));
        // record copied only 256 bytes, the size of the payload array. A size of 300 makes the
        // reader step past the array, and the printed error names index 256, the first one out of
        // range. Because this fails before hashing, nothing is recorded.
        r.size = 300;
        StdoutCapture out;
        const RxPacket p = toRxPacket(*f.context, r);
        EXPECT_EQ(out.lines(), (std::vector<std::string>{"index 256 not in 0 .. 255"}));
        EXPECT_EQ(p.kind, RxPacketKind::RX_INVALID_CRC);
        EXPECT_EQ(p.payload, Bytes(256, 0x40));
        EXPECT_FALSE(contains(*f.context, payloadHash(p.payload)));
    }
    {
        // Exactly 256 bytes is a normal frame.
        const Bytes big(256, 0xE0);
        StdoutCapture out;
        EXPECT_EQ(toRxPacket(*f.context, record(big)).kind, RxPacketKind::RX_PROPRIETARY);
        EXPECT_TRUE(out.lines().empty());
    }
}
