/*
 * Pushes a parsed radio configuration into the concentrator library in a fixed order: board,
 * optional LBT, RF chains, multi-SF IF chains, the standard LoRa and FSK IF chains by their own
 * indices, and last the TX gain table.
 */
#include "sx1301/apply_conf.h"

#include "sx1301/loragw_binding.h"

#include <cstdint>
#include <string>

using tavrin::config::Sx1301Conf;
using tavrin::config::Sx1301ConfError;
using tavrin::config::kFskIfChain;
using tavrin::config::kLoraStandardIfChain;

namespace tavrin::sx1301 {

void apply(const Sx1301Conf& conf) {
    const LoragwApi& lib = loragw();
    if (lib.lgw_board_setconf(conf.board) != LGW_HAL_SUCCESS)
        throw Sx1301ConfError("ERROR: Failed to configure board");
    // When LBT is disabled lgw_lbt_setconf is not called at all, and conf.lbt is ignored.
    if (conf.lbtEnable && lib.lgw_lbt_setconf(conf.lbt) != LGW_HAL_SUCCESS)
        throw Sx1301ConfError("ERROR: invalid configuration for LBT");
    for (uint8_t chain = 0; chain < LGW_RF_CHAIN_NB; ++chain) {
        if (lib.lgw_rxrf_setconf(chain, conf.rxrf[chain]) != LGW_HAL_SUCCESS)
            throw Sx1301ConfError("ERROR: invalid configuration for radio " + std::to_string(chain));
    }
    // Only the multi-SF chains are looped here; the standard LoRa and FSK chains follow with their
    // own error messages.
    for (uint8_t chain = 0; chain < LGW_MULTI_NB; ++chain) {
        if (lib.lgw_rxif_setconf(chain, conf.rxif[chain]) != LGW_HAL_SUCCESS)
            throw Sx1301ConfError("ERROR: invalid configuration for Lora multi-SF channel " + std::to_string(chain));
    }
    if (lib.lgw_rxif_setconf(kLoraStandardIfChain, conf.rxif[kLoraStandardIfChain]) != LGW_HAL_SUCCESS)
        throw Sx1301ConfError("ERROR: invalid configuration for Lora standard channel");
    if (lib.lgw_rxif_setconf(kFskIfChain, conf.rxif[kFskIfChain]) != LGW_HAL_SUCCESS)
        throw Sx1301ConfError("ERROR: invalid configuration for FSK channel");
    // The call takes a mutable pointer, so a local copy is passed and conf stays unchanged.
    lgw_tx_gain_lut_s lut = conf.txLut;
    if (lib.lgw_txgain_setconf(&lut) != LGW_HAL_SUCCESS)
        throw Sx1301ConfError("ERROR: invalid configuration TX Gain LUT");
}

}  // namespace tavrin::sx1301
