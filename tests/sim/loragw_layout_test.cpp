// Our declaration of the concentrator library's structures must lay them out as the published
// ones are, member for member, so that the gateway runs on a real library too. Each table lists
// the published members in their published order with their published types; the expected
// offsets follow from the C layout rules of the platform, so a member out of order, of another
// type or missing shows as a wrong offset or size.
#include "loragw.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// One row per published member: where our declaration puts it and how big it is there, beside the
// size and alignment of the member's published type.
struct Member {
    const char* name;
    std::size_t offset;        // in our declaration
    std::size_t size;          // in our declaration
    std::size_t publishedSize;
    std::size_t publishedAlign;
};

// #field turns the member name into trace text, offsetof and sizeof(S::field) read our
// declaration, and sizeof/alignof of Published give the published type's natural placement; an
// array type such as uint8_t[256] counts 256 bytes with its element's alignment.
#define MEMBER(S, field, Published) \
    Member { #field, offsetof(S, field), sizeof(S::field), sizeof(Published), alignof(Published) }

// Rounds n up to the next multiple of a, which must be above zero: alignUp(5, 4) is (5 + 3) / 4 *
// 4 = 8, and an n already aligned stays as it is.
std::size_t alignUp(std::size_t n, std::size_t a) { return (n + a - 1) / a * a; }

// Checks the members against the natural layout of the published list; returns the struct size
// that layout gives.
std::size_t checkLayout(const char* structName, const std::vector<Member>& members) {
    // `end` is the first byte after the last member placed, `align` the strictest alignment seen
    // so far, which the struct size is rounded to at the end.
    std::size_t end = 0;
    std::size_t align = 1;
    for (const Member& m : members) {
        // Each failure names the struct and member, since the loop goes on after a mismatch.
        SCOPED_TRACE(std::string(structName) + "." + m.name);
        // Expected offsets are built from the published sizes, not ours, so a member of the wrong
        // size also moves every expected offset after it.
        const std::size_t expected = alignUp(end, m.publishedAlign);
        EXPECT_EQ(m.offset, expected);
        EXPECT_EQ(m.size, m.publishedSize);
        end = expected + m.publishedSize;
        align = std::max(align, m.publishedAlign);
    }
    // Trailing padding: for lgw_conf_lbt_chan_s a 4-byte uint32_t and a 2-byte uint16_t end at
    // byte 6, which rounds up to 8.
    return alignUp(end, align);
}

using radio_type = enum lgw_radio_type_e;

}  // namespace

