// The stand-in refuses in its set-up calls and its start exactly what the gateway's radio
// configuration reader refuses before a configuration reaches it: for each rule, the value at its
// edge passes both, and one step beyond it is refused by both (the reader by the member's name,
// the stand-in at the call the concentrator library refuses it in).
#include "config/checks.h"
#include "config/sx1301_conf.h"
#include "support/sim_knobs.h"
#include "support/sx1301_section.h"
#include "sx1301/apply_conf.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

using simtest::SimKnobs;
using simtest::StderrCapture;
using tavrin::config::checkSx1301Conf;
using tavrin::config::parseSx1301Conf;
using tavrin::config::Sx1301Conf;
using tavrin::config::Sx1301ConfError;
using tavrin::sx1301::loragw;
using tavrin::utils::CatchableError;
using tavrin::utils::Json;

namespace {

// What the stand-in says of a configuration: "" when apply and start succeed, else the failing
// step's text (apply's error, or "start") and its line on standard error.
struct SimVerdict {
    // Empty when apply and lgw_start both succeed, the Sx1301ConfError text when apply throws, or
    // "start" when lgw_start returns anything but LGW_HAL_SUCCESS.
    std::string failure;
    // Everything written to standard error during apply and start.
    std::string line;
};

SimVerdict pushAndStart(const Sx1301Conf& conf) {
    SimVerdict verdict;
    // The capture opens before apply, so a refusal logged by either call lands in the verdict.
    StderrCapture capture;
    try {
        tavrin::sx1301::apply(conf);
        if (loragw().lgw_start() != LGW_HAL_SUCCESS) verdict.failure = "start";
    } catch (const Sx1301ConfError& e) {
        verdict.failure = e.what();
    }
    // The capture is finished before lgw_stop, so nothing stop writes is part of the verdict; stop
    // runs after every attempt, refused or not, before the next configuration is pushed.
    verdict.line = capture.finish();
    loragw().lgw_stop();
    return verdict;
}

}  // namespace

