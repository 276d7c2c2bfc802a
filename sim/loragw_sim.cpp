// Stand-in concentrator library: an idle, healthy concentrator. Configuration calls and
// lgw_start succeed, lgw_receive finds nothing, lgw_send accepts and lgw_status reports the
// transmitter busy for a short while after each send.
#include "loragw.h"

#include <chrono>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

struct SimState {
    std::mutex mutex;
    bool started = false;
    Clock::time_point txBusyUntil{};
};

SimState& state() {
    static SimState s;
    return s;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int lgw_board_setconf(struct lgw_conf_board_s) { return LGW_HAL_SUCCESS; }
__attribute__((visibility("default"))) int lgw_lbt_setconf(struct lgw_conf_lbt_s) { return LGW_HAL_SUCCESS; }
__attribute__((visibility("default"))) int lgw_rxrf_setconf(uint8_t, struct lgw_conf_rxrf_s) { return LGW_HAL_SUCCESS; }
__attribute__((visibility("default"))) int lgw_rxif_setconf(uint8_t, struct lgw_conf_rxif_s) { return LGW_HAL_SUCCESS; }
__attribute__((visibility("default"))) int lgw_txgain_setconf(struct lgw_tx_gain_lut_s*) { return LGW_HAL_SUCCESS; }

__attribute__((visibility("default"))) int lgw_start(void) {
    std::lock_guard lock(state().mutex);
    state().started = true;
    return LGW_HAL_SUCCESS;
}

__attribute__((visibility("default"))) int lgw_stop(void) {
    std::lock_guard lock(state().mutex);
    state().started = false;
    return LGW_HAL_SUCCESS;
}

__attribute__((visibility("default"))) int lgw_receive(uint8_t, struct lgw_pkt_rx_s*) {
    std::lock_guard lock(state().mutex);
    return state().started ? 0 : LGW_HAL_ERROR;
}

__attribute__((visibility("default"))) int lgw_send(struct lgw_pkt_tx_s) {
    std::lock_guard lock(state().mutex);
    if (!state().started) return LGW_HAL_ERROR;
    state().txBusyUntil = Clock::now() + std::chrono::milliseconds(50);
    return LGW_HAL_SUCCESS;
}

__attribute__((visibility("default"))) int lgw_status(uint8_t select, uint8_t* code) {
    std::lock_guard lock(state().mutex);
    if (select != TX_STATUS || code == nullptr) return LGW_HAL_ERROR;
    if (!state().started) *code = TX_OFF;
    else *code = Clock::now() < state().txBusyUntil ? TX_EMITTING : TX_FREE;
    return LGW_HAL_SUCCESS;
}

}  // extern "C"
