/*
 * Tests processRxPacket by feeding it received packets and checking two results: the JSON it
 * returns and the single line it prints to stdout. Packets are either built directly with a chosen
 * kind (packetOf) or classified from raw radio records by toRxPacket (receive). tailOf strips the
 * timestamp and payload hex from each printed line so only the rest is compared. A fixture's
 * context keeps its duplicate filter, sessions and frame counters from one call to the next, so
 * cases within a test depend on their order. Join answers are also checked on real threads, where
 * a recording "lora" thread notes each send and when it arrived.
 */
#include "worker/process_rx_packet.h"

#include "sx1301/radio_json.h"
#include "support/json_recorder.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

using tavrin::config::DoorSenseKey;
using tavrin::config::DoorSenseKeys;
using namespace tavrin::lorawan;
using namespace tavrin::sx1301;
using namespace tavrin::threadproxy;
using namespace tavrin::utils;
using namespace tavrin::worker;
using namespace worker_test;
using namespace std::chrono_literals;

namespace {

// The line's text after "<timestamp> recv <payload hex>", or "<bad prefix: ...>".
std::string tailOf(const std::string& line, const Bytes& payload) {
    // Requires a UTC timestamp with nine fractional digits before " recv "; a line without one is
    // reported as a bad prefix rather than failing inside the comparison.
    static const std::regex prefix(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z recv )");
    std::smatch m;
    const std::string head = toHex(payload);
    // The payload hex must follow the prefix exactly, so a line for another frame fails even when
    // its tail matches.
    if (!std::regex_search(line, m, prefix) || line.compare(m.length(0), head.size(), head) != 0) {
        return "<bad prefix: " + line + ">";
    }
    return line.substr(m.length(0) + head.size());
}

// The bytes a door sensor sends for the plain fields d0..d4 under `key`, with scrambler byte s.
Bytes doorSensorFrame(const DoorSenseKey& key, const std::array<uint8_t, 5>& d, uint8_t s) {
    // Each field is XORed with its key byte and with s, and byte 5 carries key[5] ^ s, so s can be
    // recovered as p[5] ^ key[5] and every field then unmasked; changing s changes every byte on
    // air.
    Bytes p(6);
    for (size_t i = 0; i < 5; ++i) p[i] = static_cast<uint8_t>(d[i] ^ key[i] ^ s);
    p[5] = static_cast<uint8_t>(key[5] ^ s);
    return p;
}

// deviceId 0x1234, state 3, voltage field 320, version 7.
const std::array<uint8_t, 5> kDoorFields = {0x34, 0x12, 0x40, 0x0D, 0x07};

// Sets the kind directly and skips classification, so a test can pair any kind with any payload;
// the status is CRC-bad only for RX_INVALID_CRC, and every packet is LoRa BW125 at 923.2 MHz, SF10
// unless another code is given.
RxPacket packetOf(RxPacketKind kind, const Bytes& payload, uint32_t datarate = DR_LORA_SF10) {
    RxPacket p;
    p.freq_hz = 923200000;
    p.status = kind == RxPacketKind::RX_INVALID_CRC ? STAT_CRC_BAD : STAT_CRC_OK;
    p.modulation = MOD_LORA;
    p.bandwidth = BW_125KHZ;
    p.datarate = datarate;
    p.payload = payload;
    p.kind = kind;
    return p;
}

// What one processing run produced: the returned JSON, the error text (empty on success) and every
// line written to stdout meanwhile.
struct Processed {
    Json content;
    std::string error;
    std::vector<std::string> lines;
};

Processed process(ContextFixture& f, RxPacket packet) {
    // The capture must exist before the coroutine runs, or the printed line would be lost.
    StdoutCapture out;
    tp_test::Outcome outcome = f.run(processRxPacket(f.context, std::move(packet)));
    return Processed{outcome.value, outcome.errorText(), out.lines()};
}

// Classifies and processes a received record.
Processed receive(ContextFixture& f, const lgw_pkt_rx_s& r) {
    StdoutCapture out;
    // Classification goes through the context, so its duplicate filter and session state are
    // updated and seen by later calls on the same fixture.
    RxPacket packet = toRxPacket(*f.context, r);
    tp_test::Outcome outcome = f.run(processRxPacket(f.context, std::move(packet)));
    return Processed{outcome.value, outcome.errorText(), out.lines()};
}

}  // namespace

TEST(WorkerProcessRxPacket, SpreadingFactorOfTheDataRateCode) {
    // Pairs of data-rate code and expected result: the power-of-two codes 2..64 give SF7..SF12 (16
    // gives 10); 0 gives -1, 126 gives -2, and anything else, including 1, 3, 128 and 50000, gives
    // -3.
    const std::vector<std::pair<uint32_t, int>> cases = {{2, 7},   {4, 8},   {8, 9},   {16, 10}, {32, 11}, {64, 12},
                                                         {0, -1},  {126, -2}, {1, -3}, {3, -3},  {128, -3}, {50000, -3}};
    for (auto [code, expected] : cases) EXPECT_EQ(sf(packetOf(RxPacketKind::RX_DATA, {}, code)), expected) << code;
}

