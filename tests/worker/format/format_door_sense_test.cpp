/*
 * Tests the door sense decoder. parseDoorSense takes a spreading factor, a frame and a table of
 * six keys, one for each spreading factor 7 to 12, and gives an empty result when the length or
 * spreading factor is out of range. doorSenseContent and doorSenseLogText turn the decoded fields
 * into JSON and a log line. doorSenseKeysFromConf reads the key table from configuration and falls
 * back to defaultDoorSenseKeys. The DataRate test covers mapping a radio data rate code to the
 * spreading factor that picks the key.
 */
#include "config/lorawan_conf.h"
#include "worker/format/datarate.h"
#include "worker/format/door_sense.h"

#include "utils/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tavrin::config;
using namespace tavrin::utils;
using namespace tavrin::worker;

namespace {

// What a sensor sends: the plain bytes d0..d4 and the byte s scrambled with the key.
std::vector<uint8_t> scramble(const DoorSenseKey& key, const uint8_t (&d)[5], uint8_t s) {
    // Every byte is XORed with s and its key byte, and the last byte carries key[5]^s. XORing the
    // last byte with key[5] therefore gives s back, and each of the first five bytes then XORs
    // back to d[i].
    std::vector<uint8_t> p(6);
    for (size_t i = 0; i < 5; ++i) p[i] = static_cast<uint8_t>(d[i] ^ key[i] ^ s);
    p[5] = static_cast<uint8_t>(key[5] ^ s);
    return p;
}

DoorSenseKeys zeroKeys() { return DoorSenseKeys{}; }

}  // namespace

TEST(DoorSense, DecodesWithTheKeyOfItsSpreadingFactor) {
    // With zero keys and a zero last byte the bytes are the plain fields:
    // deviceId 0x1234, w = 0x0D40 (state 3, voltage field 0x140 = 320), version 7.
    const std::vector<uint8_t> plain = {0x34, 0x12, 0x40, 0x0D, 0x07, 0x00};
    // SF10 selects the key at index sf - 7, here 3.
    auto d = parseDoorSense(10, plain, zeroKeys());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->deviceId, 0x1234);
    EXPECT_EQ(d->state, 3);
    // vcc is 1095.68 divided by the voltage field, here 320. The same division in the expectation
    // demands the identical double.
    EXPECT_EQ(d->vcc, 1095.68 / 320.0);
    EXPECT_EQ(d->version, 7);

    // The same fields sent scrambled at each spreading factor decode only with that SF's key.
    const DoorSenseKeys& keys = defaultDoorSenseKeys();
    const uint8_t fields[5] = {0x34, 0x12, 0x40, 0x0D, 0x07};
    // Each spreading factor gets its own s as well as its own key, and the key index is sf - 7.
    for (int sf = 7; sf <= 12; ++sf) {
        auto frame = scramble(keys[static_cast<size_t>(sf - 7)], fields, static_cast<uint8_t>(0x5A + sf));
        auto got = parseDoorSense(sf, frame, keys);
        ASSERT_TRUE(got) << sf;
        EXPECT_EQ(got->deviceId, 0x1234) << sf;
        EXPECT_EQ(got->state, 3) << sf;
        EXPECT_EQ(got->version, 7) << sf;
        // The neighbouring SF, with 12 wrapping to 7, decodes with the wrong key. The length is
        // still right, so a result comes back, but its deviceId differs.
        auto other = parseDoorSense(sf == 12 ? 7 : sf + 1, frame, keys);
        ASSERT_TRUE(other);
        EXPECT_NE(other->deviceId, 0x1234) << "the SF" << sf << " frame decoded with another key";
    }
}

TEST(DoorSense, RefusesOtherLengthsAndSpreadingFactors) {
    const std::vector<uint8_t> six(6, 0x11);
    const std::vector<uint8_t> five(5, 0x11);
    const std::vector<uint8_t> seven(7, 0x11);
    // Only exactly six bytes are accepted; five, seven and none all give no result.
    EXPECT_FALSE(parseDoorSense(10, five, zeroKeys()));
    EXPECT_FALSE(parseDoorSense(10, seven, zeroKeys()));
    EXPECT_FALSE(parseDoorSense(10, {}, zeroKeys()));
    // The negative values are what spreadingFactorOf returns for codes without a spreading factor,
    // so such frames are refused. 6 and 13 fall just outside the key table, while 7 and 12 at its
    // ends are accepted.
    for (int sf : {-3, -2, -1, 0, 6, 13}) EXPECT_FALSE(parseDoorSense(sf, six, zeroKeys())) << sf;
    EXPECT_TRUE(parseDoorSense(7, six, zeroKeys()));
    EXPECT_TRUE(parseDoorSense(12, six, zeroKeys()));
}

TEST(DoorSense, ContentAndLogLine) {
    const std::vector<uint8_t> plain = {0x34, 0x12, 0x40, 0x0D, 0x07, 0x00};
    auto d = parseDoorSense(10, plain, zeroKeys());
    ASSERT_TRUE(d);
    // The JSON writer gives the shortest text that reads back exactly; the log line "%.16g".
    EXPECT_EQ(doorSenseContent(*d).dump(),
              R"({"deviceId":4660,"state":3,"vcc":3.4240000000000004,"version":7,"deviceType":"door_sense"})");
    // The log line gives the frequency in Hz unconverted, unlike the climate sensor's MHz. It
    // gives vcc as 3.424, while the JSON above carries 3.4240000000000004.
    EXPECT_EQ(doorSenseLogText(923200000, 10, *d),
              " door sense freq=923200000 sf=10 deviceId=4660 state=3 vcc=3.424 version=7");
}

