#include "sx1301/loragw_binding.h"

#include "dynlib/dynlib.h"

#include <string>

namespace tavrin::sx1301 {

const LoragwApi& loragw() {
    static const LoragwApi api = [] {
        // An installed library is found by the loader's usual search; the stand-in built with the
        // gateway lies beside the executable.
        static const std::string besideExecutable = dynlib::executableDir() + "/libloragw.so";
        void* lib = dynlib::openFirst({"libloragw.so", besideExecutable.c_str()}, "libloragw.so");
        LoragwApi a{};
        dynlib::import(lib, a.lgw_stop, "lgw_stop");
        dynlib::import(lib, a.lgw_board_setconf, "lgw_board_setconf");
        dynlib::import(lib, a.lgw_lbt_setconf, "lgw_lbt_setconf");
        dynlib::import(lib, a.lgw_rxrf_setconf, "lgw_rxrf_setconf");
        dynlib::import(lib, a.lgw_rxif_setconf, "lgw_rxif_setconf");
        dynlib::import(lib, a.lgw_txgain_setconf, "lgw_txgain_setconf");
        dynlib::import(lib, a.lgw_start, "lgw_start");
        dynlib::import(lib, a.lgw_send, "lgw_send");
        dynlib::import(lib, a.lgw_status, "lgw_status");
        dynlib::import(lib, a.lgw_receive, "lgw_receive");
        return a;
    }();
    return api;
}

}  // namespace tavrin::sx1301