TEST(WorkerProcessRxPacket, LinesOfTheKindsWithoutDecoding) {
    const Bytes payload = {0xE0, 0x01, 0xAB};
    struct Case {
        RxPacketKind kind;
        const char* tail;
    };
    // The text each kind prints when nothing is decoded; the MIC case keeps a trailing space.
    const std::vector<Case> cases = {
        {RxPacketKind::RX_INVALID_CRC, " invalid CRC"},
        {RxPacketKind::RX_DUPLICATED, " duplicated"},
        {RxPacketKind::RX_INVALID_HEADER, " invalid message header"},
        {RxPacketKind::RX_PROPRIETARY, " Proprietary"},
        {RxPacketKind::RX_REJOIN_REQUEST, " Rejoin Request"},
        {RxPacketKind::RX_INVALID_JOIN_REQUEST, " invalid Join Request"},
        {RxPacketKind::RX_JOIN_ACCEPT, " Join Accept"},
        {RxPacketKind::RX_INVALID_MAC_PAYLOAD, " invalid MacPayload"},
        {RxPacketKind::RX_NO_SESSION, " no session"},
        {RxPacketKind::RX_INVALID_MIC, " invalid MIC "},
    };
    // One fixture serves every kind, so none of these kinds may leave state that changes the next
    // case's line.
    ContextFixture f;
    for (const Case& c : cases) {
        const Processed p = process(f, packetOf(c.kind, payload));
        EXPECT_EQ(p.error, "") << toString(c.kind);
        EXPECT_EQ(p.content, Json::object()) << toString(c.kind);
        ASSERT_EQ(p.lines.size(), 1u) << toString(c.kind);
        EXPECT_EQ(tailOf(p.lines[0], payload), c.tail) << toString(c.kind);
    }
}

TEST(WorkerProcessRxPacket, ReceivedFramesEndToEnd) {
    // Classified from real records: the line follows the kind.
    ContextFixture f;
    // Flipping the last byte corrupts the MIC, so the frame is classified but fails its check.
    const Bytes badMic = [] {
        Bytes b = dataFrame(MType::UNCONFIRMED_DATA_UP, 2, 1, kClear);
        b.back() ^= 1;
        return b;
    }();
    const Processed invalidMic = receive(f, record(badMic));
    EXPECT_EQ(invalidMic.content, Json::object());
    ASSERT_EQ(invalidMic.lines.size(), 1u);
    EXPECT_EQ(tailOf(invalidMic.lines[0], badMic), " invalid MIC ");

    const Bytes joinAccept = hexBytes(vectors::kJoinAcceptWire);
    const Processed accepted = receive(f, record(joinAccept));
    ASSERT_EQ(accepted.lines.size(), 1u);
    EXPECT_EQ(tailOf(accepted.lines[0], joinAccept), " Join Accept");

    // The second identical record is caught by the context's duplicate filter set by the first.
    const Processed again = receive(f, record(joinAccept));
    ASSERT_EQ(again.lines.size(), 1u);
    EXPECT_EQ(tailOf(again.lines[0], joinAccept), " duplicated");
}

TEST(WorkerProcessRxPacket, DoorSensor) {
    ContextFixture f;
    const DoorSenseKeys& keys = f.context->doorSenseKeys;
    // Keys are indexed by spreading factor minus 7, so SF10 takes keys[3].
    const Bytes frame = doorSensorFrame(keys[10 - 7], kDoorFields, 0x5A);
    // The line prints the float text (%.16g), the content the JSON writer's shortest exact form.
    const Json content =
        Json::parse(R"({"deviceId":4660,"state":3,"vcc":3.4240000000000004,"version":7,"deviceType":"door_sense"})");
    // deviceId 4660 is 0x1234 read little-endian from the first two fields.
    const std::string line = " door sense freq=923200000 sf=10 deviceId=4660 state=3 vcc=3.424 version=7";

    // Received at SF10 with a good CRC, and again as a duplicate: decoded both times.
    for (int copy = 0; copy < 2; ++copy) {
        // Both passes must decode: a duplicate is still a door-sensor reading.
        const Processed p = receive(f, record(frame));
        EXPECT_EQ(p.content, content) << copy;
        ASSERT_EQ(p.lines.size(), 1u);
        EXPECT_EQ(tailOf(p.lines[0], frame), line) << copy;
    }
    // Whatever kind the classification gave, only the CRC, the length and the spreading factor count.
    EXPECT_EQ(process(f, packetOf(RxPacketKind::RX_INVALID_HEADER, frame)).content, content);

    struct Case {
        const char* name;
        RxPacket packet;
        const char* tail;
    };
    // FSK with code 50000, which sf maps to -3, so no key can be chosen.
    RxPacket fsk = packetOf(RxPacketKind::RX_INVALID_HEADER, frame, 50000);
    fsk.modulation = MOD_FSK;
    // Each case breaks one condition of decoding: CRC, data rate (codes 0 and 126 give no
    // spreading factor), modulation or a length other than six; each then prints only its kind's
    // text.
    const std::vector<Case> notDecoded = {
        {"bad CRC", packetOf(RxPacketKind::RX_INVALID_CRC, frame), " invalid CRC"},
        {"undefined data rate", packetOf(RxPacketKind::RX_INVALID_HEADER, frame, 0), " invalid message header"},
        {"multi-SF", packetOf(RxPacketKind::RX_PROPRIETARY, frame, 126), " Proprietary"},
        {"FSK", fsk, " invalid message header"},
        {"seven bytes", packetOf(RxPacketKind::RX_PROPRIETARY, Bytes{1, 2, 3, 4, 5, 6, 7}), " Proprietary"},
    };
    for (const Case& c : notDecoded) {
        const Processed p = process(f, c.packet);
        EXPECT_EQ(p.content, Json::object()) << c.name;
        ASSERT_EQ(p.lines.size(), 1u) << c.name;
        EXPECT_EQ(tailOf(p.lines[0], c.packet.payload), c.tail) << c.name;
    }

    // Another spreading factor takes its own key.
    const Bytes sf7 = doorSensorFrame(keys[0], kDoorFields, 0x00);
    // SF7 selects keys[0]; scrambler 0 leaves each field masked by the key alone.
    const Processed p7 = process(f, packetOf(RxPacketKind::RX_INVALID_HEADER, sf7, DR_LORA_SF7));
    EXPECT_EQ(p7.content, content);
    EXPECT_EQ(tailOf(p7.lines.at(0), sf7), " door sense freq=923200000 sf=7 deviceId=4660 state=3 vcc=3.424 version=7");

    // A voltage field of 0: infinite voltage, "inf" in the line and null in the content.
    const Bytes zero = doorSensorFrame(keys[10 - 7], {0x01, 0x00, 0x00, 0x04, 0x02}, 0x11);
    // Field bytes give deviceId 1, state 1, voltage 0 and version 2; the duplicate kind does not
    // stop decoding.
    const Processed z = process(f, packetOf(RxPacketKind::RX_DUPLICATED, zero));
    EXPECT_EQ(z.content.dump(), R"({"deviceId":1,"state":1,"vcc":null,"version":2,"deviceType":"door_sense"})");
    EXPECT_EQ(tailOf(z.lines.at(0), zero), " door sense freq=923200000 sf=10 deviceId=1 state=1 vcc=inf version=2");
}

