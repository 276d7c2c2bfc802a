/*
 * Checks decodeClimateSensor and parseClimateSensor on one fixed radio frame whose payload changes
 * from test to test. frameWith fills every radio field with the same values, so every log line
 * starts with kHead, and each case compares only the payload-dependent tail and the JSON content.
 * Fields are decoded only as far as the payload reaches. Non-finite readings become JSON null
 * while the line shows their float text. A missing fPort is dropped from the content and left
 * empty in the line.
 */
#include "worker/format/climate_sensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tavrin::utils;
using namespace tavrin::worker;

namespace {

// Builds the frame that kHead describes, with the payload as the only input. Callers may change
// any other field afterwards, as FrameWithoutFPort and OtherRadioTexts do.
ClimateFrame frameWith(const std::vector<uint8_t>& payload) {
    ClimateFrame f;
    f.devAddr = {0x26, 0x01, 0x1B, 0xDA};
    f.fCnt = {0x2A, 0x01};
    f.fPort = 2;
    // 923200000 Hz is written in the line divided by a million, as freq=923.2.
    f.freqHz = 923200000;
    f.rssi = -57.0f;
    // Data rate code 16 is written as data_rate=10, the mapping that
    // DataRate.SpreadingFactorAndText checks in the door sense tests.
    f.datarate = 16;
    // 7.8f is not exact in a float, so its widened double prints as 7.800000190734863 in kHead.
    // The SNR bounds -2.25 and 9.5 are exact and print short.
    f.snr = 7.8f;
    f.snrMin = -2.25f;
    f.snrMax = 9.5f;
    f.frmPayload = payload;
    return f;
}

// The prefix every case expects: devAddr bytes in upper-case hex, fCnt bytes as a decimal list,
// frequency in MHz and the data rate as its text rather than its code.
const std::string kHead =
    " devAddr=26011BDA fCnt=[42, 1] fPort=2 freq=923.2 rssi=-57.0 data_rate=10 snr=7.800000190734863"
    " snr_min=-2.25 snr_max=9.5";

}  // namespace

// The payload is cut after 11, 10, 9, 7, 6, 5 and 0 bytes of the same reading. Numbers in the
// content are written by the JSON writer (the shortest text that reads back exactly), those in
// the line as float text ("%.16g").
TEST(ClimateSensor, DecodesTheFieldsThePayloadReaches) {
    // By length: 5 bytes yield no field, 6 and 7 give temperature2 and pressure, 9 adds
    // temperature1 and 10 adds vcc. The 11th byte only shows in the payload hex. The content never
    // holds a field the line lacks.
    const std::vector<uint8_t> full = {0x77, 0x74, 0x00, 0x50, 0x7D, 0x44, 0x66, 0x66, 0xE4, 0x0C, 0xAB};
    struct Case {
        size_t length;
        std::string tail;
        std::string content;
    } cases[] = {
        {11,
         " temperature2=25.0 pressure=1013.25 temperature1=23.43692749023437 vcc=3300 payload[11]=777400507D446666E40CAB",
         R"({"deviceType":"climate_sensor","devAddr":"26011BDA","fPort":2,"temperature2":25.0,"pressure":1013.25,"temperature1":23.436927490234375,"vcc":3300})"},
        {10,
         " temperature2=25.0 pressure=1013.25 temperature1=23.43692749023437 vcc=3300 payload[10]=777400507D446666E40C",
         R"({"deviceType":"climate_sensor","devAddr":"26011BDA","fPort":2,"temperature2":25.0,"pressure":1013.25,"temperature1":23.436927490234375,"vcc":3300})"},
        {9, " temperature2=25.0 pressure=1013.25 temperature1=23.43692749023437 payload[9]=777400507D446666E4",
         R"({"deviceType":"climate_sensor","devAddr":"26011BDA","fPort":2,"temperature2":25.0,"pressure":1013.25,"temperature1":23.436927490234375})"},
        {7, " temperature2=25.0 pressure=1013.25 payload[7]=777400507D4466",
         R"({"deviceType":"climate_sensor","devAddr":"26011BDA","fPort":2,"temperature2":25.0,"pressure":1013.25})"},
        {6, " temperature2=25.0 pressure=1013.25 payload[6]=777400507D44",
         R"({"deviceType":"climate_sensor","devAddr":"26011BDA","fPort":2,"temperature2":25.0,"pressure":1013.25})"},
        {5, " payload[5]=777400507D", R"({"deviceType":"climate_sensor","devAddr":"26011BDA","fPort":2})"},
        {0, " payload[0]=", R"({"deviceType":"climate_sensor","devAddr":"26011BDA","fPort":2})"},
    };
    for (const auto& c : cases) {
        // Each case is a prefix of the same full reading, cut to c.length bytes.
        const std::vector<uint8_t> payload(full.begin(), full.begin() + static_cast<long>(c.length));
        const auto decoded = decodeClimateSensor(frameWith(payload));
        // Streaming c.length names the failing case in the message.
        EXPECT_EQ(decoded.logText, kHead + c.tail) << c.length;
        EXPECT_EQ(decoded.content.dump(), c.content) << c.length;
    }
}

