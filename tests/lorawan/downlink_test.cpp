/*
 * Tests the radio-side helpers used for downlinks: parsing and printing enum names, mapping
 * bandwidths to and from the concentrator's codes, the mode-checked accessors of LoraWanPacket,
 * conversion to lgw_pkt_tx_s, and time on air. Each test builds packets through the
 * LoraWanPacket::lora or ::fsk factories and then inspects the converted struct field by field.
 * Time on air is checked on hand-filled lgw_pkt_tx_s values against fixed microsecond figures.
 */
#include "lorawan/downlink.h"
#include "lorawan/lorawan_region.h"

#include "lorawan_test_util.h"

#include <gtest/gtest.h>

using namespace tavrin::lorawan;
using namespace tavrin::utils;

// Parsing ignores underscores and the case of every letter after the first, as the five accepted
// spellings show; normaliseEnumName drops underscores and keeps only the first letter upper case,
// e.g. AS_923_925 becomes As923925.
TEST(LorawanRegion, ParseEnumNormalisation) {
    for (const char* text : {"AS_923_925", "AS923925", "As923925", "AS_923925", "A_S_9_2_3_9_2_5"})
        EXPECT_EQ(parseEnum<Region>(text), Region::AS_923_925) << text;
    EXPECT_EQ(parseEnum<Region>("EU_433"), Region::EU_433);
    EXPECT_EQ(parseEnum<Region>("Us902928"), Region::US_902_928);
    // A lowercase first letter or a leading underscore is refused with ValueError, whose message
    // repeats the input as given: as_923_925 fails although As923925 parses.
    EXPECT_EQ(messageOf<ValueError>([] { parseEnum<Region>("as_923_925"); }), "Invalid enum value: as_923_925");
    EXPECT_EQ(messageOf<ValueError>([] { parseEnum<Region>(""); }), "Invalid enum value: ");
    EXPECT_EQ(messageOf<ValueError>([] { parseEnum<Region>("_AS923925"); }), "Invalid enum value: _AS923925");
    EXPECT_EQ(normaliseEnumName("AS_923_925"), "As923925");
    EXPECT_EQ(normaliseEnumName("EU_433"), "Eu433");
}

// toString gives the enumerator's own spelling, and an empty string for a value outside the enum
// such as Bandwidth 9; PacketMode parsing follows the same spelling rules as Region.
TEST(LorawanRadio, RadioEnumNamesAndParsing) {
    EXPECT_EQ(toString(SpreadingFactor::SF_12), "SF_12");
    EXPECT_EQ(toString(CodeRate::CR_4_8), "CR_4_8");
    EXPECT_EQ(toString(PacketMode::PM_LORA), "PM_LORA");
    EXPECT_EQ(toString(Bandwidth::BW_500), "BW_500");
    EXPECT_EQ(toString(static_cast<Bandwidth>(9)), "");
    for (const char* text : {"PM_LORA", "Pm_Lora", "PMLORA", "P_M_L_O_R_A"})
        EXPECT_EQ(parseEnum<PacketMode>(text), PacketMode::PM_LORA) << text;
    EXPECT_EQ(messageOf<ValueError>([] { parseEnum<PacketMode>("pm_lora"); }), "Invalid enum value: pm_lora");
    // SF7 parses as SF_7 because the missing underscore does not matter.
    EXPECT_EQ(parseEnum<SpreadingFactor>("SF7"), SpreadingFactor::SF_7);
}

// The concentrator's bandwidth codes both ways, for received frames and for transmissions.
TEST(LorawanRadio, BandwidthCodes) {
    // Case pairs each Bandwidth with its concentrator code constant and its width in kHz.
    struct Case {
        Bandwidth bw;
        uint8_t code;
        int kHz;
    };
    for (const Case& c : {Case{Bandwidth::BW_125, BW_125KHZ, 125}, Case{Bandwidth::BW_250, BW_250KHZ, 250},
                          Case{Bandwidth::BW_500, BW_500KHZ, 500}}) {
        // Each of the three LoRa widths must round-trip from enum to code and back, and report its
        // kHz figure.
        EXPECT_EQ(loraBandwidthCode(c.bw), c.code) << c.kHz;
        EXPECT_EQ(loraBandwidth(c.code), c.bw) << c.kHz;
        EXPECT_EQ(bandwidthKHz(c.bw), c.kHz);
    }
    // Codes with no Bandwidth counterpart, such as BW_UNDEFINED, BW_62K5HZ, BW_7K8HZ and 0xFF,
    // read back as nullopt.
    for (uint8_t code : {uint8_t{BW_UNDEFINED}, uint8_t{BW_62K5HZ}, uint8_t{BW_7K8HZ}, uint8_t{0xFF}})
        EXPECT_EQ(loraBandwidth(code), std::nullopt) << int{code};
    // In the other direction, an out-of-range enum value falls back to BW_UNDEFINED.
    EXPECT_EQ(loraBandwidthCode(static_cast<Bandwidth>(9)), BW_UNDEFINED);
}

