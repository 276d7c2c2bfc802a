/*
 * Tests the JSON form of transmit packets (LoraWanPacket) and received records (lgw_pkt_rx_s). It
 * checks the exact member order that toJson writes, round trips through to<T>, the lenient reading
 * rules, and the error kind and message for each malformed input. Helpers build a LoRa transmit
 * record and a received record with every field set, list an object's keys in their iteration
 * order, and compare received records field by field. The timestamped and read-time tests cover
 * optional members that the reader treats as absent when they are missing.
 */
#include "support/error_text.h"
#include "sx1301/radio_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

using namespace tavrin::lorawan;
using namespace tavrin::sx1301;
using namespace tavrin::utils;

namespace {
using testsupport::messageOf;

// Collects keys in the object's iteration order, so the member-order test fails if toJson writes
// members in a different order.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

Json loraJson() {
    return toJson(LoraWanPacket::lora(Bytes{1, 2, 3}, 14, 923200000, true, Bandwidth::BW_125, SpreadingFactor::SF_10,
                                      CodeRate::CR_4_5));
}

// The memset zeroes every byte first, so the whole 256-byte payload and any unset field hold known
// values. The payload is filled to all 256 bytes although size is 12, so a round trip must carry
// the bytes past size as well.
lgw_pkt_rx_s sampleRx() {
    lgw_pkt_rx_s p;
    std::memset(&p, 0, sizeof(p));
    p.freq_hz = 923200000;
    p.if_chain = 2;
    p.status = 0x10;
    p.count_us = 123456;
    p.rf_chain = 1;
    p.modulation = 0x10;
    p.bandwidth = 3;
    p.datarate = 16;
    p.coderate = 1;
    p.rssi = -57.25f;
    p.snr = 7.3f;  // not exactly representable: the float must survive the round trip
    p.snr_min = -1.1f;
    p.snr_max = 9.9f;
    p.crc = 0xBEEF;
    p.size = 12;
    for (int i = 0; i < 256; ++i) p.payload[i] = static_cast<uint8_t>(255 - i);
    return p;
}

// Compares field by field rather than with one memcmp, so struct padding cannot cause a mismatch.
// Floats are compared with ==, so a value written as JSON and read back must give the identical
// float.
bool sameRx(const lgw_pkt_rx_s& a, const lgw_pkt_rx_s& b) {
    return a.freq_hz == b.freq_hz && a.if_chain == b.if_chain && a.status == b.status && a.count_us == b.count_us &&
           a.rf_chain == b.rf_chain && a.modulation == b.modulation && a.bandwidth == b.bandwidth &&
           a.datarate == b.datarate && a.coderate == b.coderate && a.rssi == b.rssi && a.snr == b.snr &&
           a.snr_min == b.snr_min && a.snr_max == b.snr_max && a.crc == b.crc && a.size == b.size &&
           std::memcmp(a.payload, b.payload, 256) == 0;
}
}  // namespace

// The shared members come first, then the mode's own: invert, bw, sf and cr for LoRa, or bitrate
// and fdev for FSK. An empty payload is written as [].
TEST(RadioJson, TransmitRecordMemberOrder) {
    Json lora = loraJson();
    EXPECT_EQ(lora.dump(),
              R"({"payload":[1,2,3],"power":14,"freq":923200000,"mode":"PM_LORA","invert":true,"bw":"BW_125",)"
              R"("sf":"SF_10","cr":"CR_4_5"})");
    Json fsk = toJson(LoraWanPacket::fsk(Bytes{}, -5, 868300000, 50000, 25));
    EXPECT_EQ(fsk.dump(), R"({"payload":[],"power":-5,"freq":868300000,"mode":"PM_FSK","bitrate":50000,"fdev":25})");
}

