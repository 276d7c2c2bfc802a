// Concentrator control: thin calls into the concentrator library (through `loragw()`), and the
// hard reset of the concentrator through its reset line, a sysfs GPIO.
#pragma once

#include "loragw.h"
#include "utils/errors.h"

#include <cstdint>
#include <string>

namespace tavrin::sx1301 {

// A file of the GPIO interface that cannot be opened for writing.
TAVRIN_ERROR_KIND(IOError, tavrin::utils::CatchableError);

// The folder of the kernel's sysfs GPIO interface.
inline constexpr const char* kSysfsGpioDir = "/sys/class/gpio";

// Each passes its arguments straight to the library call of the same role and returns its result.
int loraStart();                                        // lgw_start: LGW_HAL_SUCCESS = started
int loraStop();                                         // lgw_stop
int loraSend(lgw_pkt_tx_s packet);                      // lgw_send: LGW_HAL_SUCCESS accepted, LGW_LBT_ISSUE
                                                        // refused by listen-before-talk, else failed
void loraStatus(uint8_t select, uint8_t* code);         // lgw_status; the code is the result
int loraRecv(uint8_t maxCount, lgw_pkt_rx_s* packets);  // lgw_receive: count, or LGW_HAL_ERROR

// Pulses the reset line <pin>: exports it, sets it as an output, drives it 0, 1, 0 with 100 ms
// after each level, unexports it and waits 100 ms (400 ms in all; plain sleeps of the calling
// thread). Each step opens "<gpioDir>/..." for writing, writes the text without a newline and
// closes it; a write the kernel refuses (a pin already exported) does not stop the sequence.
// Throws IOError "cannot open: <path>" at the first file that cannot be opened for writing.
void loraHardReset(int64_t pin, const std::string& gpioDir = kSysfsGpioDir);

}  // namespace tavrin::sx1301
