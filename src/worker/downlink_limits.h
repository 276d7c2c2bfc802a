// What a downlink request must keep to, taken from the radio configuration ("SX1301_conf"): the
// transmit band of RF chain 0, on which every send goes, and the powers of the TX gain table.
#pragma once

#include "utils/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::worker {

// The band of each radio type, in Hz, used when the radio's configuration gives no
// tx_freq_min / tx_freq_max.
inline constexpr uint32_t kSx1257MinHz = 860'000'000;
inline constexpr uint32_t kSx1257MaxHz = 1'020'000'000;
inline constexpr uint32_t kSx1255MinHz = 400'000'000;
inline constexpr uint32_t kSx1255MaxHz = 510'000'000;

struct TransmitBand {
    uint32_t minHz = 0;
    uint32_t maxHz = 0;
    // Where the bounds come from, for error messages: "tx_freq_min to tx_freq_max", "SX1257" (the
    // radio type's band), "tx_freq_min and SX1257".
    std::string source;
};

struct DownlinkLimits {
    // None when radio_0 cannot send (not enabled, or tx_enable false): every frequency is refused.
    std::optional<TransmitBand> band;
    // Why there is no band.
    std::string noBand;
    // The lowest and highest rf_power of the TX gain table (-128 to 127 without rows).
    int minPower = INT8_MIN;
    int maxPower = INT8_MAX;
};

// The limits of a configuration document's "SX1301_conf" section, read as the LoRa thread reads
// it (without its log lines). Radio 0's "tx_freq_min" and "tx_freq_max" (integers, Hz) bound the
// band where they are given, each on its own; the radio type's band stands in for a missing one.
// None when the section cannot be read: the radio does not start with it, and refuses every send.
std::optional<DownlinkLimits> downlinkLimits(const utils::Json& conf);

}  // namespace tavrin::worker
