// The radio configuration: the "SX1301_conf" object of the configuration file turned into the
// concentrator library's configuration structures (pushed into the library by sx1301::apply).
#pragma once

#include "loragw.h"
#include "utils/errors.h"
#include "utils/json.h"

#include <functional>
#include <string_view>

namespace tavrin::config {

// A radio configuration the reader or the library refuses.
TAVRIN_ERROR_KIND(Sx1301ConfError, tavrin::utils::CatchableError);

// The IF chains after the multi-SF ones (0 to LGW_MULTI_NB - 1).
inline constexpr int kLoraStandardIfChain = LGW_MULTI_NB;  // 8
inline constexpr int kFskIfChain = LGW_MULTI_NB + 1;       // 9

// The radio configuration record; a new one is all zero.
struct Sx1301Conf {
    lgw_conf_board_s board{};
    lgw_conf_rxrf_s rxrf[LGW_RF_CHAIN_NB]{};  // RF chains 0 and 1
    lgw_conf_rxif_s rxif[LGW_IF_CHAIN_NB]{};  // multi-SF LoRa, then kLoraStandardIfChain, kFskIfChain
    lgw_tx_gain_lut_s txLut{};                // rows packed from row 0, `size` in use
    lgw_conf_lbt_s lbt{};                     // listen-before-talk; nothing fills it
    bool lbtEnable = false;                   // whether `lbt` is pushed; nothing sets it
};

// Where the reader's log lines go (each without its newline).
using Sx1301LogSink = std::function<void(std::string_view line)>;

// Writes one log line to standard output in one write, flushed.
void sx1301LogToStdout(std::string_view line);

// Reads the "SX1301_conf" object (`section` is null when the member is absent), logging one line
// per section it reads. Throws Sx1301ConfError ("ERROR: field SX1301_conf is requried", invalid
// radio type), KeyError ("key not found: radio_<j>") or RangeError ("if", "rf_power").
Sx1301Conf parseSx1301Conf(const tavrin::utils::Json* section, const Sx1301LogSink& log = sx1301LogToStdout);

// The concentrator library's limits on a TX gain row; it refuses a table with a row beyond them.
inline constexpr unsigned kMaxTxDigGain = 3;
inline constexpr unsigned kMaxTxPaGain = 3;
inline constexpr unsigned kMaxTxMixGain = 15;

// Checks the TX gain rows of an "SX1301_conf" object that `parseSx1301Conf` has read against the
// library's limits, before the table reaches the library (the console checks a new configuration
// so). Throws Sx1301ConfError naming the first member beyond them, e.g. "invalid configuration TX
// Gain LUT: tx_lut_3 pa_gain 7 (0 to 3)". A configuration without rows passes: whether the library
// takes an empty table is the library's to say at start.
void checkTxGainLimits(const utils::Json& section);

// What a configuration must pass before the radio takes it: the "SX1301_conf" object (`section`,
// null when the member is absent) read as the LoRa thread reads it, writing no log line, then its
// TX gain rows checked with `checkTxGainLimits`. Throws the first error of either.
void checkSx1301Conf(const utils::Json* section);

}  // namespace tavrin::config