TEST(ClimateSensor, ExactValuesOfTheExample) {
    const std::vector<uint8_t> payload = {0x77, 0x74, 0x00, 0x50, 0x7D, 0x44, 0x66, 0x66, 0xE4, 0x0C};
    // parseClimateSensor returns optional fields. They are dereferenced directly because this
    // ten-byte payload reaches all four.
    const ClimateSensor c = parseClimateSensor(payload);
    EXPECT_EQ(*c.temperature2, 25.0);
    EXPECT_EQ(*c.pressure, 1013.25);
    // The expected value uses the same expression and order of operations, so it must match to the
    // last bit. The content check below then demands the JSON carries that very double.
    EXPECT_EQ(*c.temperature1, 26214 * 175.72 / 65536 - 46.85);
    EXPECT_EQ(*c.vcc, 3300);
    const auto decoded = decodeClimateSensor(frameWith(payload));
    EXPECT_EQ(decoded.content["temperature1"].get<double>(), *c.temperature1);
}

TEST(ClimateSensor, FrameWithoutFPort) {
    ClimateFrame f = frameWith({});
    // Clearing fPort leaves an empty value between its neighbours in the line and removes the key
    // from the content altogether.
    f.fPort.reset();
    const auto decoded = decodeClimateSensor(f);
    EXPECT_NE(decoded.logText.find(" fPort= freq="), std::string::npos) << decoded.logText;
    EXPECT_FALSE(decoded.content.contains("fPort"));
    EXPECT_EQ(decoded.content.dump(), R"({"deviceType":"climate_sensor","devAddr":"26011BDA"})");
}

TEST(ClimateSensor, NonFinitePressureIsNullInTheContent) {
    struct Case {
        std::vector<uint8_t> pressureBytes;  // little-endian IEEE 754 single
        std::string text;
    } cases[] = {
        {{0x00, 0x00, 0x80, 0x7F}, "inf"},
        {{0x00, 0x00, 0x80, 0xFF}, "-inf"},
        {{0x00, 0x00, 0xC0, 0x7F}, "nan"},
    };
    for (const auto& c : cases) {
        // The first two bytes of the full reading stay in front, so temperature2 still reads 25.0
        // and only the pressure changes; the line then reports payload[6].
        std::vector<uint8_t> payload = {0x77, 0x74};
        payload.insert(payload.end(), c.pressureBytes.begin(), c.pressureBytes.end());
        const auto decoded = decodeClimateSensor(frameWith(payload));
        EXPECT_TRUE(decoded.content["pressure"].is_null()) << c.text;
        EXPECT_EQ(decoded.content["temperature2"], 25.0);
        // The non-finite value is written as inf, -inf or nan and is followed directly by the
        // payload hex.
        EXPECT_NE(decoded.logText.find(" pressure=" + c.text + " payload[6]="), std::string::npos) << decoded.logText;
        // The document stays valid JSON that reads back.
        EXPECT_EQ(parseJson(decoded.content.dump()), decoded.content);
    }
}

TEST(ClimateSensor, OtherRadioTexts) {
    ClimateFrame f = frameWith({});
    // Code 0 has no spreading factor and is written as undefined. The values -7.25 and -120.5 are
    // exact in a float, so they print without the long tail that 7.8 had.
    f.datarate = 0;
    f.freqHz = 868100000;
    f.rssi = -120.5f;
    f.snr = -7.25f;
    f.fCnt = {0xFF, 0x00};
    const auto decoded = decodeClimateSensor(f);
    EXPECT_EQ(decoded.logText,
              " devAddr=26011BDA fCnt=[255, 0] fPort=2 freq=868.1 rssi=-120.5 data_rate=undefined snr=-7.25"
              " snr_min=-2.25 snr_max=9.5 payload[0]=");
}
