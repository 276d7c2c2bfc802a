/*
 * Tests udpEncode and rxpkJson, which turn a received record into a datagram for a forwarding
 * destination. The datagram is a 12-byte header holding a 16-bit token, stored low byte first, and
 * the destination's eight-byte id. The JSON text follows, with a single rxpk object. Errors
 * surface as CatchableError subclasses: ValueError for an unknown modulation, checked first, and
 * IndexError for a size above 256. When no token is given, one is drawn for each datagram from the
 * process-wide generator behind nextRandom, which must also hold up under concurrent callers.
 */
#include "worker/udp_packet.h"

#include "utils/random.h"
#include "worker_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using tavrin::config::ForwardConf;
using namespace tavrin::lorawan;
using namespace tavrin::utils;
using namespace tavrin::worker;
using namespace worker_test;

namespace {

ForwardConf destination() {
    ForwardConf d;
    d.id = {0xAA, 0x55, 0x5A, 0x00, 0x00, 0x00, 0x01, 0x01};
    d.address = "127.0.0.1";
    d.port = 1700;
    return d;
}

// A 3-byte LoRa frame with a good CRC at SF7 and 125 kHz.
lgw_pkt_rx_s example() {
    // rssi -41.5 sits exactly on a half so the JSON shows rounding to -42, and snr 9.8 shows the
    // one-decimal lsnr.
    lgw_pkt_rx_s r = record(Bytes{1, 2, 3}, STAT_CRC_OK, DR_LORA_SF7);
    r.count_us = 3512348611u;
    r.if_chain = 2;
    r.rf_chain = 0;
    r.freq_hz = 923400000;
    r.snr = 9.8f;
    r.rssi = -41.5f;
    return r;
}

// Encodes with a drawn token and reports the error text, storing the error's kind name through
// `kind`. It returns "<no error>" when encoding succeeds, and leaves `kind` untouched in that
// case.
std::string errorOf(const lgw_pkt_rx_s& r, std::string* kind) {
    try {
        udpEncode(destination(), r);
    } catch (const CatchableError& e) {
        *kind = e.kind();
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(WorkerUdpPacket, ExampleDatagramByteForByte) {
    // Passing the token 0xBEEF explicitly makes the header predictable. Without it the token is
    // drawn at random, as in the last tests.
    const Bytes datagram = udpEncode(destination(), example(), 0xBEEF);
    // 923400000 Hz is written in MHz with six decimals, datarate SF7 and 125 kHz bandwidth join
    // into "SF7BW125", and "AQID" is the Base64 encoding of the bytes 1, 2, 3.
    const std::string json =
        R"({"rxpk":[{"tmst":3512348611,"chan":2,"rfch":0,"freq":923.400000,"stat":1,"modu":"LORA",)"
        R"("datr":"SF7BW125","codr":"4/5","lsnr":9.8,"rssi":-42,"size":3,"data":"AQID"}]})";
    // The token 0xBEEF appears as EF BE at bytes 1 and 2. The id fills bytes 4 to 11, so the JSON
    // starts at offset 12.
    Bytes expected = {0x02, 0xEF, 0xBE, 0x00, 0xAA, 0x55, 0x5A, 0x00, 0x00, 0x00, 0x01, 0x01};
    expected.insert(expected.end(), json.begin(), json.end());
    EXPECT_EQ(datagram, expected);
    EXPECT_EQ(std::string(datagram.begin() + 12, datagram.end()), json);
    EXPECT_TRUE(Json::accept(json));
}

TEST(WorkerUdpPacket, MembersOfTheJsonText) {
    const std::string head = R"({"rxpk":[{"tmst":3512348611,"chan":2,"rfch":0,"freq":923.400000,)";
    struct Case {
        const char* name;
        std::function<void(lgw_pkt_rx_s&)> change;
        std::string json;
    };
    // Status maps to stat as CRC good 1, bad -1, none 0, and anything else also 0. FSK drops codr
    // and lsnr and gives datr as a bare number. NaN signal figures become -32768, while infinities
    // and overflow clamp to the 16-bit range. The data member is Base64 of the first size bytes of
    // the stored payload, so size 4 picks up the 0xFF written at index 3 and gives "AQID/w==".
    const std::vector<Case> cases = {
        {"bad CRC", [](lgw_pkt_rx_s& r) { r.status = STAT_CRC_BAD; },
         head + R"("stat":-1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":9.8,"rssi":-42,"size":3,"data":"AQID"}]})"},
        {"no CRC", [](lgw_pkt_rx_s& r) { r.status = STAT_NO_CRC; },
         head + R"("stat":0,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":9.8,"rssi":-42,"size":3,"data":"AQID"}]})"},
        {"unknown status keeps valid JSON", [](lgw_pkt_rx_s& r) { r.status = 0x00; },
         head + R"("stat":0,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":9.8,"rssi":-42,"size":3,"data":"AQID"}]})"},
        {"FSK", [](lgw_pkt_rx_s& r) { r.modulation = MOD_FSK; r.datarate = 50000; },
         head + R"("stat":1,"modu":"FSK","datr":50000,"rssi":-42,"size":3,"data":"AQID"}]})"},
        {"SF9, 250 kHz, 4/6, codr off", [](lgw_pkt_rx_s& r) { r.datarate = DR_LORA_SF9; r.bandwidth = BW_250KHZ; r.coderate = 0; },
         head + R"("stat":1,"modu":"LORA","datr":"SF9BW250","codr":"OFF","lsnr":9.8,"rssi":-42,"size":3,"data":"AQID"}]})"},
        {"SF12, 500 kHz, 4/8", [](lgw_pkt_rx_s& r) { r.datarate = DR_LORA_SF12; r.bandwidth = BW_500KHZ; r.coderate = CR_LORA_4_8; },
         head + R"("stat":1,"modu":"LORA","datr":"SF12BW500","codr":"4/8","lsnr":9.8,"rssi":-42,"size":3,"data":"AQID"}]})"},
        {"unknown codes", [](lgw_pkt_rx_s& r) { r.datarate = 126; r.bandwidth = BW_62K5HZ; r.coderate = 7; },
         head + R"("stat":1,"modu":"LORA","datr":"SF?BW?","codr":"?","lsnr":9.8,"rssi":-42,"size":3,"data":"AQID"}]})"},
        {"rssi -41.4, negative snr", [](lgw_pkt_rx_s& r) { r.rssi = -41.4f; r.snr = -12.25f; },
         head + R"("stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":-12.2,"rssi":-41,"size":3,"data":"AQID"}]})"},
        {"rssi halves away from zero", [](lgw_pkt_rx_s& r) { r.rssi = 0.5f; r.snr = 0.05f; },
         head + R"("stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":0.1,"rssi":1,"size":3,"data":"AQID"}]})"},
        {"signal figures that are not numbers take the lowest value",
         [](lgw_pkt_rx_s& r) { r.rssi = std::nanf(""); r.snr = -std::nanf(""); },
         head + R"("stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":-32768.0,"rssi":-32768,"size":3,"data":"AQID"}]})"},
        {"infinite signal figures take the bounds",
         [](lgw_pkt_rx_s& r) { r.rssi = INFINITY; r.snr = -INFINITY; },
         head + R"("stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":-32768.0,"rssi":32767,"size":3,"data":"AQID"}]})"},
        {"signal figures beyond 16 bits take the bounds",
         [](lgw_pkt_rx_s& r) { r.rssi = -1e30f; r.snr = 40000.0f; },
         head + R"("stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":32767.0,"rssi":-32768,"size":3,"data":"AQID"}]})"},
        {"size 0", [](lgw_pkt_rx_s& r) { r.size = 0; },
         head + R"("stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":9.8,"rssi":-42,"size":0,"data":""}]})"},
        {"size beyond the written bytes reads the payload as stored", [](lgw_pkt_rx_s& r) { r.size = 4; r.payload[3] = 0xFF; },
         head + R"("stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":9.8,"rssi":-42,"size":4,"data":"AQID/w=="}]})"},
    };
    for (const Case& c : cases) {
        lgw_pkt_rx_s r = example();
        c.change(r);
        // The token value is irrelevant here, since only the text after the 12-byte header is
        // compared.
        const Bytes datagram = udpEncode(destination(), r, 1);
        const std::string json(datagram.begin() + 12, datagram.end());
        EXPECT_EQ(json, c.json) << c.name;
        EXPECT_TRUE(Json::accept(json)) << c.name;
    }

    // Frequencies in fixed notation with six decimals.
    for (auto [hz, text] : std::vector<std::pair<uint32_t, std::string>>{
             {868100000, "868.100000"}, {923200001, "923.200001"}, {0, "0.000000"}, {4294967295u, "4294.967295"}}) {
        // 4294967295 is the largest uint32_t. Divided by a million it gives 4294.967295, and six
        // decimals show it exactly without rounding.
        lgw_pkt_rx_s r = example();
        r.freq_hz = hz;
        EXPECT_NE(rxpkJson(r).find("\"freq\":" + text + ","), std::string::npos) << text;
    }
}