TEST(LoragwLayout, StructuresFollowThePublishedMemberOrderAndTypes) {
    // Comparing sizeof with the computed size catches what the member rows cannot: members our
    // declaration has beyond the published list, or padding the published order would not give.
    EXPECT_EQ(sizeof(lgw_conf_board_s),
              checkLayout("lgw_conf_board_s", {MEMBER(lgw_conf_board_s, lorawan_public, bool),
                                                MEMBER(lgw_conf_board_s, clksrc, uint8_t)}));
    EXPECT_EQ(sizeof(lgw_conf_lbt_chan_s),
              checkLayout("lgw_conf_lbt_chan_s", {MEMBER(lgw_conf_lbt_chan_s, freq_hz, uint32_t),
                                                   MEMBER(lgw_conf_lbt_chan_s, scan_time_us, uint16_t)}));
    EXPECT_EQ(sizeof(lgw_conf_lbt_s),
              checkLayout("lgw_conf_lbt_s", {MEMBER(lgw_conf_lbt_s, enable, bool),
                                              MEMBER(lgw_conf_lbt_s, rssi_target, int8_t),
                                              MEMBER(lgw_conf_lbt_s, nb_channel, uint8_t),
                                              MEMBER(lgw_conf_lbt_s, channels, lgw_conf_lbt_chan_s[LBT_CHANNEL_FREQ_NB]),
                                              MEMBER(lgw_conf_lbt_s, rssi_offset, int8_t)}));
    // Traced: enable at 0, freq_hz aligned up to 4, rssi_offset at 8, type at 12 with the size and
    // alignment of our own lgw_radio_type_e, tx_enable at 16, tx_notch_freq aligned up to 20,
    // ending at 24.
    EXPECT_EQ(sizeof(lgw_conf_rxrf_s),
              checkLayout("lgw_conf_rxrf_s", {MEMBER(lgw_conf_rxrf_s, enable, bool),
                                               MEMBER(lgw_conf_rxrf_s, freq_hz, uint32_t),
                                               MEMBER(lgw_conf_rxrf_s, rssi_offset, float),
                                               MEMBER(lgw_conf_rxrf_s, type, radio_type),
                                               MEMBER(lgw_conf_rxrf_s, tx_enable, bool),
                                               MEMBER(lgw_conf_rxrf_s, tx_notch_freq, uint32_t)}));
    // sync_word is the one 8-byte member: after sync_word_size at 16 it is aligned up to 24, and
    // the struct ends at 32, the figures SizesOnLinuxTargets pins.
    EXPECT_EQ(sizeof(lgw_conf_rxif_s),
              checkLayout("lgw_conf_rxif_s", {MEMBER(lgw_conf_rxif_s, enable, bool),
                                               MEMBER(lgw_conf_rxif_s, rf_chain, uint8_t),
                                               MEMBER(lgw_conf_rxif_s, freq_hz, int32_t),
                                               MEMBER(lgw_conf_rxif_s, bandwidth, uint8_t),
                                               MEMBER(lgw_conf_rxif_s, datarate, uint32_t),
                                               MEMBER(lgw_conf_rxif_s, sync_word_size, uint8_t),
                                               MEMBER(lgw_conf_rxif_s, sync_word, uint64_t)}));
    EXPECT_EQ(sizeof(lgw_pkt_rx_s),
              checkLayout("lgw_pkt_rx_s", {MEMBER(lgw_pkt_rx_s, freq_hz, uint32_t),
                                            MEMBER(lgw_pkt_rx_s, if_chain, uint8_t),
                                            MEMBER(lgw_pkt_rx_s, status, uint8_t),
                                            MEMBER(lgw_pkt_rx_s, count_us, uint32_t),
                                            MEMBER(lgw_pkt_rx_s, rf_chain, uint8_t),
                                            MEMBER(lgw_pkt_rx_s, modulation, uint8_t),
                                            MEMBER(lgw_pkt_rx_s, bandwidth, uint8_t),
                                            MEMBER(lgw_pkt_rx_s, datarate, uint32_t),
                                            MEMBER(lgw_pkt_rx_s, coderate, uint8_t),
                                            MEMBER(lgw_pkt_rx_s, rssi, float),
                                            MEMBER(lgw_pkt_rx_s, snr, float),
                                            MEMBER(lgw_pkt_rx_s, snr_min, float),
                                            MEMBER(lgw_pkt_rx_s, snr_max, float),
                                            MEMBER(lgw_pkt_rx_s, crc, uint16_t),
                                            MEMBER(lgw_pkt_rx_s, size, uint16_t),
                                            MEMBER(lgw_pkt_rx_s, payload, uint8_t[256])}));
    EXPECT_EQ(sizeof(lgw_pkt_tx_s),
              checkLayout("lgw_pkt_tx_s", {MEMBER(lgw_pkt_tx_s, freq_hz, uint32_t),
                                            MEMBER(lgw_pkt_tx_s, tx_mode, uint8_t),
                                            MEMBER(lgw_pkt_tx_s, count_us, uint32_t),
                                            MEMBER(lgw_pkt_tx_s, rf_chain, uint8_t),
                                            MEMBER(lgw_pkt_tx_s, rf_power, int8_t),
                                            MEMBER(lgw_pkt_tx_s, modulation, uint8_t),
                                            MEMBER(lgw_pkt_tx_s, bandwidth, uint8_t),
                                            MEMBER(lgw_pkt_tx_s, datarate, uint32_t),
                                            MEMBER(lgw_pkt_tx_s, coderate, uint8_t),
                                            MEMBER(lgw_pkt_tx_s, invert_pol, bool),
                                            MEMBER(lgw_pkt_tx_s, f_dev, uint8_t),
                                            MEMBER(lgw_pkt_tx_s, preamble, uint16_t),
                                            MEMBER(lgw_pkt_tx_s, no_crc, bool),
                                            MEMBER(lgw_pkt_tx_s, no_header, bool),
                                            MEMBER(lgw_pkt_tx_s, size, uint16_t),
                                            MEMBER(lgw_pkt_tx_s, payload, uint8_t[256])}));
    EXPECT_EQ(sizeof(lgw_tx_gain_s),
              checkLayout("lgw_tx_gain_s", {MEMBER(lgw_tx_gain_s, dig_gain, uint8_t),
                                             MEMBER(lgw_tx_gain_s, pa_gain, uint8_t),
                                             MEMBER(lgw_tx_gain_s, dac_gain, uint8_t),
                                             MEMBER(lgw_tx_gain_s, mix_gain, uint8_t),
                                             MEMBER(lgw_tx_gain_s, rf_power, int8_t)}));
    EXPECT_EQ(sizeof(lgw_tx_gain_lut_s),
              checkLayout("lgw_tx_gain_lut_s", {MEMBER(lgw_tx_gain_lut_s, lut, lgw_tx_gain_s[TX_GAIN_LUT_SIZE_MAX]),
                                                 MEMBER(lgw_tx_gain_lut_s, size, uint8_t)}));
}