TEST(WorkerProcessRxPacket, DoorSensorKeysFromTheConfiguration) {
    // Replaces the built-in door-sense keys with six configured ones, given as hex texts, one per
    // spreading factor from SF7 to SF12.
    Json conf = fullConf();
    DoorSenseKeys own{};
    Json texts = Json::array();
    for (size_t k = 0; k < 6; ++k) {
        // Each key differs in its first and last byte, so decoding with the wrong index would not
        // give the expected fields.
        own[k] = {static_cast<uint8_t>(k), 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(0x55 + k)};
        texts.push_back(toHex(own[k]));
    }
    conf["lorawan_conf"]["door_sense_keys"] = texts;
    ContextFixture f(conf);
    // SF12 selects own[5]; a correct decode shows the configured keys replaced the defaults.
    const Bytes frame = doorSensorFrame(own[12 - 7], kDoorFields, 0x99);
    const Processed p = process(f, packetOf(RxPacketKind::RX_INVALID_HEADER, frame, DR_LORA_SF12));
    EXPECT_EQ(p.content["deviceId"], 4660);
    EXPECT_EQ(p.content["version"], 7);
}

TEST(WorkerProcessRxPacket, ClimateSensorUplinks) {
    // The radio text every case shares: frequency in MHz, RSSI, the data rate as a spreading
    // factor, and the SNR values.
    const std::string radio = " freq=923.2 rssi=-57.0 data_rate=10 snr=7.5 snr_min=5.25 snr_max=9.5";
    struct Case {
        const char* name;
        uint16_t fCnt;
        int fPort;
        const char* clearHex;
        std::string tail;
        const char* content;
    };
    // Decoding follows the clear payload's length: six bytes give temperature2 and pressure, nine
    // add temperature1, ten add vcc, and longer payloads decode only those ten; five bytes give no
    // field, and no FPort drops the fPort key. fCnt prints low byte first, so 0x0105 shows as [5,
    // 1]. The counts rise from case to case so that none is refused as a replay.
    const std::vector<Case> cases = {
        {"ten bytes", 0x0105, 1, "77740050 7D446666E40C",
         " devAddr=DA1B0126 fCnt=[5, 1] fPort=1" + radio +
             " temperature2=25.0 pressure=1013.25 temperature1=23.43692749023437 vcc=3300"
             " payload[10]=777400507D446666E40C",
         R"({"deviceType":"climate_sensor","devAddr":"DA1B0126","fPort":1,"temperature2":25.0,"pressure":1013.25,)"
         R"("temperature1":23.436927490234375,"vcc":3300})"},
        {"twelve bytes: the rest is not decoded", 0x0106, 2, "77740050 7D446666E40C FFFF",
         " devAddr=DA1B0126 fCnt=[6, 1] fPort=2" + radio +
             " temperature2=25.0 pressure=1013.25 temperature1=23.43692749023437 vcc=3300"
             " payload[12]=777400507D446666E40CFFFF",
         R"({"deviceType":"climate_sensor","devAddr":"DA1B0126","fPort":2,"temperature2":25.0,"pressure":1013.25,)"
         R"("temperature1":23.436927490234375,"vcc":3300})"},
        {"nine bytes", 0x0200, 3, "77740050 7D446666E4",
         " devAddr=DA1B0126 fCnt=[0, 2] fPort=3" + radio +
             " temperature2=25.0 pressure=1013.25 temperature1=23.43692749023437 payload[9]=777400507D446666E4",
         R"({"deviceType":"climate_sensor","devAddr":"DA1B0126","fPort":3,"temperature2":25.0,"pressure":1013.25,)"
         R"("temperature1":23.436927490234375})"},
        {"seven bytes", 0x0201, 200, "77740050 7D4466",
         " devAddr=DA1B0126 fCnt=[1, 2] fPort=200" + radio +
             " temperature2=25.0 pressure=1013.25 payload[7]=777400507D4466",
         R"({"deviceType":"climate_sensor","devAddr":"DA1B0126","fPort":200,"temperature2":25.0,"pressure":1013.25})"},
        {"five bytes", 0x0202, 0, "77740050 7D",
         " devAddr=DA1B0126 fCnt=[2, 2] fPort=0" + radio + " payload[5]=777400507D",
         R"({"deviceType":"climate_sensor","devAddr":"DA1B0126","fPort":0})"},
        {"no FPort", 0x0203, -1, "", " devAddr=DA1B0126 fCnt=[3, 2] fPort=" + radio + " payload[0]=",
         R"({"deviceType":"climate_sensor","devAddr":"DA1B0126"})"},
        {"pressure NaN", 0x0204, 1, "77740000 C07F",
         " devAddr=DA1B0126 fCnt=[4, 2] fPort=1" + radio + " temperature2=25.0 pressure=nan payload[6]=77740000C07F",
         R"({"deviceType":"climate_sensor","devAddr":"DA1B0126","fPort":1,"temperature2":25.0,"pressure":null})"},
    };
    ContextFixture f;
    for (const Case& c : cases) {
        std::string hex = c.clearHex;
        // The spaces in the hex only group the fields for reading and are removed before parsing.
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        // fPort -1 builds a frame without FPort.
        const Bytes frame = dataFrame(MType::UNCONFIRMED_DATA_UP, c.fCnt, c.fPort, hexBytes(hex));
        const Processed p = receive(f, record(frame));
        EXPECT_EQ(p.error, "") << c.name;
        EXPECT_EQ(p.content.dump(), c.content) << c.name;
        ASSERT_EQ(p.lines.size(), 1u) << c.name;
        EXPECT_EQ(tailOf(p.lines[0], frame), c.tail) << c.name;
        // The uplink counter follows the frame.
        EXPECT_EQ(getSession(*f.context, vectorAddr())->fCntUp, c.fCnt) << c.name;
    }
}

