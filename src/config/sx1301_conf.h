// The radio configuration: the "SX1301_conf" object of the configuration file turned into the
// concentrator library's configuration structures (pushed into the library by sx1301::apply).
//
// The reader takes only what the concentrator library takes: a value of the wrong JSON kind, one
// outside its field's range, or one that the library's set-up calls or its start would refuse is
// an error naming the member and what is expected, at start as in a console patch, never a value
// read as 0 or cut to its low bits.
#pragma once

#include "loragw.h"
#include "utils/errors.h"
#include "utils/json.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace tavrin::config {

// A radio configuration the reader or the library refuses.
TAVRIN_ERROR_KIND(Sx1301ConfError, tavrin::utils::CatchableError);

// The IF chains after the multi-SF ones (0 to LGW_MULTI_NB - 1).
inline constexpr int kLoraStandardIfChain = LGW_MULTI_NB;  // 8
inline constexpr int kFskIfChain = LGW_MULTI_NB + 1;       // 9

// What the concentrator library takes (its published structures and their documentation).
// TX gain rows: 2-bit digital and amplifier gains, a 4-bit mixer gain, and the one DAC gain it
// supports; a table holds 1 to TX_GAIN_LUT_SIZE_MAX rows.
inline constexpr unsigned kMaxTxDigGain = 3;
inline constexpr unsigned kMaxTxPaGain = 3;
inline constexpr unsigned kMaxTxMixGain = 15;
inline constexpr unsigned kTxDacGain = 3;
// Centre frequencies each radio type tunes to, Hz; an enabled radio outside its band does not
// start (its PLL does not lock).
struct RadioBand {
    uint32_t low;
    uint32_t high;
};
inline constexpr RadioBand kSx1255Band{400000000, 510000000};
inline constexpr RadioBand kSx1257Band{862000000, 1020000000};
// The band a radio passes to the IF chains around its centre frequency, Hz. An IF chain is taken
// when its channel (its centre ± 62.5 kHz, ± 125 kHz for a 250 kHz channel) lies inside it.
inline constexpr int32_t kRadioReceiveBandwidth = 925000;
// FSK bit rates, bits/s; 0 leaves the library's default.
inline constexpr uint32_t kMinFskDatarate = 500;
inline constexpr uint32_t kMaxFskDatarate = 250000;
// The widest FSK channel, Hz.
inline constexpr uint32_t kMaxFskBandwidth = 500000;

// The largest IF offset (either way from the radio's centre, Hz) of a channel whose bandwidth has
// this code: 400000, or 337500 for a 250 kHz channel.
constexpr int32_t maxIfOffset(uint8_t bandwidth) {
    return kRadioReceiveBandwidth / 2 - (bandwidth == BW_250KHZ ? 125000 : 62500);
}

// The reset line's GPIO when "BCM_PIN" is absent, and the largest number taken.
inline constexpr int64_t kDefaultResetPin = 17;
inline constexpr int64_t kMaxResetPin = 2147483647;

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
// per section it reads. A member that is absent or null takes its default (false, 0, clksrc 1; an
// absent channel or TX gain row is not configured). Refusals, each naming the member by its path
// and saying what is expected ("SX1301_conf.radio_0.freq \"868100000\": an SX1257 centre frequency
// from 862000000 to 1020000000 Hz expected"):
// - Sx1301ConfError: no section ("ERROR: field SX1301_conf is requried"), a value of the wrong
//   JSON kind (a float or a text for an integer), an unknown radio type, no TX gain row;
// - RangeError: a value of the right kind that the field or the library does not take;
// - KeyError: a required member that is absent ("radio_<j>"; "type", "freq" of an enabled radio;
//   "dac_gain" of a TX gain row).
Sx1301Conf parseSx1301Conf(const tavrin::utils::Json* section, const Sx1301LogSink& log = sx1301LogToStdout);

// The reset line's GPIO number: the section's "BCM_PIN", kDefaultResetPin when it (or the
// section) is absent or null. Anything but an integer from 0 to kMaxResetPin is refused as
// parseSx1301Conf refuses values.
int64_t readResetPin(const tavrin::utils::Json* section);

}  // namespace tavrin::config