// LoraWanPacket is keyed on its mode: LoRa-only accessors such as invert and sf throw
// LoraWanPacketFieldError on an FSK packet, bitrate throws on a LoRa one, and each message names
// the field.
TEST(LorawanRadio, VariantFieldsByMode) {
    LoraWanPacket fsk = LoraWanPacket::fsk(Bytes{1}, 10, 868000000, 50000, 25);
    EXPECT_EQ(messageOf<LoraWanPacketFieldError>([&] { fsk.invert(); }),
              "'invert' is not accessible using discriminant 'mode' of type 'LoraWanPacket'");
    EXPECT_EQ(messageOf<LoraWanPacketFieldError>([&] { fsk.sf(); }),
              "'sf' is not accessible using discriminant 'mode' of type 'LoraWanPacket'");
    LoraWanPacket lora = LoraWanPacket::lora(Bytes{1}, 14, 923200000, true, Bandwidth::BW_125,
                                             SpreadingFactor::SF_10, CodeRate::CR_4_5);
    EXPECT_EQ(messageOf<LoraWanPacketFieldError>([&] { lora.bitrate(); }),
              "'bitrate' is not accessible using discriminant 'mode' of type 'LoraWanPacket'");
}

// Case holds the expected lgw_pkt_tx_s codes. The datarate code doubles with each spreading factor
// step, from 0x02 for SF_7 to 0x40 for SF_12, and the bandwidth code falls as the width rises,
// from 0x03 for 125 kHz to 0x01 for 500 kHz.
TEST(LorawanRadio, LoraConversion) {
    struct Case {
        Bandwidth bw;
        SpreadingFactor sf;
        CodeRate cr;
        uint8_t bandwidth;
        uint32_t datarate;
        uint8_t coderate;
    };
    // The last case casts values outside each enum, and all three fields must convert to code 0
    // instead of throwing.
    for (const Case& c : {Case{Bandwidth::BW_125, SpreadingFactor::SF_10, CodeRate::CR_4_5, 0x03, 0x10, 0x01},
                          Case{Bandwidth::BW_250, SpreadingFactor::SF_7, CodeRate::CR_4_6, 0x02, 0x02, 0x02},
                          Case{Bandwidth::BW_500, SpreadingFactor::SF_8, CodeRate::CR_4_7, 0x01, 0x04, 0x03},
                          Case{Bandwidth::BW_125, SpreadingFactor::SF_9, CodeRate::CR_4_8, 0x03, 0x08, 0x04},
                          Case{Bandwidth::BW_125, SpreadingFactor::SF_11, CodeRate::CR_4_5, 0x03, 0x20, 0x01},
                          Case{Bandwidth::BW_125, SpreadingFactor::SF_12, CodeRate::CR_4_5, 0x03, 0x40, 0x01},
                          Case{static_cast<Bandwidth>(7), static_cast<SpreadingFactor>(9), static_cast<CodeRate>(8), 0,
                               0, 0}}) {
        // Every LoRa conversion fixes modulation 0x10, preamble 8, CRC and header on and f_dev 0;
        // the power -3 checks that rf_power keeps a negative value.
        lgw_pkt_tx_s tx = to_lgw_pkt_tx_s(LoraWanPacket::lora(Bytes{0xAA, 0xBB}, -3, 923200000, true, c.bw, c.sf, c.cr));
        EXPECT_EQ(tx.modulation, 0x10);
        EXPECT_EQ(tx.bandwidth, c.bandwidth);
        EXPECT_EQ(tx.datarate, c.datarate);
        EXPECT_EQ(tx.coderate, c.coderate);
        EXPECT_TRUE(tx.invert_pol);
        EXPECT_EQ(tx.preamble, 8);
        EXPECT_EQ(tx.freq_hz, 923200000u);
        EXPECT_EQ(tx.rf_power, -3);
        EXPECT_EQ(tx.tx_mode, 0);
        EXPECT_EQ(tx.f_dev, 0);
        EXPECT_FALSE(tx.no_crc);
        EXPECT_FALSE(tx.no_header);
        // size follows the payload length and the bytes past it stay zero, which payload[2] checks
        // for a two-byte payload.
        EXPECT_EQ(tx.size, 2);
        EXPECT_EQ(tx.payload[0], 0xAA);
        EXPECT_EQ(tx.payload[2], 0);
    }
}

