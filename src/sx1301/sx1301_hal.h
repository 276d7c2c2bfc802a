// Concentrator control: thin calls into the concentrator library (through `loragw()`), and the
// hard reset of the concentrator through its reset line, a sysfs GPIO.
#pragma once

#include "loragw.h"
#include "utils/errors.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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

// One step of the hard reset: `text` written into `path`, then a pause of `pauseAfter`.
struct GpioWrite {
    std::string path;
    std::string text;
    std::chrono::milliseconds pauseAfter;
};

// The steps that pulse the reset line <pin>: export it, set it as an output, drive it 0, 1, 0
// with 100 ms after each level, unexport it and wait 100 ms (400 ms in all).
std::vector<GpioWrite> hardResetSteps(int64_t pin, const std::string& gpioDir = kSysfsGpioDir);

// Opens an existing file of the GPIO interface for writing, writes the text without a newline and
// closes it. A write the kernel refuses (a pin already exported) is not an error. Throws IOError
// "cannot open: <path>" when the file cannot be opened for writing.
void writeGpioFile(const std::string& path, const std::string& text);

// The steps of `hardResetSteps`, paused with plain sleeps of the calling thread; stops at the
// first file that cannot be opened for writing with its IOError.
void loraHardReset(int64_t pin, const std::string& gpioDir = kSysfsGpioDir);

}  // namespace tavrin::sx1301
