// A radio configuration section ("SX1301_conf") with something of every kind its reader takes: two
// radios of either type (one without transmission), multi-SF channels enabled, disabled and left
// out, the standard LoRa channel, the FSK channel and a TX gain table of two rows.
#pragma once

#include "utils/json.h"
#include "utils/json_merge.h"

namespace testsupport {

inline constexpr const char* kFullSx1301Section = R"({
    "lorawan_public": true,
    "clksrc": 1,
    "BCM_PIN": 25,
    "radio_0": {"enable": true, "type": "SX1257", "freq": 867500000, "rssi_offset": -166.0,
                "tx_enable": true, "tx_notch_freq": 129000},
    "radio_1": {"enable": true, "type": "SX1255", "freq": 433500000, "rssi_offset": -166.5,
                "tx_enable": false, "tx_notch_freq": 129000},
    "chan_multiSF_0": {"enable": true, "radio": 1, "if": -400000},
    "chan_multiSF_1": {"enable": true, "radio": 1, "if": -200000},
    "chan_multiSF_2": {"enable": false, "radio": 1, "if": 0},
    "chan_multiSF_4": {"enable": true, "radio": 0, "if": -400000},
    "chan_Lora_std": {"enable": true, "radio": 1, "if": -200000, "bandwidth": 250000, "spread_factor": 7},
    "chan_FSK": {"enable": true, "radio": 1, "if": 300000, "bandwidth": 125000, "datarate": 50000},
    "tx_lut_0": {"pa_gain": 0, "mix_gain": 8, "rf_power": -6, "dig_gain": 0, "dac_gain": 3},
    "tx_lut_1": {"pa_gain": 2, "mix_gain": 10, "rf_power": 14, "dig_gain": 1, "dac_gain": 3}
})";

// The section with `patch` merged in (a null member stays, as a console patch leaves it).
inline tavrin::utils::Json fullSx1301SectionWith(const char* patch) {
    return tavrin::utils::merge(tavrin::utils::parseJson(kFullSx1301Section), tavrin::utils::parseJson(patch));
}

}  // namespace testsupport
