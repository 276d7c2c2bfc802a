// Concentrator control: the calls into the library and the hard reset on the GPIO folder.
#include "sx1301/sx1301_hal.h"

#include "support/fake_gpio.h"
#include "support/sim_knobs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

using namespace tavrin::sx1301;

using namespace simtest;
using testsupport::FakeGpioDir;

namespace {

std::string resetError(int64_t pin, const std::string& dir) {
    try {
        loraHardReset(pin, dir);
    } catch (const IOError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(LoraHardReset, PulsesTheResetLineInOrder) {
    FakeGpioDir gpio(17);
    auto begin = std::chrono::steady_clock::now();
    loraHardReset(17, gpio.dir);
    auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(gpio.written("export"), "17");
    EXPECT_EQ(gpio.written("gpio17/direction"), "out");
    EXPECT_EQ(gpio.written("gpio17/value"), "010");
    EXPECT_EQ(gpio.written("unexport"), "17");
    // inotify merges the three closes of "value" into one event; its content above shows the three writes.
    EXPECT_EQ(gpio.closedAfterWriting(),
              (std::vector<std::string>{"export", "gpio17/direction", "gpio17/value", "unexport"}));
    EXPECT_GE(elapsed, std::chrono::milliseconds(400));  // 100 ms after each level and after the unexport
}

TEST(LoraHardReset, RefusedWriteDoesNotStopTheSequence) {
    // The kernel refuses to export a pin that is already exported; the reset goes on.
    FakeGpioDir gpio(4);
    gpio.replace("export", [](const std::string& path) { std::filesystem::create_symlink("/dev/full", path); });
    loraHardReset(4, gpio.dir);
    EXPECT_EQ(gpio.written("gpio4/value"), "010");
    EXPECT_EQ(gpio.written("unexport"), "4");
}

TEST(LoraHardReset, FileThatCannotBeOpenedStopsTheReset) {
    {
        // The pin's folder never appears after the export: nothing is unexported.
        FakeGpioDir gpio(17, false);
        EXPECT_EQ(resetError(17, gpio.dir), "cannot open: " + gpio.dir + "/gpio17/direction");
        EXPECT_EQ(gpio.written("export"), "17");
        EXPECT_EQ(gpio.written("unexport"), "");
    }
    {
        FakeGpioDir gpio(25);
        gpio.replace("gpio25/value", [](const std::string& path) { std::filesystem::create_directory(path); });
        EXPECT_EQ(resetError(25, gpio.dir), "cannot open: " + gpio.dir + "/gpio25/value");
        EXPECT_EQ(gpio.written("gpio25/direction"), "out");
        EXPECT_EQ(gpio.written("unexport"), "");
    }
    {
        FakeGpioDir gpio(3);
        gpio.replace("export", [](const std::string&) {});
        EXPECT_EQ(resetError(3, gpio.dir), "cannot open: " + gpio.dir + "/export");
        EXPECT_EQ(gpio.written("gpio3/direction"), "");
    }
}

TEST(LoraHardReset, UsesTheKernelGpioFolderByDefault) {
    // A pin number no board has: on a machine with sysfs GPIO the kernel refuses the export and the
    // pin's folder does not exist; elsewhere the export file is missing or read-only.
    const int64_t pin = int64_t{1} << 40;
    std::string error;
    try {
        loraHardReset(pin);
    } catch (const IOError& e) {
        error = e.what();
    }
    EXPECT_TRUE(error == "cannot open: /sys/class/gpio/export" ||
                error == "cannot open: /sys/class/gpio/gpio1099511627776/direction")
        << error;
}

TEST(ConcentratorControl, CallsPassStraightToTheLibrary) {
    simtest::SimKnobs sim({{"LORAGW_SIM_START_FAILURES", "1"}, {"LORAGW_SIM_SEND_RESULTS", "-7"},
                           {"LORAGW_SIM_RX_PORT", "0"}, {"LORAGW_SIM_TX_BUSY_MS", "0"}});
    uint8_t code = 0;
    loraStatus(TX_STATUS, &code);
    EXPECT_EQ(code, TX_OFF);
    EXPECT_EQ(loraStart(), LGW_HAL_ERROR);
    EXPECT_EQ(loraStart(), LGW_HAL_SUCCESS);
    loraStatus(TX_STATUS, &code);
    EXPECT_EQ(code, TX_FREE);

    lgw_pkt_tx_s pkt{};
    pkt.modulation = MOD_LORA;
    pkt.bandwidth = BW_125KHZ;
    pkt.datarate = DR_LORA_SF9;
    pkt.coderate = CR_LORA_4_5;
    EXPECT_EQ(loraSend(pkt), -7);
    EXPECT_EQ(loraSend(pkt), LGW_HAL_SUCCESS);

    simtest::injectDatagram(sim.port, R"({"payload":"01"})");
    simtest::injectDatagram(sim.port, R"({"payload":"02"})");
    lgw_pkt_rx_s buffer[LGW_PKT_FIFO_SIZE];
    std::vector<uint8_t> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        int n = loraRecv(1, buffer);
        ASSERT_TRUE(n == 0 || n == 1) << n;
        if (n == 1) got.push_back(buffer[0].payload[0]);
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(loraStop(), LGW_HAL_SUCCESS);
    EXPECT_EQ(loraRecv(LGW_PKT_FIFO_SIZE, buffer), LGW_HAL_ERROR);
}