TEST(WorkerProcessRxPacket, RadioTextsOfTheDataLine) {
    ContextFixture f;
    const Bytes frame = dataFrame(MType::UNCONFIRMED_DATA_UP, 1, 1, Bytes{});
    // SF12 gives data_rate=12 in the line.
    lgw_pkt_rx_s r = record(frame, STAT_CRC_OK, DR_LORA_SF12);
    r.freq_hz = 868100000;
    r.rssi = -101.5f;
    r.snr = 7.8f;
    r.snr_min = -2.0f;
    r.snr_max = 12.25f;
    const Processed p = receive(f, r);
    ASSERT_EQ(p.lines.size(), 1u);
    // 7.8f is not exact in binary, so widened to double it prints as 7.800000190734863, while
    // -2.0, 12.25 and -101.5 print exactly.
    EXPECT_EQ(tailOf(p.lines[0], frame),
              " devAddr=DA1B0126 fCnt=[1, 0] fPort=1 freq=868.1 rssi=-101.5 data_rate=12 snr=7.800000190734863"
              " snr_min=-2.0 snr_max=12.25 payload[0]=");
}

TEST(WorkerProcessRxPacket, ConfirmedUplinksAndDownlinksAreOnlyLogged) {
    ContextFixture f;
    // The ABP session of the configuration starts with a known uplink counter of 3 and downlink
    // counter 4.
    LoraWanSession& session = *getSession(*f.context, vectorAddr());
    session.fCntUp = 3;
    session.fCntUpKnown = true;
    session.fCntDn = 4;
    struct Case {
        MType type;
        uint32_t fCntUpAfter;  // a confirmed uplink moves the uplink counter; downlinks move nothing
    };
    // All cases expect 0x0300 because the confirmed uplink runs first and sets it, and the two
    // downlinks leave it there.
    for (const Case& c : {Case{MType::CONFIRMED_DATA_UP, 0x0300}, Case{MType::UNCONFIRMED_DATA_DOWN, 0x0300},
                          Case{MType::CONFIRMED_DATA_DOWN, 0x0300}}) {
        const Bytes frame = dataFrame(c.type, 0x0300, 9, hexBytes("777400507D446666E40C"));
        StdoutCapture out;
        RxPacket packet = toRxPacket(*f.context, record(frame));
        ASSERT_EQ(packet.kind, RxPacketKind::RX_DATA) << toString(c.type);
        // The expected line is the MAC payload's own text, taken from the classified packet.
        const std::string text = toString(packet.macPayload);
        const tp_test::Outcome outcome = f.run(processRxPacket(f.context, packet));
        const std::vector<std::string> lines = out.lines();
        EXPECT_EQ(outcome.value, Json::object()) << toString(c.type);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(tailOf(lines[0], frame), " " + text) << toString(c.type);
        EXPECT_EQ(session.fCntUp, c.fCntUpAfter) << toString(c.type);
        // No case, uplink or downlink, moves the downlink counter.
        EXPECT_EQ(session.fCntDn, 4u) << toString(c.type);
    }
}