// The figures of the published structures on the 64-bit Linux targets (x86-64, AArch64) and on
// 32-bit ARM, whose layouts agree: what a real library built there expects.
TEST(LoragwLayout, SizesOnLinuxTargets) {
    // The enum's 4 bytes and the two array lengths feed the figures below: 8 LBT channels of 8
    // bytes give the 64-byte `channels` array, and 16 gain rows of 5 bytes give the 80-byte `lut`,
    // so lgw_tx_gain_lut_s is 81.
    EXPECT_EQ(sizeof(enum lgw_radio_type_e), 4u);
    EXPECT_EQ(LGW_RADIO_TYPE_SX1257, 2);
    EXPECT_EQ(LBT_CHANNEL_FREQ_NB, 8);
    EXPECT_EQ(TX_GAIN_LUT_SIZE_MAX, 16);
    // Each entry pairs our sizeof with the published figure; for lgw_conf_lbt_s, enable,
    // rssi_target and nb_channel fill bytes 0 to 2, channels runs from 4 to 68, rssi_offset takes
    // byte 68, and the channels' 4-byte alignment rounds 69 up to 72.
    const std::pair<const char*, std::pair<std::size_t, std::size_t>> sizes[] = {
        {"lgw_conf_board_s", {sizeof(lgw_conf_board_s), 2}},
        {"lgw_conf_lbt_chan_s", {sizeof(lgw_conf_lbt_chan_s), 8}},
        {"lgw_conf_lbt_s", {sizeof(lgw_conf_lbt_s), 72}},
        {"lgw_conf_rxrf_s", {sizeof(lgw_conf_rxrf_s), 24}},
        {"lgw_conf_rxif_s", {sizeof(lgw_conf_rxif_s), 32}},
        {"lgw_pkt_rx_s", {sizeof(lgw_pkt_rx_s), 300}},
        {"lgw_pkt_tx_s", {sizeof(lgw_pkt_tx_s), 288}},
        {"lgw_tx_gain_s", {sizeof(lgw_tx_gain_s), 5}},
        {"lgw_tx_gain_lut_s", {sizeof(lgw_tx_gain_lut_s), 81}},
    };
    // `name` labels the failure, s.first is our size and s.second the published one.
    for (const auto& [name, s] : sizes) EXPECT_EQ(s.first, s.second) << name;
    EXPECT_EQ(offsetof(lgw_conf_lbt_s, channels), 4u);
    EXPECT_EQ(offsetof(lgw_conf_lbt_s, rssi_offset), 68u);
    EXPECT_EQ(offsetof(lgw_conf_rxif_s, sync_word), 24u);
    // In lgw_pkt_rx_s the four floats end at 40 and the two uint16_t members at 44, where the
    // payload starts; its 256 bytes bring the struct to 300, already a multiple of 4.
    EXPECT_EQ(offsetof(lgw_pkt_rx_s, payload), 44u);
    // In lgw_pkt_tx_s the `size` member ends at 30, so the payload runs to 286 and the struct's
    // 4-byte alignment pads it to 288.
    EXPECT_EQ(offsetof(lgw_pkt_tx_s, payload), 30u);
}
