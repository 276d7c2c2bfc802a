/*
 * Builds the transmit record LoraWanPacket as a tagged pair of LoRa and FSK settings, turns it
 * into the concentrator library's lgw_pkt_tx_s, and estimates how long that structure's frame
 * stays on air. The factories fill the shared fields and then call setLora or setFsk, which set
 * the discriminant and reset the other variant's fields. Each variant getter checks mode_ and
 * throws through notAccessible, and to_lgw_pkt_tx_s reads only the getters of the active mode.
 * timeOnAir takes the converted structure rather than the packet, so it sees the preamble, CRC and
 * header settings that the conversion fixed.
 */
#include "lorawan/downlink.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavrin::lorawan {

namespace {
// Shared by the six variant getters so that the error text names the field asked for; it never
// returns.
[[noreturn]] void notAccessible(const char* field) {
    throw LoraWanPacketFieldError(std::string("'") + field +
                                  "' is not accessible using discriminant 'mode' of type 'LoraWanPacket'");
}
}  // namespace

LoraWanPacket LoraWanPacket::lora(Bytes payload, int8_t power, uint32_t freq, bool invert, Bandwidth bw,
                                  SpreadingFactor sf, CodeRate cr) {
    LoraWanPacket p;
    p.payload = std::move(payload);
    p.power = power;
    p.freq = freq;
    p.setLora(invert, bw, sf, cr);
    return p;
}

LoraWanPacket LoraWanPacket::fsk(Bytes payload, int8_t power, uint32_t freq, uint32_t bitrate, uint8_t fdev) {
    LoraWanPacket p;
    p.payload = std::move(payload);
    p.power = power;
    p.freq = freq;
    p.setFsk(bitrate, fdev);
    return p;
}

bool LoraWanPacket::invert() const {
    if (mode_ != PacketMode::PM_LORA) notAccessible("invert");
    return invert_;
}
Bandwidth LoraWanPacket::bw() const {
    if (mode_ != PacketMode::PM_LORA) notAccessible("bw");
    return bw_;
}
SpreadingFactor LoraWanPacket::sf() const {
    if (mode_ != PacketMode::PM_LORA) notAccessible("sf");
    return sf_;
}
CodeRate LoraWanPacket::cr() const {
    if (mode_ != PacketMode::PM_LORA) notAccessible("cr");
    return cr_;
}
uint32_t LoraWanPacket::bitrate() const {
    if (mode_ != PacketMode::PM_FSK) notAccessible("bitrate");
    return bitrate_;
}
uint8_t LoraWanPacket::fdev() const {
    if (mode_ != PacketMode::PM_FSK) notAccessible("fdev");
    return fdev_;
}

// Zeroes bitrate_ and fdev_ here, and setFsk resets the LoRa fields to their defaults, so the
// inactive variant holds fixed values after every switch.
void LoraWanPacket::setLora(bool invert, Bandwidth bw, SpreadingFactor sf, CodeRate cr) {
    mode_ = PacketMode::PM_LORA;
    invert_ = invert;
    bw_ = bw;
    sf_ = sf;
    cr_ = cr;
    bitrate_ = 0;
    fdev_ = 0;
}

void LoraWanPacket::setFsk(uint32_t bitrate, uint8_t fdev) {
    mode_ = PacketMode::PM_FSK;
    bitrate_ = bitrate;
    fdev_ = fdev;
    invert_ = false;
    bw_ = Bandwidth::BW_125;
    sf_ = SpreadingFactor::SF_7;
    cr_ = CodeRate::CR_4_5;
}

// Compares the common fields first, with countUs compared even for immediate packets, then only
// the active variant's fields; the other mode's fields are not compared.
bool LoraWanPacket::operator==(const LoraWanPacket& o) const {
    if (payload != o.payload || power != o.power || freq != o.freq || mode_ != o.mode_ || txMode != o.txMode ||
        countUs != o.countUs)
        return false;
    if (mode_ == PacketMode::PM_LORA) return invert_ == o.invert_ && bw_ == o.bw_ && sf_ == o.sf_ && cr_ == o.cr_;
    return bitrate_ == o.bitrate_ && fdev_ == o.fdev_;
}