// Records of random bits (every float pattern, infinities and NaNs included; modulations and sizes
// mostly valid so that most records have a datagram): each one either has no datagram, for an
// unknown modulation or a size above 256, or one whose text a strict JSON parser reads with every
// member of the expected kind.
TEST(WorkerUdpPacket, RandomRecordsGiveValidJsonOrNoDatagram) {
    // A fixed seed repeats the same 20000 records on every run, so a failure can be reproduced.
    std::mt19937_64 random(20240611);
    const uint8_t modulations[] = {MOD_LORA, MOD_LORA, MOD_FSK, 0, 1, 0x30, 255};
    int encoded = 0;
    for (int i = 0; i < 20000; ++i) {
        lgw_pkt_rx_s r;
        auto* bytes = reinterpret_cast<uint8_t*>(&r);
        // Filling every byte at random lets the float fields take any bit pattern, including NaNs
        // and infinities.
        for (std::size_t k = 0; k < sizeof r; ++k) bytes[k] = static_cast<uint8_t>(random());
        r.modulation = modulations[random() % std::size(modulations)];
        // Seven records in eight get a size from 0 to 256. The rest keep a random 16-bit size,
        // which lies above 256 in almost all cases and exercises the IndexError path.
        if (random() % 8 != 0) r.size = static_cast<uint16_t>(random() % 257);
        std::string text;
        try {
            text = rxpkJson(r);
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown modulation " + std::to_string(r.modulation));
            continue;
        } catch (const IndexError&) {
            EXPECT_GT(r.size, 256);
            continue;
        }
        ++encoded;
        Json j;
        try {
            j = Json::parse(text);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << ": " << text;
            break;
        }
        const Json& p = j["rxpk"][0];
        ASSERT_TRUE(p["rssi"].is_number_integer()) << text;
        EXPECT_GE(p["rssi"].get<int64_t>(), -32768);
        EXPECT_LE(p["rssi"].get<int64_t>(), 32767);
        EXPECT_TRUE(p["freq"].is_number() && p["tmst"].is_number_unsigned() && p["stat"].is_number_integer()) << text;
        EXPECT_EQ(p["size"], r.size);
        if (r.modulation == MOD_LORA) {
            ASSERT_TRUE(p["lsnr"].is_number()) << text;
            EXPECT_GE(p["lsnr"].get<double>(), -32768.0);
            EXPECT_LE(p["lsnr"].get<double>(), 32767.0);
        } else {
            // A record that is not LoRa but still encodes must carry its datarate as an unsigned
            // number.
            EXPECT_TRUE(p["datr"].is_number_unsigned()) << text;
        }
    }
    // Requires more than a quarter of the records to encode, so the error paths cannot hide the
    // checks above.
    EXPECT_GT(encoded, 5000);
}

