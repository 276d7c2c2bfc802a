/*
 * Builds the record of library-backed calls, each a small lambda forwarding to the concentrator
 * wrappers, apply or writeGpioFile.
 */
#include "sx1301/concentrator_calls.h"

#include "sx1301/apply_conf.h"
#include "sx1301/sx1301_hal.h"

namespace tavrin::sx1301 {

ConcentratorCalls libraryCalls() {
    ConcentratorCalls calls;
    calls.start = [] { return loraStart(); };
    calls.stop = [] { return loraStop(); };
    calls.send = [](const lgw_pkt_tx_s& packet) { return loraSend(packet); };
    calls.txStatus = [] {
        // Starts as TX_STATUS_UNKNOWN and the return of loraStatus is ignored, so a status read
        // that leaves the code unset reports unknown.
        uint8_t code = TX_STATUS_UNKNOWN;
        loraStatus(TX_STATUS, &code);
        return code;
    };
    calls.receive = [](uint8_t maxCount, lgw_pkt_rx_s* frames) { return loraRecv(maxCount, frames); };
    calls.apply = [](const config::Sx1301Conf& conf) { apply(conf); };
    calls.writeGpio = [](const std::string& path, const std::string& text) { writeGpioFile(path, text); };
    return calls;
}

}  // namespace tavrin::sx1301