// One device's uplinks in the order received, across 65,535 -> 65,536: each frame is verified with
// the counter its FCnt stands for before the session's counter moves, and one that fails leaves
// the counter where it was. A frame of the device at an FCnt not above the last one taken (other
// bytes than that frame's, so no duplicate) is a replay, never a reading.
TEST(WorkerProcessRxPacket, UplinkCounterAcrossTheWrap) {
    const Bytes climate = hexBytes("777400507D446666E40C");
    // The FCnt of the step just beyond the allowed gap, spelled as it appears in the refusal line.
    const std::string far = std::to_string(65536 + kMaxFCntGap + 1);
    struct Step {
        const char* name;
        uint32_t fCnt;  // the device's 32-bit counter
        bool badMic;
        int fPort;
        std::string refused;  // the line's tail when the frame is refused; empty: decoded
        uint32_t counterAfter;
    };
    // Steps run in order on one session; each refused step expects the counter of the last
    // accepted one. The refusal text shows kMaxFCntGap is 16384: 65536 plus the gap is accepted,
    // one more is not.
    const std::vector<Step> steps = {
        {"first uplink of a configured device, taken where it stands", 65535, false, 2, "", 65535},
        {"16-bit FCnt wraps to 0", 65536, false, 2, "", 65536},
        {"the same FCnt, other bytes", 65536, false, 3, " frame counter 65536 not above 65536 (replay)", 65536},
        {"wrong MIC ahead", 65600, true, 2, " invalid MIC ", 65536},
        {"an earlier FCnt", 65530, false, 2, " frame counter 65530 not above 65536 (replay)", 65536},
        {"an earlier FCnt with a wrong MIC", 65531, true, 2, " invalid MIC ", 65536},
        {"beyond the gap", 65536 + kMaxFCntGap + 1, false, 2, " frame counter " + far + " more than 16384 above 65536",
         65536},
        {"at the gap", 65536 + kMaxFCntGap, false, 2, "", 65536 + kMaxFCntGap},
        {"next", 65538 + kMaxFCntGap, false, 2, "", 65538 + kMaxFCntGap},
    };
    ContextFixture f;
    for (const Step& step : steps) {
        Bytes frame = dataFrame(MType::UNCONFIRMED_DATA_UP, step.fCnt, step.fPort, climate);
        // Flipping the last byte breaks the MIC, which is refused before any counter check.
        if (step.badMic) frame.back() ^= 0x01;
        const Processed p = receive(f, record(frame));
        ASSERT_EQ(p.lines.size(), 1u) << step.name;
        const std::string tail = tailOf(p.lines[0], frame);
        if (step.refused.empty()) {
            EXPECT_NE(tail.find(" temperature2=25.0 pressure=1013.25 "), std::string::npos) << step.name << ": " << tail;
            // A decoded step must carry all ten bytes' fields, vcc included; a missing vcc reads
            // as 0 and fails.
            EXPECT_EQ(p.content.value("vcc", 0), 3300) << step.name;
        } else {
            EXPECT_EQ(tail, step.refused) << step.name;
            EXPECT_EQ(p.content, Json::object()) << step.name;
        }
        EXPECT_EQ(getSession(*f.context, vectorAddr())->fCntUp, step.counterAfter) << step.name;
    }
}

// Join requests that are not answered: of a device not configured, and of a configured device
// whose AppKey does not give the request's MIC (a wrong key, or a forged request), each told apart.
TEST(WorkerProcessRxPacket, JoinRequestsThatAreNotAnswered) {
    Bytes unknown = hexBytes(vectors::kJoinRequest);
    // Byte 10 lies in the DevEUI, so the request names a device the configuration lacks.
    unknown[10] ^= 0x01;  // another DevEUI
    Bytes badMic = hexBytes(vectors::kJoinRequest);
    badMic.back() ^= 0x01;
    // Parsing ignores the MIC, so this gives the configured device's DevEUI for the expected line.
    const JoinRequest configured = parseJoinRequest(badMic);
    struct Case {
        const char* name;
        Bytes frame;
        std::string tail;
    };
    const Case cases[] = {
        {"unknown device", unknown, " " + toString(parseJoinRequest(unknown)) + " no OTAA record"},
        {"configured device, wrong MIC", badMic, " join request MIC invalid for DevEUI " + toHex(configured.devEui)},
    };
    ContextFixture f;
    for (const Case& c : cases) {
        const Processed p = receive(f, record(c.frame));
        EXPECT_EQ(p.content, Json::object()) << c.name;
        ASSERT_EQ(p.lines.size(), 1u) << c.name;
        EXPECT_EQ(tailOf(p.lines[0], c.frame), c.tail) << c.name;
        // Neither refused request may create a session.
        EXPECT_EQ(f.context->sessionManager->sessions.size(), 1u) << c.name;  // only the ABP device
    }
}