TEST(WorkerUdpPacket, LargestFrameAndErrors) {
    // 256 bytes form 86 Base64 groups of four characters, 344 in all, and the whole datagram must
    // still fit in kUdpBufferSize.
    lgw_pkt_rx_s r = record(Bytes(256, 0xFF));
    const Bytes datagram = udpEncode(destination(), r, 7);
    const Json parsed = Json::parse(std::string(datagram.begin() + 12, datagram.end()));
    EXPECT_EQ(parsed["rxpk"][0]["size"], 256);
    EXPECT_EQ(parsed["rxpk"][0]["data"].get<std::string>().size(), 344u);
    EXPECT_LT(datagram.size(), static_cast<size_t>(kUdpBufferSize));

    std::string kind;
    // One byte past the limit fails with a message naming index 256, the first index out of range.
    r.size = 257;
    EXPECT_EQ(errorOf(r, &kind), "index 256 not in 0 .. 255");
    EXPECT_EQ(kind, "IndexError");

    r = example();
    r.modulation = 0x30;
    EXPECT_EQ(errorOf(r, &kind), "Unknown modulation 48");
    EXPECT_EQ(kind, "ValueError");
    r.size = 300;  // the modulation comes first
    EXPECT_EQ(errorOf(r, &kind), "Unknown modulation 48");
}

TEST(WorkerUdpPacket, EveryDatagramDrawsItsOwnToken) {
    // Two datagrams of one frame to two ports differ only in their tokens; among eight, equal
    // tokens throughout would mean the token is not drawn per datagram.
    ForwardConf a = destination();
    ForwardConf b = destination();
    b.port = 1701;
    const lgw_pkt_rx_s r = example();
    std::set<uint16_t> tokens;
    for (int i = 0; i < 4; ++i) {
        const Bytes da = udpEncode(a, r);
        const Bytes db = udpEncode(b, r);
        ASSERT_EQ(da.size(), db.size());
        // Bytes 1 and 2 hold the token, so comparing from byte 3 onward checks that the port
        // changes nothing else.
        EXPECT_TRUE(std::equal(da.begin() + 3, da.end(), db.begin() + 3));
        // Reads the token back low byte first, matching the header layout of the example datagram.
        tokens.insert(static_cast<uint16_t>(da[1] | da[2] << 8));
        tokens.insert(static_cast<uint16_t>(db[1] | db[2] << 8));
    }
    EXPECT_GT(tokens.size(), 1u);
}

TEST(WorkerUdpPacket, ProcessGeneratorFromManyThreads) {
    // Four threads each draw 1000 values, and all 4000 values must be distinct.
    std::vector<std::vector<uint64_t>> drawn(4);
    std::vector<std::thread> threads;
    for (auto& out : drawn) {
        threads.emplace_back([&out] {
            for (int i = 0; i < 1000; ++i) out.push_back(nextRandom());
        });
    }
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto& out : drawn) all.insert(out.begin(), out.end());
    EXPECT_EQ(all.size(), 4000u);  // one sequence shared without repeats or torn state
}