TEST(LoragwSimRules, TheStandInRefusesWhatTheReaderRefuses) {
    // `edge` and `beyond` are JSON fragments merged into the full sx1301 section; `step` makes on
    // the record parsed from `edge` the change that `beyond` makes, since the reader builds no
    // record from `beyond` at all.
    struct Case {
        const char* edge;    // taken by both
        const char* beyond;  // refused by the reader
        std::function<void(Sx1301Conf&)> step;  // the edge's record moved to `beyond`
        std::string failure;                    // where the stand-in refuses it
        std::string line;
    };
    // Radio 0 is tested from 862000000 to 1020000000 Hz and radio 1 from 400000000 to 510000000
    // Hz, each edge taken and one hertz beyond refused only when lgw_start tunes the radio; the
    // standard LoRa channel's IF edge is 337500 Hz as the section gives it and 400000 Hz with
    // bandwidth 500000.
    const std::string radio0 = "ERROR: invalid configuration for radio 0";
    const std::string multi0 = "ERROR: invalid configuration for Lora multi-SF channel 0";
    const std::string standard = "ERROR: invalid configuration for Lora standard channel";
    const std::string fsk = "ERROR: invalid configuration for FSK channel";
    const std::string lut = "ERROR: invalid configuration TX Gain LUT";
    // Clock source and tuning range are refused at lgw_start, the other rules at the set-up call
    // for their record; `failure` tells which, and `line` is the simulator's message without its
    // "loragw-sim: " prefix and newline.
    const Case cases[] = {
        {R"({"clksrc": 0})", R"({"clksrc": 2})", [](Sx1301Conf& c) { c.board.clksrc = 2; }, "start",
         "lgw_start failed: no radio 2 to give the clock"},
        {R"({})", R"({"radio_0": {"type": "SX1276"}})", [](Sx1301Conf& c) { c.rxrf[0].type = LGW_RADIO_TYPE_SX1276; },
         radio0, "lgw_rxrf_setconf refused: RF chain 0: radio type 4"},
        {R"({"radio_0": {"freq": 862000000}})", R"({"radio_0": {"freq": 861999999}})",
         [](Sx1301Conf& c) { c.rxrf[0].freq_hz = 861999999; }, "start",
         "lgw_start failed: radio 0 cannot tune to 861999999 Hz"},
        {R"({"radio_0": {"freq": 1020000000}})", R"({"radio_0": {"freq": 1020000001}})",
         [](Sx1301Conf& c) { c.rxrf[0].freq_hz = 1020000001; }, "start",
         "lgw_start failed: radio 0 cannot tune to 1020000001 Hz"},
        {R"({"radio_1": {"freq": 400000000}})", R"({"radio_1": {"freq": 399999999}})",
         [](Sx1301Conf& c) { c.rxrf[1].freq_hz = 399999999; }, "start",
         "lgw_start failed: radio 1 cannot tune to 399999999 Hz"},
        {R"({"radio_1": {"freq": 510000000}})", R"({"radio_1": {"freq": 510000001}})",
         [](Sx1301Conf& c) { c.rxrf[1].freq_hz = 510000001; }, "start",
         "lgw_start failed: radio 1 cannot tune to 510000001 Hz"},
        {R"({"chan_multiSF_0": {"radio": 0}})", R"({"chan_multiSF_0": {"radio": 2}})",
         [](Sx1301Conf& c) { c.rxif[0].rf_chain = 2; }, multi0, "lgw_rxif_setconf refused: IF chain 0 on RF chain 2"},
        {R"({"chan_multiSF_0": {"if": 400000}})", R"({"chan_multiSF_0": {"if": 400001}})",
         [](Sx1301Conf& c) { c.rxif[0].freq_hz = 400001; }, multi0,
         "lgw_rxif_setconf refused: IF chain 0 IF offset 400001 Hz outside the radio's band"},
        {R"({"chan_multiSF_0": {"if": -400000}})", R"({"chan_multiSF_0": {"if": -400001}})",
         [](Sx1301Conf& c) { c.rxif[0].freq_hz = -400001; }, multi0,
         "lgw_rxif_setconf refused: IF chain 0 IF offset -400001 Hz outside the radio's band"},
        {R"({"chan_Lora_std": {"if": 337500}})", R"({"chan_Lora_std": {"if": 337501}})",
         [](Sx1301Conf& c) { c.rxif[8].freq_hz = 337501; }, standard,
         "lgw_rxif_setconf refused: IF chain 8 IF offset 337501 Hz outside the radio's band"},
        {R"({"chan_Lora_std": {"if": 400000, "bandwidth": 500000}})",
         R"({"chan_Lora_std": {"if": 400001, "bandwidth": 500000}})", [](Sx1301Conf& c) { c.rxif[8].freq_hz = 400001; },
         standard, "lgw_rxif_setconf refused: IF chain 8 IF offset 400001 Hz outside the radio's band"},
        {R"({"chan_Lora_std": {"bandwidth": 125000}})", R"({"chan_Lora_std": {"bandwidth": 62500}})",
         [](Sx1301Conf& c) { c.rxif[8].bandwidth = BW_62K5HZ; }, standard,
         "lgw_rxif_setconf refused: IF chain 8 bandwidth 4"},
        {R"({"chan_Lora_std": {"spread_factor": 12}})", R"({"chan_Lora_std": {"spread_factor": 13}})",
         [](Sx1301Conf& c) { c.rxif[8].datarate = DR_LORA_SF12 << 1; }, standard,
         "lgw_rxif_setconf refused: IF chain 8 datarate 128"},
        {R"({"chan_FSK": {"datarate": 500}})", R"({"chan_FSK": {"datarate": 499}})",
         [](Sx1301Conf& c) { c.rxif[9].datarate = 499; }, fsk, "lgw_rxif_setconf refused: IF chain 9 datarate 499"},
        {R"({"chan_FSK": {"datarate": 250000}})", R"({"chan_FSK": {"datarate": 250001}})",
         [](Sx1301Conf& c) { c.rxif[9].datarate = 250001; }, fsk, "lgw_rxif_setconf refused: IF chain 9 datarate 250001"},
        {R"({"chan_FSK": {"bandwidth": 250000, "if": -337500}})", R"({"chan_FSK": {"bandwidth": 250000, "if": -337501}})",
         [](Sx1301Conf& c) { c.rxif[9].freq_hz = -337501; }, fsk,
         "lgw_rxif_setconf refused: IF chain 9 IF offset -337501 Hz outside the radio's band"},
        {R"({"tx_lut_0": {"dac_gain": 3}})", R"({"tx_lut_0": {"dac_gain": 2}})",
         [](Sx1301Conf& c) { c.txLut.lut[0].dac_gain = 2; }, lut, "lgw_txgain_setconf refused: row 0: dac_gain 2 (only 3)"},
        {R"({"tx_lut_1": {"dig_gain": 3}})", R"({"tx_lut_1": {"dig_gain": 4}})",
         [](Sx1301Conf& c) { c.txLut.lut[1].dig_gain = 4; }, lut, "lgw_txgain_setconf refused: row 1: dig_gain 4 (0 to 3)"},
        {R"({"tx_lut_1": {"pa_gain": 3}})", R"({"tx_lut_1": {"pa_gain": 4}})",
         [](Sx1301Conf& c) { c.txLut.lut[1].pa_gain = 4; }, lut, "lgw_txgain_setconf refused: row 1: pa_gain 4 (0 to 3)"},
        {R"({"tx_lut_0": {"mix_gain": 15}})", R"({"tx_lut_0": {"mix_gain": 16}})",
         [](Sx1301Conf& c) { c.txLut.lut[0].mix_gain = 16; }, lut,
         "lgw_txgain_setconf refused: row 0: mix_gain 16 (0 to 15)"},
        {R"({"tx_lut_0": null})", R"({"tx_lut_0": null, "tx_lut_1": null})", [](Sx1301Conf& c) { c.txLut.size = 0; },
         lut, "lgw_txgain_setconf refused: size 0 (1 to 16)"},
    };
    // Each case first pushes its edge record, then the altered one, so both halves run on the
    // simulated library as the previous lgw_stop left it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.beyond);
        // Each case holds its own SimKnobs, built with no settings.
        SimKnobs sim;
        const Json edge = testsupport::fullSx1301SectionWith(c.edge);
        Sx1301Conf conf;
        // ASSERT rather than EXPECT: without a parsed edge record there is nothing to alter for
        // the second half; the warning callback discards every message.
        ASSERT_NO_THROW(conf = parseSx1301Conf(&edge, [](std::string_view) {}));
        // The edge value must pass the simulator with no failure and nothing on standard error.
        SimVerdict taken = pushAndStart(conf);
        EXPECT_EQ(taken.failure, "");
        EXPECT_EQ(taken.line, "");

        const Json beyond = testsupport::fullSx1301SectionWith(c.beyond);
        // Only the reader sees the `beyond` JSON and must refuse it with a CatchableError.
        EXPECT_THROW(checkSx1301Conf(&beyond), CatchableError);
        // The simulator gets the edge record with just the one member moved past its limit, so its
        // refusal can only come from that member.
        c.step(conf);
        SimVerdict refused = pushAndStart(conf);
        EXPECT_EQ(refused.failure, c.failure);
        // The whole of standard error must be that one line, prefixed "loragw-sim: " and ended by
        // a newline.
        EXPECT_EQ(refused.line, "loragw-sim: " + c.line + "\n");
    }
}