// The answers to a join request: RX1 5 s after its count on its own channel and data rate, RX2 6 s
// after at 923.2 MHz SF10 BW125, each handed over kJoinAcceptLead before its time; counts wrap at
// 2^32; no RX1 without LoRa codes to copy, no RX2 while an SF12 RX1 is still on air.
TEST(WorkerProcessRxPacket, JoinAcceptSendsFollowTheRequest) {
    using std::chrono::microseconds;
    // The template answer: its payload, power 14, CR 4/5 and inverted polarity are copied into
    // every send, while frequency, bandwidth and spreading factor are replaced per window.
    const LoraWanPacket joinAccept = LoraWanPacket::lora(hexBytes(vectors::kJoinAcceptWire), 14, 923200000, true,
                                                         Bandwidth::BW_125, SpreadingFactor::SF_10, CodeRate::CR_4_5);
    struct Window {
        std::chrono::milliseconds opens;  // after the request
        uint32_t freq;
        Bandwidth bw;
        SpreadingFactor sf;
        uint32_t countUs;
    };
    struct Case {
        const char* name;
        uint32_t freq;
        uint8_t modulation;
        uint8_t bandwidth;
        uint32_t datarate;
        uint32_t countUs;
        std::vector<Window> windows;  // RX1 (when sent), then RX2 (when sent)
    };
    // RX2 is always 923.2 MHz SF10 BW125, one second after RX1; with count 1000 it falls at
    // 6001000.
    const Window rx2At6001000{6000ms, 923200000, Bandwidth::BW_125, SpreadingFactor::SF_10, 6001000};
    // The count wraps at 2^32: 4294000000 + 5000000 - 4294967296 = 4032704 for RX1, and RX2 is
    // 1000000 later. SF12 drops RX2; FSK, an unknown bandwidth and the multi-SF code give no LoRa
    // settings to copy, so only RX2 is sent.
    const std::vector<Case> cases = {
        {"SF7 at 868.1 MHz", 868100000, MOD_LORA, BW_125KHZ, DR_LORA_SF7, 1000,
         {{5000ms, 868100000, Bandwidth::BW_125, SpreadingFactor::SF_7, 5001000}, rx2At6001000}},
        {"SF9 BW250 at 923.4 MHz", 923400000, MOD_LORA, BW_250KHZ, DR_LORA_SF9, 1000,
         {{5000ms, 923400000, Bandwidth::BW_250, SpreadingFactor::SF_9, 5001000}, rx2At6001000}},
        {"SF11 still leaves RX2 free", 922000000, MOD_LORA, BW_125KHZ, DR_LORA_SF11, 1000,
         {{5000ms, 922000000, Bandwidth::BW_125, SpreadingFactor::SF_11, 5001000}, rx2At6001000}},
        {"the counter wraps", 923200000, MOD_LORA, BW_125KHZ, DR_LORA_SF10, 4294000000u,
         {{5000ms, 923200000, Bandwidth::BW_125, SpreadingFactor::SF_10, 4032704},
          {6000ms, 923200000, Bandwidth::BW_125, SpreadingFactor::SF_10, 5032704}}},
        {"SF12: RX1 lasts into RX2", 923400000, MOD_LORA, BW_125KHZ, DR_LORA_SF12, 1000,
         {{5000ms, 923400000, Bandwidth::BW_125, SpreadingFactor::SF_12, 5001000}}},
        {"FSK: RX2 only", 921800000, MOD_FSK, 0, 50000, 1000, {rx2At6001000}},
        {"unknown bandwidth: RX2 only", 923200000, MOD_LORA, 0, DR_LORA_SF7, 1000, {rx2At6001000}},
        {"multi-SF code: RX2 only", 923200000, MOD_LORA, BW_125KHZ, 126, 1000, {rx2At6001000}},
    };
    const microseconds lead = kJoinAcceptLead;
    for (const Case& c : cases) {
        RxPacket request = packetOf(RxPacketKind::RX_JOIN_REQUEST, hexBytes(vectors::kJoinRequest), c.datarate);
        request.freq_hz = c.freq;
        request.modulation = c.modulation;
        request.bandwidth = c.bandwidth;
        request.count_us = c.countUs;
        const std::vector<JoinAcceptSend> sends = joinAcceptSends(joinAccept, request);
        ASSERT_EQ(sends.size(), c.windows.size()) << c.name;
        for (std::size_t i = 0; i < sends.size(); ++i) {
            const Window& w = c.windows[i];
            const LoraWanPacket& p = sends[i].packet;
            // Each send is handed over kJoinAcceptLead ahead of its window, counted from the
            // request.
            EXPECT_EQ(sends[i].after, microseconds(w.opens) - lead) << c.name;
            EXPECT_EQ(p.payload, joinAccept.payload) << c.name;
            EXPECT_EQ(p.txMode, TxMode::TX_TIMESTAMPED) << c.name;
            EXPECT_EQ(p.countUs, w.countUs) << c.name;
            EXPECT_EQ(p.freq, w.freq) << c.name;
            EXPECT_EQ(p.power, 14) << c.name;
            EXPECT_EQ(p.bw(), w.bw) << c.name;
            EXPECT_EQ(p.sf(), w.sf) << c.name;
            EXPECT_EQ(p.cr(), CodeRate::CR_4_5) << c.name;
            EXPECT_TRUE(p.invert()) << c.name;
        }
    }
}

// Runs both records in order on one context within one coroutine, so the second sees the state the
// first left and both results come back together.
asio::awaitable<Json> processBoth(WorkerContextRef context, lgw_pkt_rx_s a, lgw_pkt_rx_s b) {
    Json first = co_await processRxPacket(context, toRxPacket(*context, a));
    Json second = co_await processRxPacket(context, toRxPacket(*context, b));
    co_return Json::array({first, second});
}

