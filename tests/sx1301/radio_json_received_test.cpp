// The received-packet reader looks for each member where the writer puts it first: a record whose
// members come in another order, or with others among them, must read the same.
#include "sx1301/radio_json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace tavrin::sx1301;
using namespace tavrin::utils;

namespace {

lgw_pkt_rx_s sample() {
    lgw_pkt_rx_s p;
    std::memset(&p, 0, sizeof(p));
    p.freq_hz = 868100000;
    p.if_chain = 5;
    p.status = 0x11;
    p.count_us = 4000000001u;
    p.rf_chain = 1;
    p.modulation = 0x10;
    p.bandwidth = 2;
    p.datarate = 64;
    p.coderate = 3;
    p.rssi = -101.5f;
    p.snr = -3.25f;
    p.snr_min = -9.5f;
    p.snr_max = 1.75f;
    p.crc = 0x1234;
    p.size = 3;
    p.payload[0] = 0xAB;
    p.payload[1] = 0x00;
    p.payload[2] = 0xFF;
    p.payload[255] = 0x7E;
    return p;
}

// The same members, in the order given by `order` (indexes into the writer's order), with an
// unknown member in front when `extra`.
Json rearranged(const Json& written, const std::vector<std::size_t>& order, bool extra) {
    std::vector<std::pair<std::string, Json>> members;
    for (auto it = written.begin(); it != written.end(); ++it) members.emplace_back(it.key(), it.value());
    Json out = Json::object();
    if (extra) out["comment"] = "not read";
    for (std::size_t i : order) out[members.at(i).first] = members.at(i).second;
    return out;
}

}  // namespace

TEST(RadioJsonReceived, MembersAreFoundInAnyOrder) {
    const lgw_pkt_rx_s p = sample();
    const Json written = toJson(p);
    std::vector<std::size_t> forward, backward, swapped;
    for (std::size_t i = 0; i < 16; ++i) {
        forward.push_back(i);
        backward.push_back(15 - i);
        swapped.push_back(i ^ 1);  // neighbours change places
    }
    struct Row {
        const char* name;
        std::vector<std::size_t> order;
        bool extra;
    };
    for (const Row& row : {Row{"as written", forward, false}, Row{"extra member first", forward, true},
                           Row{"backwards", backward, false}, Row{"pairs swapped", swapped, true}}) {
        lgw_pkt_rx_s read = to<lgw_pkt_rx_s>(rearranged(written, row.order, row.extra));
        EXPECT_EQ(std::memcmp(&read, &p, sizeof p), 0) << row.name;
    }
}

TEST(RadioJsonReceived, PayloadEntriesKeepTheirLowBitsWhateverTheirSign) {
    Json j = toJson(sample());
    j["payload"] = Json::array({-1, 256, 511, -256, 18446744073709551615ull});
    lgw_pkt_rx_s p = to<lgw_pkt_rx_s>(j);
    EXPECT_EQ(std::vector<int>(p.payload, p.payload + 6), (std::vector<int>{255, 0, 255, 0, 255, 0}));
}