// A timestamped packet adds its mode and count after the mode's members; the reader takes a record
// without them as immediate, so every other sender's record reads as before.
TEST(RadioJson, TimestampedTransmitRecord) {
    LoraWanPacket p = LoraWanPacket::lora(Bytes{0x20}, 14, 868100000, true, Bandwidth::BW_125, SpreadingFactor::SF_7,
                                          CodeRate::CR_4_5);
    p.txMode = TxMode::TX_TIMESTAMPED;
    p.countUs = 4294967295u;
    const Json j = toJson(p);
    EXPECT_EQ(j.dump(), R"({"payload":[32],"power":14,"freq":868100000,"mode":"PM_LORA","invert":true,"bw":"BW_125",)"
                        R"("sf":"SF_7","cr":"CR_4_5","txMode":"TX_TIMESTAMPED","countUs":4294967295})");
    // 4294967295 is the largest uint32, so the round trip shows countUs is not narrowed.
    EXPECT_EQ(to<LoraWanPacket>(j), p);
    LoraWanPacket fsk = LoraWanPacket::fsk(Bytes{}, 1, 2, 3, 4);
    fsk.txMode = TxMode::TX_TIMESTAMPED;
    fsk.countUs = 7;
    EXPECT_EQ(to<LoraWanPacket>(toJson(fsk)), fsk);

    // With no txMode member, the record reads as immediate.
    EXPECT_EQ(to<LoraWanPacket>(loraJson()).txMode, TxMode::TX_IMMEDIATE);
    Json immediate = loraJson();
    // When txMode is TX_IMMEDIATE, countUs is never read, so a string there raises no error and
    // the field stays 0.
    immediate["txMode"] = "TX_IMMEDIATE";
    immediate["countUs"] = "not read";
    EXPECT_EQ(to<LoraWanPacket>(immediate).countUs, 0u);

    // A discarded Json in countUs means the member is left out rather than written.
    struct Case {
        Json txMode;
        Json countUs;  // discarded: absent
        const char* message;
    };
    const std::vector<Case> cases = {
        {"TX_TIMESTAMPED", Json(Json::value_t::discarded), "key not found: .countUs"},
        {"TX_TIMESTAMPED", -1.5, "Incorrect JSON kind. Wanted '{JInt}' in '.countUs' but got 'JFloat'."},
        {"ON_GPS", 5, "Invalid enum value: ON_GPS"},
        {1, 5, "Incorrect JSON kind. Wanted '{JString}' in '.txMode' but got 'JInt'."},
    };
    for (const Case& c : cases) {
        Json bad = loraJson();
        bad["txMode"] = c.txMode;
        if (!c.countUs.is_discarded()) bad["countUs"] = c.countUs;
        try {
            to<LoraWanPacket>(bad);
            ADD_FAILURE() << "no error for " << bad.dump();
        } catch (const CatchableError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(RadioJson, TransmitRecordRoundTrip) {
    // These are boundary values: power -128 and 127 are the ends of the accepted range, freq
    // 4294967295 is the uint32 maximum, and the FSK payload is 300 bytes long.
    for (const LoraWanPacket& p :
         {LoraWanPacket::lora(Bytes{0, 255, 7}, -128, 4294967295u, false, Bandwidth::BW_500, SpreadingFactor::SF_12,
                              CodeRate::CR_4_8),
          LoraWanPacket::fsk(Bytes(300, 9), 127, 0, 4000000000u, 255)}) {
        EXPECT_EQ(to<LoraWanPacket>(toJson(p)), p);
    }
}

TEST(RadioJson, TransmitRecordReadingRules) {
    Json j = loraJson();
    // 4294967297 is 2^32 + 1 and reads as 1, so freq wraps modulo 2^32 instead of failing.
    // Likewise payload 256 reads as 0 and -1 as 255. "SF7" is accepted as SF_7, and the unknown
    // "extra" member is skipped.
    j["freq"] = 4294967297ull;
    j["sf"] = "SF7";
    j["payload"] = Json::array({256, 1, -1});
    j["extra"] = "ignored";
    LoraWanPacket p = to<LoraWanPacket>(j);
    EXPECT_EQ(p.freq, 1u);
    EXPECT_EQ(p.sf(), SpreadingFactor::SF_7);
    EXPECT_EQ(p.payload, (Bytes{0, 1, 255}));
    // FSK members are not needed for a LoRa record (and vice versa).
    Json f = toJson(LoraWanPacket::fsk(Bytes{}, 1, 2, 3, 4));
    // invert is a LoRa-only member, so a wrong kind there does not stop an FSK record from
    // reading.
    f["invert"] = "not read";
    EXPECT_EQ(to<LoraWanPacket>(f).bitrate(), 3u);
}

TEST(RadioJson, TransmitRecordErrors) {
    // Passing a discarded value erases the key instead of setting it.
    auto with = [](const char* key, Json value) {
        Json j = loraJson();
        if (value.is_discarded())
            j.erase(key);
        else
            j[key] = std::move(value);
        return j;
    };
    const Json gone(Json::value_t::discarded);
    struct Case {
        Json json;
        const char* kind;
        const char* message;
    };
    // A whole-record array or number fails at .payload, which shows payload is the first member
    // read. Unlike freq, power is range-checked rather than wrapped. The mode path appears without
    // a leading dot in both its messages.
    const std::vector<Case> cases = {
        {with("invert", gone), "KeyError", "key not found: .invert"},
        {with("mode", gone), "KeyError", "key not found: mode"},
        {with("freq", gone), "KeyError", "key not found: .freq"},
        {Json::array({1}), "KeyError", "key not found: .payload"},
        {Json(5), "KeyError", "key not found: .payload"},
        {with("power", 200), "RangeError", "value out of range: 200 notin -128 .. 127"},
        {with("power", -129), "RangeError", "value out of range: -129 notin -128 .. 127"},
        {with("power", "14"), "ValueError", "Incorrect JSON kind. Wanted '{JInt}' in '.power' but got 'JString'."},
        {with("power", 14.0), "ValueError", "Incorrect JSON kind. Wanted '{JInt}' in '.power' but got 'JFloat'."},
        {with("freq", true), "ValueError", "Incorrect JSON kind. Wanted '{JInt}' in '.freq' but got 'JBool'."},
        {with("sf", "sf_7"), "ValueError", "Invalid enum value: sf_7"},
        {with("mode", "LORA"), "ValueError", "Invalid enum value: LORA"},
        {with("mode", nullptr), "ValueError", "Incorrect JSON kind. Wanted '{JString}' in 'mode' but got 'JNull'."},
        {with("bw", 1), "ValueError", "Incorrect JSON kind. Wanted '{JString}' in '.bw' but got 'JInt'."},
        {with("invert", 1), "ValueError", "Incorrect JSON kind. Wanted '{JBool}' in '.invert' but got 'JInt'."},
        {with("payload", Json::array({1.5})), "ValueError",
         "Incorrect JSON kind. Wanted '{JInt}' in '.payload[0]' but got 'JFloat'."},
        {with("payload", Json::object()), "ValueError",
         "Incorrect JSON kind. Wanted '{JArray}' in '.payload' but got 'JObject'."},
    };
    for (const Case& c : cases) {
        try {
            to<LoraWanPacket>(c.json);
            ADD_FAILURE() << "no error for " << c.json.dump();
        } catch (const CatchableError& e) {
            EXPECT_STREQ(e.kind(), c.kind) << c.json.dump();
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(RadioJson, ReceivedRecordMemberOrderAndRoundTrip) {
    lgw_pkt_rx_s p = sampleRx();
    Json j = toJson(p);
    EXPECT_EQ(keys(j), (std::vector<std::string>{"freq_hz", "if_chain", "status", "count_us", "rf_chain", "modulation",
                                                 "bandwidth", "datarate", "coderate", "rssi", "snr", "snr_min",
                                                 "snr_max", "crc", "size", "payload"}));
    // 256 entries although size is 12: the whole buffer is written, whatever size says.
    EXPECT_EQ(j["payload"].size(), 256u);  // whatever size says
    EXPECT_TRUE(j["rssi"].is_number_float());
    // The float 7.3f widened to double, not the decimal 7.3, is what gets stored, so narrowing it
    // back gives the same float.
    EXPECT_EQ(j["snr"].get<double>(), static_cast<double>(7.3f));
    EXPECT_TRUE(sameRx(to<lgw_pkt_rx_s>(j), p));
}

// The LoRa thread's message: the record as it is, and the time it was read, which a message
// without it (or with another kind of value) does not have.
TEST(RadioJson, ReceivedFrameMessageCarriesWhenItWasRead) {
    const lgw_pkt_rx_s p = sampleRx();
    // Set 1.5 s in the past so the read time cannot be confused with the time of the call.
    const auto readAt = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
    Json message = receivedFrameMessage(p, readAt);
    EXPECT_TRUE(sameRx(to<lgw_pkt_rx_s>(message), p));
    EXPECT_EQ(frameReadAt(message), readAt);
    // A plain record has no read-time member, so frameReadAt gives nullopt.
    EXPECT_EQ(frameReadAt(toJson(p)), std::nullopt);
    message["read_at_steady_ns"] = "soon";
    // A value of the wrong kind also gives nullopt rather than throwing.
    EXPECT_EQ(frameReadAt(message), std::nullopt);
}

TEST(RadioJson, ReceivedRecordReadingRules) {
    Json j = toJson(sampleRx());
    // An integer is accepted for the float rssi. freq_hz -1 wraps to 0xFFFFFFFF.
    j["rssi"] = -57;
    j["payload"] = Json::array({1, 2, 3});
    j["freq_hz"] = -1;
    lgw_pkt_rx_s p = to<lgw_pkt_rx_s>(j);
    EXPECT_EQ(p.rssi, -57.0f);
    EXPECT_EQ(p.freq_hz, 0xFFFFFFFFu);
    EXPECT_EQ(p.payload[2], 3);
    // The sample's payload[3] was 252, yet it reads as 0: reading fills a zeroed record, not the
    // previous values.
    for (int i = 3; i < 256; ++i) ASSERT_EQ(p.payload[i], 0) << i;
    j["payload"] = Json::array();
    // Exactly 256 entries fill the buffer, and index 255 is accepted.
    for (int i = 0; i < 256; ++i) j["payload"].push_back(i);
    EXPECT_EQ(to<lgw_pkt_rx_s>(j).payload[255], 255);
}

TEST(RadioJson, ReceivedRecordErrors) {
    auto with = [](const char* key, Json value) {
        Json j = toJson(sampleRx());
        if (value.is_discarded())
            j.erase(key);
        else
            j[key] = std::move(value);
        return j;
    };
    // 300 entries fail at index 256, the first one past the buffer.
    Json longPayload = Json::array();
    for (int i = 0; i < 300; ++i) longPayload.push_back(i);
    // The 257th entry is the string "x", yet the error is the index error, so the bound is checked
    // before the entry's kind.
    Json badAfterEnd = Json::array();
    for (int i = 0; i < 256; ++i) badAfterEnd.push_back(1);
    badAfterEnd.push_back("x");
    struct Case {
        Json json;
        const char* kind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {Json::array(), "KeyError", "key not found: .freq_hz"},
        {Json(3), "KeyError", "key not found: .freq_hz"},
        {with("snr_max", Json(Json::value_t::discarded)), "KeyError", "key not found: .snr_max"},
        {with("rssi", "x"), "ValueError", "Incorrect JSON kind. Wanted '{JInt, JFloat}' in '.rssi' but got 'JString'."},
        {with("crc", 1.0), "ValueError", "Incorrect JSON kind. Wanted '{JInt}' in '.crc' but got 'JFloat'."},
        {with("payload", longPayload), "IndexError", "index 256 not in 0 .. 255"},
        {with("payload", badAfterEnd), "IndexError", "index 256 not in 0 .. 255"},
        {with("payload", Json::array({1, nullptr})), "ValueError",
         "Incorrect JSON kind. Wanted '{JInt}' in '.payload[1]' but got 'JNull'."},
    };
    for (const Case& c : cases) {
        try {
            to<lgw_pkt_rx_s>(c.json);
            ADD_FAILURE() << "no error for " << c.json.dump();
        } catch (const CatchableError& e) {
            EXPECT_STREQ(e.kind(), c.kind) << c.json.dump();
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(RadioJson, OutOfRangeFloatBecomesInfinity) {
    Json j = toJson(sampleRx());
    // 1e300 is beyond float range; it narrows to an infinity of the same sign instead of raising
    // an error.
    j["snr"] = 1e300;
    j["snr_min"] = -1e300;
    lgw_pkt_rx_s p = to<lgw_pkt_rx_s>(j);
    EXPECT_TRUE(std::isinf(p.snr) && p.snr > 0);
    EXPECT_TRUE(std::isinf(p.snr_min) && p.snr_min < 0);
}
