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

namespace {

// Writes `text` into an existing file of the GPIO interface. Only failing to open it is an error;
// the kernel may refuse the write itself (for instance exporting a pin that is already exported),
// and the reset goes on.
void writeGpioFile(const std::string& path, const std::string& text) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw IOError("cannot open: " + path);
    ssize_t written;
    do {
        written = ::write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

void pause100ms() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

}  // namespace

void loraHardReset(int64_t pin, const std::string& gpioDir) {
    const std::string number = std::to_string(pin);
    const std::string pinDir = gpioDir + "/gpio" + number;
    writeGpioFile(gpioDir + "/export", number);
    writeGpioFile(pinDir + "/direction", "out");
    writeGpioFile(pinDir + "/value", "0");
    pause100ms();
    writeGpioFile(pinDir + "/value", "1");
    pause100ms();
    writeGpioFile(pinDir + "/value", "0");
    pause100ms();
    writeGpioFile(gpioDir + "/unexport", number);
    pause100ms();
}

}  // namespace tavrin::sx1301
