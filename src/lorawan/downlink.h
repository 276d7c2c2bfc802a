// The transmit record `LoraWanPacket` (one frame to send with its radio settings), the radio
// enumerations, and the conversion to the concentrator library's transmit structure.
#pragma once

#include "lorawan/lorawan_region.h"
#include "lorawan/lorawan_utils.h"
#include "loragw.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::lorawan {

enum class PacketMode : uint8_t { PM_FSK, PM_LORA };
enum class Bandwidth : uint8_t { BW_125, BW_250, BW_500 };
enum class SpreadingFactor : uint8_t { SF_7, SF_8, SF_9, SF_10, SF_11, SF_12 };
enum class CodeRate : uint8_t { CR_4_5, CR_4_6, CR_4_7, CR_4_8 };
// When the concentrator sends: at once, or when its microsecond counter reaches `countUs`.
enum class TxMode : uint8_t { TX_IMMEDIATE, TX_TIMESTAMPED };

template <>
struct EnumNames<PacketMode> {
    static constexpr std::array<std::string_view, 2> names{"PM_FSK", "PM_LORA"};
};
template <>
struct EnumNames<Bandwidth> {
    static constexpr std::array<std::string_view, 3> names{"BW_125", "BW_250", "BW_500"};
};
template <>
struct EnumNames<SpreadingFactor> {
    static constexpr std::array<std::string_view, 6> names{"SF_7", "SF_8", "SF_9", "SF_10", "SF_11", "SF_12"};
};
template <>
struct EnumNames<CodeRate> {
    static constexpr std::array<std::string_view, 4> names{"CR_4_5", "CR_4_6", "CR_4_7", "CR_4_8"};
};
template <>
struct EnumNames<TxMode> {
    static constexpr std::array<std::string_view, 2> names{"TX_IMMEDIATE", "TX_TIMESTAMPED"};
};

// The concentrator library's LoRa data-rate codes, spreading factor 7 (DR_LORA_SF7) to 12
// (DR_LORA_SF12): the one table between spreading factors and codes.
inline constexpr std::array<uint32_t, 6> kLoraDatarateCodes{DR_LORA_SF7,  DR_LORA_SF8,  DR_LORA_SF9,
                                                            DR_LORA_SF10, DR_LORA_SF11, DR_LORA_SF12};

// The code of spreading factor 7 to 12; DR_UNDEFINED for any other number.
constexpr uint32_t loraDatarateCode(int64_t spreadingFactor) {
    return spreadingFactor >= 7 && spreadingFactor <= 12 ? kLoraDatarateCodes[spreadingFactor - 7] : DR_UNDEFINED;
}

// The spreading factor 7 to 12 of a LoRa data-rate code; 0 for any other code.
constexpr int loraSpreadingFactor(uint32_t datarate) {
    for (std::size_t i = 0; i < kLoraDatarateCodes.size(); ++i)
        if (kLoraDatarateCodes[i] == datarate) return static_cast<int>(7 + i);
    return 0;
}

// The enumeration's value of spreading factor 7 to 12 (SF_7 is 7).
constexpr SpreadingFactor spreadingFactorValue(int spreadingFactor) {
    return static_cast<SpreadingFactor>(spreadingFactor - 7);
}
constexpr int spreadingFactorNumber(SpreadingFactor sf) { return 7 + static_cast<int>(sf); }

// The concentrator library's LoRa bandwidth codes, by Bandwidth (BW_125KHZ for BW_125): the one
// table between bandwidths and codes.
inline constexpr std::array<uint8_t, 3> kLoraBandwidthCodes{BW_125KHZ, BW_250KHZ, BW_500KHZ};

// The code of a bandwidth; BW_UNDEFINED outside the enumeration.
constexpr uint8_t loraBandwidthCode(Bandwidth bw) {
    const auto i = static_cast<std::size_t>(bw);
    return i < kLoraBandwidthCodes.size() ? kLoraBandwidthCodes[i] : BW_UNDEFINED;
}

