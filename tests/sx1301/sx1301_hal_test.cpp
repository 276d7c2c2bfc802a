// Concentrator control: the calls into the library and the hard reset on the GPIO folder.
#include "sx1301/sx1301_hal.h"

#include "support/sim_knobs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

using namespace simtest;

namespace {

// A stand-in for the kernel's GPIO folder: "export", "unexport" and "gpio<pin>/{direction,value}"
// are named pipes, held open for reading, so that everything written into each one is kept in
// order; an inotify watch records the order in which the files were closed after writing.
class FakeGpioDir {
public:
    explicit FakeGpioDir(int64_t pin, bool withPinDir = true) : pinDir_(dir + "/gpio" + std::to_string(pin)) {
        watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        addPipe(dir + "/export");
        addPipe(dir + "/unexport");
        ::inotify_add_watch(watch_, dir.c_str(), IN_CLOSE_WRITE);
        if (withPinDir) {
            std::filesystem::create_directory(pinDir_);
            addPipe(pinDir_ + "/direction");
            addPipe(pinDir_ + "/value");
            ::inotify_add_watch(watch_, pinDir_.c_str(), IN_CLOSE_WRITE);
        }
    }
    ~FakeGpioDir() {
        for (auto& [path, fd] : pipes_) ::close(fd);
        ::close(watch_);
        testsupport::removeTree(dir);
    }
    FakeGpioDir(const FakeGpioDir&) = delete;
    FakeGpioDir& operator=(const FakeGpioDir&) = delete;

    // Replaces a pipe by another kind of file (a directory, a link to /dev/full, ...).
    void replace(const std::string& relative, const std::function<void(const std::string&)>& make) {
        std::string path = dir + "/" + relative;
        ::close(pipes_.at(path));
        pipes_.erase(path);
        std::filesystem::remove(path);
        make(path);
    }

    // Everything written into the pipe so far.
    std::string written(const std::string& relative) {
        int fd = pipes_.at(dir + "/" + relative);
        std::string text;
        char buf[256];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        return text;
    }

    // The files closed after writing, in order, as paths relative to the folder.
    std::vector<std::string> closedAfterWriting() {
        std::vector<std::string> names;
        alignas(inotify_event) char buf[8192];
        for (ssize_t n; (n = ::read(watch_, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                std::string name = ev->len > 0 ? ev->name : "";
                names.push_back(ev->wd == 1 ? name : std::filesystem::path(pinDir_).filename().string() + "/" + name);
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return names;
    }

    const std::string dir = testsupport::makeTempDir();

private:
    void addPipe(const std::string& path) {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        pipes_[path] = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    std::string pinDir_;
    int watch_ = -1;
    std::map<std::string, int> pipes_;
};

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
