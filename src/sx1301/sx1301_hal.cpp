/*
 * Forwards each concentrator call to the table from loragw(), and pulses the reset line by writing
 * sysfs GPIO files step by step, with blocking sleeps in between.
 */
#include "sx1301/sx1301_hal.h"

#include "sx1301/loragw_binding.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace tavrin::sx1301 {

int loraStart() { return loragw().lgw_start(); }

int loraStop() { return loragw().lgw_stop(); }

int loraSend(lgw_pkt_tx_s packet) { return loragw().lgw_send(packet); }

void loraStatus(uint8_t select, uint8_t* code) { loragw().lgw_status(select, code); }

int loraRecv(uint8_t maxCount, lgw_pkt_rx_s* packets) { return loragw().lgw_receive(maxCount, packets); }

void writeGpioFile(const std::string& path, const std::string& text) {
    int fd;
    // Opening is retried while a signal interrupts it; any other failure throws.
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw IOError("cannot open: " + path);
    ssize_t written;
    do {
        // Only an interrupted write is retried; a write the kernel refuses ends here like one that
        // succeeded.
        written = ::write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

std::vector<GpioWrite> hardResetSteps(int64_t pin, const std::string& gpioDir) {
    using std::chrono::milliseconds;
    const std::string number = std::to_string(pin);
    const std::string value = gpioDir + "/gpio" + number + "/value";
    // The pauses are 0, 0, 100, 100, 100 and 100 ms: export and direction run back to back, and
    // each level holds for 100 ms.
    return {
        {gpioDir + "/export", number, milliseconds(0)},
        {gpioDir + "/gpio" + number + "/direction", "out", milliseconds(0)},
        {value, "0", milliseconds(100)},
        {value, "1", milliseconds(100)},
        {value, "0", milliseconds(100)},
        {gpioDir + "/unexport", number, milliseconds(100)},
    };
}

void loraHardReset(int64_t pin, const std::string& gpioDir) {
    for (const GpioWrite& step : hardResetSteps(pin, gpioDir)) {
        writeGpioFile(step.path, step.text);
        // A zero pause skips the sleep call.
        if (step.pauseAfter.count() > 0) std::this_thread::sleep_for(step.pauseAfter);
    }
}

}  // namespace tavrin::sx1301