// The bandwidth of a LoRa bandwidth code; none for any other code.
constexpr std::optional<Bandwidth> loraBandwidth(uint8_t code) {
    for (std::size_t i = 0; i < kLoraBandwidthCodes.size(); ++i)
        if (kLoraBandwidthCodes[i] == code) return static_cast<Bandwidth>(i);
    return std::nullopt;
}

// The bandwidth in kHz: 125, 250 or 500.
constexpr int bandwidthKHz(Bandwidth bw) { return 125 << static_cast<int>(bw); }

// Text forms: the value's name, empty outside the list.
inline std::string toString(PacketMode v) { return std::string(enumName(v)); }
inline std::string toString(Bandwidth v) { return std::string(enumName(v)); }
inline std::string toString(SpreadingFactor v) { return std::string(enumName(v)); }
inline std::string toString(CodeRate v) { return std::string(enumName(v)); }
inline std::string toString(TxMode v) { return std::string(enumName(v)); }

// Reading a field of the variant that `mode` does not select.
TAVRIN_ERROR_KIND(LoraWanPacketFieldError, tavrin::utils::CatchableError);

// One frame to transmit. `payload`, `power` and `freq` always exist; `invert`, `bw`, `sf`, `cr`
// exist in PM_LORA mode, `bitrate` and `fdev` in PM_FSK mode. Reading a field of the other mode
// raises LoraWanPacketFieldError "'<field>' is not accessible using discriminant 'mode' of type
// 'LoraWanPacket'". A packet goes out at once unless `txMode` is TX_TIMESTAMPED: then the
// concentrator sends it when its 32-bit microsecond counter (the one that stamps received frames'
// `count_us`) reaches `countUs`.
class LoraWanPacket {
public:
    Bytes payload;
    int8_t power = 0;
    uint32_t freq = 0;
    TxMode txMode = TxMode::TX_IMMEDIATE;
    uint32_t countUs = 0;  // meaningful in TX_TIMESTAMPED mode only

    LoraWanPacket() = default;  // PM_FSK, bitrate 0, fdev 0
    static LoraWanPacket lora(Bytes payload, int8_t power, uint32_t freq, bool invert, Bandwidth bw,
                              SpreadingFactor sf, CodeRate cr);
    static LoraWanPacket fsk(Bytes payload, int8_t power, uint32_t freq, uint32_t bitrate, uint8_t fdev);

    PacketMode mode() const { return mode_; }
    bool invert() const;
    Bandwidth bw() const;
    SpreadingFactor sf() const;
    CodeRate cr() const;
    uint32_t bitrate() const;
    uint8_t fdev() const;

    // Switch the variant (the fields of the other mode are dropped).
    void setLora(bool invert, Bandwidth bw, SpreadingFactor sf, CodeRate cr);
    void setFsk(uint32_t bitrate, uint8_t fdev);

    bool operator==(const LoraWanPacket& other) const;

private:
    PacketMode mode_ = PacketMode::PM_FSK;
    bool invert_ = false;
    Bandwidth bw_ = Bandwidth::BW_125;
    SpreadingFactor sf_ = SpreadingFactor::SF_7;
    CodeRate cr_ = CodeRate::CR_4_5;
    uint32_t bitrate_ = 0;
    uint8_t fdev_ = 0;
};

// The structure to hand to lgw_send: the packet's transmit mode and count (immediate and 0 unless
// timestamped), RF chain 0, preamble 8, CRC on, header on, the payload cut to 256 bytes; LoRa or FSK
// codes by mode (unknown enumeration values give 0).
lgw_pkt_tx_s to_lgw_pkt_tx_s(const LoraWanPacket& packet);

// How long the frame of a transmit structure lasts on air: LoRa from its bandwidth, spreading
// factor, code rate, preamble, CRC and header settings and size (low data rate optimisation when a
// symbol lasts more than 16 ms); FSK from its bit rate (preamble, 3 sync bytes, length byte, payload
// and a 2-byte CRC). Unknown codes count as 125 kHz, SF7, 4/5, 50 kbit/s.
std::chrono::microseconds timeOnAir(const lgw_pkt_tx_s& packet);

}  // namespace tavrin::lorawan
