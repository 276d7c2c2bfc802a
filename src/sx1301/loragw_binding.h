// Run-time binding of the concentrator library "libloragw.so". Call sites read
// `loragw().lgw_receive(...)`; the library is opened on first use (the process opens it at start).
#pragma once

#include "loragw.h"

namespace tavrin::sx1301 {

struct LoragwApi {
    decltype(&::lgw_stop) lgw_stop;
    decltype(&::lgw_board_setconf) lgw_board_setconf;
    decltype(&::lgw_lbt_setconf) lgw_lbt_setconf;
    decltype(&::lgw_rxrf_setconf) lgw_rxrf_setconf;
    decltype(&::lgw_rxif_setconf) lgw_rxif_setconf;
    decltype(&::lgw_txgain_setconf) lgw_txgain_setconf;
    decltype(&::lgw_start) lgw_start;
    decltype(&::lgw_send) lgw_send;
    decltype(&::lgw_status) lgw_status;
    decltype(&::lgw_receive) lgw_receive;
};

const LoragwApi& loragw();

}  // namespace tavrin::sx1301