// A board whose filters do not pass a frequency (LORAGW_SIM_REFUSE_FREQ) refuses an enabled radio
// tuned there; a disabled one is not looked at, and other frequencies are taken.
TEST(LoragwSimRules, RefusedFrequencies) {
    // The knob holds a comma-separated list of frequencies in Hz that the simulated board refuses.
    SimKnobs sim({{"LORAGW_SIM_REFUSE_FREQ", "867500000,868100000"}});
    // Value-initialised, so only the members set below differ from zero.
    lgw_conf_rxrf_s radio{};
    radio.enable = true;
    radio.type = LGW_RADIO_TYPE_SX1257;
    radio.freq_hz = 868100000;
    StderrCapture capture;
    // Chain 1 is enabled and tuned to a listed frequency, so the call fails and its message names
    // the chain and frequency.
    EXPECT_EQ(loragw().lgw_rxrf_setconf(1, radio), LGW_HAL_ERROR);
    EXPECT_EQ(capture.finish(), "loragw-sim: lgw_rxrf_setconf refused: RF chain 1: the board does not pass 868100000 Hz\n");
    radio.freq_hz = 868300000;
    // 868300000 is not on the list and is taken.
    EXPECT_EQ(loragw().lgw_rxrf_setconf(1, radio), LGW_HAL_SUCCESS);
    radio.freq_hz = 867500000;
    radio.enable = false;
    // 867500000 is on the list, but with the radio disabled its frequency is not checked and chain
    // 0 is taken.
    EXPECT_EQ(loragw().lgw_rxrf_setconf(0, radio), LGW_HAL_SUCCESS);

    // The capture opens before set, since the warning about an unreadable value appears when the
    // knob is set, not when a radio is configured.
    StderrCapture unreadable;
    sim.set({{"LORAGW_SIM_REFUSE_FREQ", "868.1e6"}});
    EXPECT_EQ(unreadable.finish(), "loragw-sim: ignoring LORAGW_SIM_REFUSE_FREQ=868.1e6: not a list of frequencies in Hz\n");
    radio.enable = true;
    radio.freq_hz = 868100000;
    // After an unreadable value the earlier list no longer applies: 868100000, refused above, is
    // now taken on chain 1.
    EXPECT_EQ(loragw().lgw_rxrf_setconf(1, radio), LGW_HAL_SUCCESS);
}