lgw_pkt_tx_s to_lgw_pkt_tx_s(const LoraWanPacket& packet) {
    lgw_pkt_tx_s tx;
    // Zeroing first leaves at 0 every field that the code below does not set.
    std::memset(&tx, 0, sizeof(tx));
    tx.freq_hz = packet.freq;
    if (packet.txMode == TxMode::TX_TIMESTAMPED) {
        tx.tx_mode = TIMESTAMPED;
        tx.count_us = packet.countUs;
    } else {
        tx.tx_mode = IMMEDIATE;
        tx.count_us = 0;
    }
    tx.rf_chain = 0;
    tx.rf_power = packet.power;
    if (packet.mode() == PacketMode::PM_LORA) {
        tx.modulation = MOD_LORA;
        tx.bandwidth = loraBandwidthCode(packet.bw());
        // Goes from enumeration to number to library code: SF_9 gives 9, then
        // kLoraDatarateCodes[2], which is DR_LORA_SF9.
        tx.datarate = loraDatarateCode(spreadingFactorNumber(packet.sf()));
        switch (packet.cr()) {
            case CodeRate::CR_4_5: tx.coderate = CR_LORA_4_5; break;
            case CodeRate::CR_4_6: tx.coderate = CR_LORA_4_6; break;
            case CodeRate::CR_4_7: tx.coderate = CR_LORA_4_7; break;
            case CodeRate::CR_4_8: tx.coderate = CR_LORA_4_8; break;
            // Reached only by a value outside the four enumerators.
            default: tx.coderate = 0; break;
        }
        tx.invert_pol = packet.invert();
        tx.f_dev = 0;
    } else {
        tx.modulation = MOD_FSK;
        tx.bandwidth = 0;
        // For FSK the datarate field carries the bit rate itself, not a code.
        tx.datarate = packet.bitrate();
        tx.coderate = 0;
        tx.invert_pol = false;
        tx.f_dev = packet.fdev();
    }
    tx.preamble = 8;
    tx.no_crc = false;
    tx.no_header = false;
    // Longer payloads are cut to the library buffer's size, and tx.size reports the cut length.
    std::size_t size = std::min<std::size_t>(packet.payload.size(), sizeof(tx.payload));
    tx.size = static_cast<uint16_t>(size);
    // Skipped for an empty payload, whose data() need not point at storage.
    if (size > 0) std::memcpy(tx.payload, packet.payload.data(), size);
    return tx;
}

std::chrono::microseconds timeOnAir(const lgw_pkt_tx_s& p) {
    const double preamble = p.preamble;
    if (p.modulation == MOD_FSK) {
        const double bits = (preamble + 3 + 1 + p.size + 2) * 8.0;
        // A zero bit rate would divide by zero, so it counts as 50 kbit/s. Example: preamble 8 and
        // 10 bytes give (8+3+1+10+2)*8 = 192 bits, which is 3840 µs at 50 kbit/s.
        const double rate = p.datarate == 0 ? 50000.0 : p.datarate;
        return std::chrono::microseconds(std::llround(bits / rate * 1e6));
    }
    int sf = loraSpreadingFactor(p.datarate);
    if (sf == 0) sf = 7;
    const double bw = bandwidthKHz(loraBandwidth(p.bandwidth).value_or(Bandwidth::BW_125)) * 1e3;
    const double symbol = std::ldexp(1.0, sf) / bw;  // seconds
    // Low data rate optimisation: SF11 at 125 kHz gives 2048/125000 = 16.384 ms per symbol, so
    // lowRate is 1, while SF10 gives 8.192 ms and 0.
    const int lowRate = symbol > 0.016 ? 1 : 0;
    const int cr = p.coderate >= CR_LORA_4_5 && p.coderate <= CR_LORA_4_8 ? p.coderate : CR_LORA_4_5;
    const int crc = p.no_crc ? 0 : 1;
    const int implicit = p.no_header ? 1 : 0;
    const double bits = 8.0 * p.size - 4.0 * sf + 28 + 16.0 * crc - 20.0 * implicit;
    // Example: SF7, 125 kHz, 10 bytes, CRC on and explicit header give bits = 80-28+28+16 = 96 and
    // ceil(96/28) = 4. Times 5 for 4/5 coding gives 20, plus 8 makes 28 symbols, and
    // (8+4.25+28)*1.024 ms gives 41216 µs. The max keeps a negative block count at 0 symbols.
    const double payloadSymbols = 8 + std::max(std::ceil(bits / (4.0 * (sf - 2 * lowRate))) * (cr + 4), 0.0);
    const double seconds = (preamble + 4.25 + payloadSymbols) * symbol;
    return std::chrono::microseconds(std::llround(seconds * 1e6));
}

}  // namespace tavrin::lorawan
