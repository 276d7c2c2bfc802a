// The calls the radio's classes make into the concentrator library and onto its reset line,
// gathered in one record: the gateway gives them the library's own (`libraryCalls`), a test
// scripted ones.
#pragma once

#include "config/sx1301_conf.h"
#include "loragw.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tavrin::sx1301 {

struct ConcentratorCalls {
    std::function<int()> start;                                       // lgw_start
    std::function<int()> stop;                                        // lgw_stop
    std::function<int(const lgw_pkt_tx_s&)> send;                     // lgw_send
    std::function<uint8_t()> txStatus;                                // lgw_status(TX_STATUS)
    std::function<int(uint8_t maxCount, lgw_pkt_rx_s* frames)> receive;  // lgw_receive
    // Pushes the radio settings into the library (`apply`); throws Sx1301ConfError naming the call
    // the library refused.
    std::function<void(const config::Sx1301Conf&)> apply;
    // One write of the reset line's GPIO files (`writeGpioFile`); throws IOError when the file
    // cannot be opened.
    std::function<void(const std::string& path, const std::string& text)> writeGpio;
};

// The concentrator library's calls (sx1301_hal.h, apply_conf.h) and the sysfs GPIO files.
ConcentratorCalls libraryCalls();

}  // namespace tavrin::sx1301