// A worker thread with the example's devices, and a "lora" thread that records the sends it gets.
class JoinAnswerThreads {
public:
    JoinAnswerThreads() {
        // The handler holds its own copy of the shared pointer, so the recorder lives as long as
        // the handler that writes to it.
        bus_.addThread("lora", [recorder = recorder_](ThreadProxy& p) {
            p.on("send", [recorder](Json data) { return testsupport::record(recorder.get(), std::move(data)); });
        });
        bus_.addThread("worker");
        bus_.start();
        StdoutCapture quiet;  // the manager's INFO line
        // The bus is started first, because the context's transmit path goes through the worker
        // thread to the "lora" thread.
        context_ = newWorkerContext(tavrin::threads::loraTransmit(bus_.thread("worker")), fullConf(false));
    }
    testsupport::JsonRecorder& recorder() { return *recorder_; }
    ThreadProxy& worker() { return bus_.thread("worker"); }
    const WorkerContextRef& context() const { return context_; }

private:
    std::shared_ptr<testsupport::JsonRecorder> recorder_ = std::make_shared<testsupport::JsonRecorder>();
    tp_test::Bus bus_;
    WorkerContextRef context_;
};

// Accepted join requests on real threads: processing completes at once (the frame's forwarding
// never waits for the answers), and the LoRa thread gets each answer kJoinAcceptLead before its
// window, timed from when the request was handled (it says nothing of when it was read). A replay
// of an accepted request (the same DevNonce) gets its own line and no answer.
TEST(WorkerProcessRxPacket, AcceptedJoinRequestsAreAnsweredAtTheirTimes) {
    using Clock = std::chrono::steady_clock;
    JoinAnswerThreads threads;
    testsupport::JsonRecorder& recorder = threads.recorder();
    ThreadProxy& worker = threads.worker();
    const WorkerContextRef context = threads.context();
    StdoutCapture out;
    // Two requests of the device with different DevNonces, on two channels and data rates.
    const Bytes first = hexBytes(vectors::kJoinRequest);
    // Flips a bit in the DevNonce (byte 17), then recomputes the MIC with the AppKey over the
    // first 19 bytes and writes it from byte 19, so the altered request still verifies.
    auto withOtherNonce = [](uint8_t flip) {
        Bytes b = hexBytes(vectors::kJoinRequest);
        b[17] ^= flip;
        const Mic mic = cmac(parseHexByteArray<16>(vectors::kAppKey), std::span<const uint8_t>(b.data(), 19));
        std::copy(mic.begin(), mic.end(), b.begin() + 19);
        return b;
    };
    const Bytes second = withOtherNonce(0x5A);
    lgw_pkt_rx_s firstRecord = record(first, STAT_CRC_OK, DR_LORA_SF7);
    firstRecord.freq_hz = 868100000;
    firstRecord.count_us = 100;
    lgw_pkt_rx_s secondRecord = record(second, STAT_CRC_OK, DR_LORA_SF9);
    secondRecord.freq_hz = 923400000;
    // Near the top of the count: RX1 wraps to 4294967000 + 5000000 - 4294967296 = 4999704, and RX2
    // to 5999704.
    secondRecord.count_us = 4294967000u;

    const auto start = Clock::now();
    auto handled = tp_test::onThread(worker, [context, firstRecord, secondRecord](ThreadProxy&) {
        return processBoth(context, firstRecord, secondRecord);
    });
    // Both requests must be handled and return before any answer is due, which shows handling does
    // not wait for the sends.
    ASSERT_TRUE(tp_test::ready(handled, 3s));
    EXPECT_LT(Clock::now() - start, kJoinAcceptLead * 8);  // long before any answer
    EXPECT_EQ(handled.get().value, Json::array({Json::object(), Json::object()}));
    EXPECT_EQ(recorder.size(), 0u);

    // The same request again (past the duplicate filter, as after its window): refused.
    RxPacket replayed = toRxPacket(*context, firstRecord);
    // Forcing the kind and the parsed request gets past the duplicate filter, which would
    // otherwise catch the repeated record.
    replayed.kind = RxPacketKind::RX_JOIN_REQUEST;
    replayed.joinRequest = parseJoinRequest(first);
    auto replay = tp_test::onThread(worker, [context, replayed](ThreadProxy&) { return processRxPacket(context, replayed); });
    ASSERT_TRUE(tp_test::ready(replay, 3s));
    EXPECT_EQ(replay.get().value, Json::object());

    // A fresh request right behind the replay: whatever the replay would have caused would be due
    // before this one's last answer, and would reach the LoRa thread first.
    const Bytes third = withOtherNonce(0xA5);
    lgw_pkt_rx_s thirdRecord = record(third, STAT_CRC_OK, DR_LORA_SF7);
    thirdRecord.freq_hz = 868100000;
    thirdRecord.count_us = 200000;
    auto fresh = tp_test::onThread(worker, [context, thirdRecord](ThreadProxy&) {
        return processRxPacket(context, toRxPacket(*context, thirdRecord));
    });
    ASSERT_TRUE(tp_test::ready(fresh, 3s));
    EXPECT_EQ(fresh.get().value, Json::object());
    // The third request's RX2 count: 200000 + 6000000, its last answer.
    constexpr uint32_t kThirdLastCount = 200000 + 6000000;
    auto thirdAnswered = [&] {
        for (const Json& send : recorder.snapshot())
            if (to<LoraWanPacket>(send).countUs == kThirdLastCount) return true;
        return false;
    };
    ASSERT_TRUE(tp_test::eventually(thirdAnswered, 30s));

    const std::vector<Json> sends = recorder.snapshot();
    // Exactly six sends; any answer to the replay would make a seventh.
    ASSERT_EQ(sends.size(), 6u);  // two answers for each of the three requests, none for the replay
    // Keyed by count; each expected count must appear once, with its arrival time measured from
    // start.
    std::map<uint32_t, std::pair<Clock::duration, LoraWanPacket>> byCount;
    for (std::size_t i = 0; i < sends.size(); ++i) {
        const LoraWanPacket packet = to<LoraWanPacket>(sends[i]);
        byCount.emplace(packet.countUs, std::make_pair(recorder.arrival(i) - start, packet));
    }
    EXPECT_EQ(byCount.count(200000 + 5000000), 1u);
    EXPECT_EQ(byCount.count(kThirdLastCount), 1u);
    struct Expected {
        uint32_t countUs;
        uint32_t freq;
        SpreadingFactor sf;
        std::chrono::milliseconds window;
    };
    // RX1 and RX2 of the first two requests: count 100 gives 5000100 and 6000100; the wrapped
    // count gives 4999704 and 5999704.
    for (const Expected& e : {Expected{5000100, 868100000, SpreadingFactor::SF_7, 5000ms},
                              Expected{6000100, 923200000, SpreadingFactor::SF_10, 6000ms},
                              Expected{4999704, 923400000, SpreadingFactor::SF_9, 5000ms},
                              Expected{5999704, 923200000, SpreadingFactor::SF_10, 6000ms}}) {
        auto found = byCount.find(e.countUs);
        ASSERT_NE(found, byCount.end()) << e.countUs;
        const auto& [after, packet] = found->second;
        // Sends may arrive late through load but never before window minus kJoinAcceptLead.
        EXPECT_GE(after, e.window - kJoinAcceptLead) << e.countUs;
        EXPECT_LT(after, e.window) << e.countUs;  // before the window opens, whatever the load
        EXPECT_EQ(packet.freq, e.freq) << e.countUs;
        EXPECT_EQ(packet.sf(), e.sf) << e.countUs;
        EXPECT_EQ(packet.txMode, TxMode::TX_TIMESTAMPED) << e.countUs;
    }

    const std::vector<std::string> lines = out.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(tailOf(lines[0], first), " " + toString(parseJoinRequest(first)) + " accept OTAA");
    EXPECT_EQ(tailOf(lines[1], second), " " + toString(parseJoinRequest(second)) + " accept OTAA");
    // The replay's line names the device and the repeated DevNonce and comes between the accepts.
    EXPECT_EQ(tailOf(lines[2], first),
              std::string(" join request replayed: devEUI=") + vectors::kDevEui + " devNonce=" + vectors::kDevNonce);
    EXPECT_EQ(tailOf(lines[3], third), " " + toString(parseJoinRequest(third)) + " accept OTAA");
}