TEST(DoorSense, ZeroVoltageFieldIsNullInTheContentAndInfInTheLine) {
    // w = 0xFC00: state 63, voltage field 0.
    const std::vector<uint8_t> plain = {0x01, 0x00, 0x00, 0xFC, 0x02, 0x00};
    auto d = parseDoorSense(7, plain, zeroKeys());
    ASSERT_TRUE(d);
    // A zero voltage field makes the division yield infinity, which JSON cannot hold.
    EXPECT_TRUE(std::isinf(d->vcc));
    EXPECT_EQ(d->state, 63);
    const Json content = doorSenseContent(*d);
    // vcc becomes null so the document stays valid JSON, while the line still prints inf.
    EXPECT_TRUE(content["vcc"].is_null());
    EXPECT_EQ(content.dump(), R"({"deviceId":1,"state":63,"vcc":null,"version":2,"deviceType":"door_sense"})");
    EXPECT_EQ(doorSenseLogText(868100000, 7, *d),
              " door sense freq=868100000 sf=7 deviceId=1 state=63 vcc=inf version=2");
}

TEST(DoorSense, KeysFromTheConfiguration) {
    // A missing key, an explicit null and a null document all give the default table.
    EXPECT_EQ(doorSenseKeysFromConf(parseJson("{}")), defaultDoorSenseKeys());
    EXPECT_EQ(doorSenseKeysFromConf(parseJson(R"({"door_sense_keys": null})")), defaultDoorSenseKeys());
    EXPECT_EQ(doorSenseKeysFromConf(Json()), defaultDoorSenseKeys());

    // Entries are twelve hex digits in either case, read in order as the keys for SF7 to SF12.
    auto keys = doorSenseKeysFromConf(parseJson(R"({"door_sense_keys": [
        "000000000000", "0102030405ff", "0102030405FF", "aAbBcCdDeEfF", "FFFFFFFFFFFF", "123456789abc"]})"));
    EXPECT_EQ(keys[0], (DoorSenseKey{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(keys[1], (DoorSenseKey{1, 2, 3, 4, 5, 0xFF}));
    EXPECT_EQ(keys[2], keys[1]);
    EXPECT_EQ(keys[3], (DoorSenseKey{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
    EXPECT_EQ(keys[5], (DoorSenseKey{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
}

TEST(DoorSense, BadKeysAreRefusedWithoutRepeatingThem) {
    // Every entry in the cases uses this text. The error must name the problem or the SF of the
    // bad entry, but must never echo a key, not even the eleven-digit entry of the SF9 case, which
    // the last check looks for.
    const char* secret = "5EC2E75EC2E7";
    struct Case {
        std::string conf;
        std::string mentions;
    } cases[] = {
        {R"({"door_sense_keys": "5EC2E75EC2E7"})", "six keys"},
        {R"({"door_sense_keys": ["5EC2E75EC2E7","5EC2E75EC2E7","5EC2E75EC2E7","5EC2E75EC2E7","5EC2E75EC2E7"]})", "six keys"},
        {R"({"door_sense_keys": ["5EC2E75EC2E7","5EC2E75EC2E7","5EC2E75EC2E","5EC2E75EC2E7","5EC2E75EC2E7","5EC2E75EC2E7"]})", "SF9"},
        {R"({"door_sense_keys": ["5EC2E75EC2E7","5EC2E75EC2E7","5EC2E75EC2E7","5EC2E75EC2E7","5EC2E75EC2E7","5EC2E75EC2EG"]})", "SF12"},
        {R"({"door_sense_keys": ["5EC2E75EC2E7",1,"5EC2E75EC2E7","5EC2E75EC2E7","5EC2E75EC2E7","5EC2E75EC2E7"]})", "SF8"},
    };
    // Entry i is the key for SF i+7, so bad entries at indexes 2, 5 and 1 are reported as SF9,
    // SF12 and SF8. A lone string or a list of five is reported as not being six keys.
    for (const auto& c : cases) {
        try {
            doorSenseKeysFromConf(parseJson(c.conf));
            ADD_FAILURE() << "accepted " << c.conf;
        } catch (const ValueError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            EXPECT_EQ(text.find("5EC2E75EC2E"), std::string::npos) << text;
        }
    }
}

TEST(DataRate, SpreadingFactorAndText) {
    // Codes 2 to 64, doubling each time, map to SF7 to SF12. Code 0 gives -1 and undefined, and
    // 126 gives -2 and MULTI. Any other code gives -3 and FSK followed by the number, as 1 and
    // 50000 show.
    struct Case {
        uint32_t code;
        int sf;
        const char* text;
    } cases[] = {
        {2, 7, "7"},     {4, 8, "8"},      {8, 9, "9"},           {16, 10, "10"},
        {32, 11, "11"},  {64, 12, "12"},   {0, -1, "undefined"},  {126, -2, "MULTI"},
        {50000, -3, "FSK50000"}, {1, -3, "FSK1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spreadingFactorOf(c.code), c.sf) << c.code;
        EXPECT_EQ(dataRateText(c.code), c.text) << c.code;
    }
}