// FSK sets modulation 0x20, carries the bitrate in datarate and the deviation in f_dev, and leaves
// bandwidth, coderate and polarity inversion off; an empty payload gives size 0.
TEST(LorawanRadio, FskConversionAndPayloadLimit) {
    lgw_pkt_tx_s tx = to_lgw_pkt_tx_s(LoraWanPacket::fsk(Bytes{}, 20, 868300000, 50000, 25));
    EXPECT_EQ(tx.modulation, 0x20);
    EXPECT_EQ(tx.datarate, 50000u);
    EXPECT_EQ(tx.f_dev, 25);
    EXPECT_EQ(tx.bandwidth, 0);
    EXPECT_EQ(tx.coderate, 0);
    EXPECT_FALSE(tx.invert_pol);
    EXPECT_EQ(tx.preamble, 8);
    EXPECT_EQ(tx.size, 0);

    // A 300-byte payload is cut to its first 256 bytes. Byte i holds i + 1, so the start must
    // survive, and index 255 holds 256 cast to uint8_t, which is 0.
    Bytes big(300);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i + 1);
    tx = to_lgw_pkt_tx_s(LoraWanPacket::fsk(big, 20, 868300000, 50000, 25));
    EXPECT_EQ(tx.size, 256);
    EXPECT_EQ(tx.payload[255], static_cast<uint8_t>(256));
    EXPECT_EQ(tx.payload[0], 1);
}

TEST(LorawanRadio, TimestampedPacketsCarryTheirCount) {
    LoraWanPacket p = LoraWanPacket::lora(Bytes{0x20}, 14, 868100000, true, Bandwidth::BW_125,
                                          SpreadingFactor::SF_7, CodeRate::CR_4_5);
    // Packets built by the factory start as immediate.
    EXPECT_EQ(p.txMode, TxMode::TX_IMMEDIATE);
    // The count of an immediate packet never reaches the concentrator.
    p.countUs = 1234;
    lgw_pkt_tx_s tx = to_lgw_pkt_tx_s(p);
    EXPECT_EQ(tx.tx_mode, IMMEDIATE);
    EXPECT_EQ(tx.count_us, 0u);

    // A timestamped packet passes its count through unchanged, even the largest 32-bit value
    // 4294967295.
    p.txMode = TxMode::TX_TIMESTAMPED;
    p.countUs = 4294967295u;
    tx = to_lgw_pkt_tx_s(p);
    EXPECT_EQ(tx.tx_mode, TIMESTAMPED);
    EXPECT_EQ(tx.count_us, 4294967295u);
    EXPECT_EQ(tx.freq_hz, 868100000u);
    EXPECT_EQ(toString(TxMode::TX_TIMESTAMPED), "TX_TIMESTAMPED");
}

// Reference figures of the usual LoRa and FSK time-on-air formulas.
TEST(LorawanRadio, TimeOnAir) {
    struct Case {
        const char* name;
        uint8_t modulation;
        uint8_t bandwidth;
        uint32_t datarate;
        uint16_t size;
        int64_t us;
    };
    // The 250 and 500 kHz SF7 rows are half and a quarter of the 125 kHz row (46336 / 2 = 23168,
    // 46336 / 4 = 11584), because time on air scales inversely with bandwidth; the BW_62K5HZ row
    // reuses the 125 kHz figure.
    const std::vector<Case> cases = {
        {"SF7 125 kHz, 13 bytes", MOD_LORA, BW_125KHZ, DR_LORA_SF7, 13, 46336},
        {"SF12 125 kHz, 64 bytes (low data rate optimisation)", MOD_LORA, BW_125KHZ, DR_LORA_SF12, 64, 2793472},
        {"SF10 125 kHz, 17 bytes", MOD_LORA, BW_125KHZ, DR_LORA_SF10, 17, 329728},
        {"SF12 125 kHz, 17 bytes", MOD_LORA, BW_125KHZ, DR_LORA_SF12, 17, 1318912},
        {"SF7 250 kHz, 13 bytes", MOD_LORA, BW_250KHZ, DR_LORA_SF7, 13, 23168},
        {"SF7 500 kHz, 13 bytes", MOD_LORA, BW_500KHZ, DR_LORA_SF7, 13, 11584},
        {"SF7, a bandwidth code other than LoRa's three counts as 125 kHz", MOD_LORA, BW_62K5HZ, DR_LORA_SF7, 13, 46336},
        {"FSK 50 kbit/s, 17 bytes", MOD_FSK, 0, 50000, 17, 4960},
    };
    for (const Case& c : cases) {
        // Zero-initialised, so fields the loop leaves unset, such as no_crc and no_header, stay
        // off; FSK rows use coderate 0.
        lgw_pkt_tx_s tx{};
        tx.modulation = c.modulation;
        tx.bandwidth = c.bandwidth;
        tx.datarate = c.datarate;
        tx.coderate = c.modulation == MOD_LORA ? CR_LORA_4_5 : 0;
        tx.preamble = 8;
        tx.size = c.size;
        EXPECT_EQ(timeOnAir(tx).count(), c.us) << c.name;
    }
}