// A request that waited before the worker took it: its answers are timed from when the LoRa thread
// read it, so a worker two seconds behind still hands them over before their windows.
TEST(WorkerProcessRxPacket, JoinAnswersAreTimedFromWhenTheRequestWasRead) {
    using Clock = std::chrono::steady_clock;
    JoinAnswerThreads threads;
    testsupport::JsonRecorder& recorder = threads.recorder();
    ThreadProxy& worker = threads.worker();
    const WorkerContextRef context = threads.context();
    StdoutCapture out;

    lgw_pkt_rx_s request = record(hexBytes(vectors::kJoinRequest), STAT_CRC_OK, DR_LORA_SF7);
    request.freq_hz = 868100000;
    request.count_us = 100;
    constexpr auto kWaited = 2s;
    const Clock::time_point start = Clock::now();
    RxPacket packet = toRxPacket(*context, request);
    // Marks the request as read two seconds before handling, as if the worker had been behind.
    packet.readAt = start - kWaited;
    auto handled = tp_test::onThread(worker, [context, packet](ThreadProxy&) { return processRxPacket(context, packet); });
    ASSERT_TRUE(tp_test::ready(handled, 3s));
    ASSERT_TRUE(tp_test::eventually([&] { return recorder.size() >= 2; }, 30s));
    for (std::size_t i = 0; i < 2; ++i) {
        const uint32_t countUs = to<LoraWanPacket>(recorder.snapshot()[i]).countUs;
        // 5000100 is RX1 at 5 s; the other send is RX2 at 6 s.
        const Clock::duration window = countUs == 5000100 ? Clock::duration(5s) : Clock::duration(6s);
        const Clock::duration after = recorder.arrival(i) - start;
        // For RX1 the arrival must fall at or after 5 s - 2 s - kJoinAcceptLead from start.
        EXPECT_GE(after, window - kWaited - kJoinAcceptLead) << countUs;  // timers never fire early
        // Counted from the handling, it would come kJoinAcceptLead before the window, or later.
        EXPECT_LT(after, window - kJoinAcceptLead) << countUs;
    }
}
