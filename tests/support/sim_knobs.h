// The stand-in concentrator library in tests: set its LORAGW_SIM_* knobs and bring it back to a
// fresh state (through its test-only reset hook), inject frames over UDP, read its logs, and
// capture what it writes on standard error.
#pragma once

#include "loragw_sim_control.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "support/stdout_capture.h"
#include "sx1301/loragw_binding.h"
#include "utils/json.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

inline const std::vector<std::string>& knobNames() {
    static const std::vector<std::string> names = {
        "LORAGW_SIM_RX_PORT",          "LORAGW_SIM_TX_FILE",      "LORAGW_SIM_CALL_LOG",
        "LORAGW_SIM_START_FAILURES",   "LORAGW_SIM_SEND_RESULTS", "LORAGW_SIM_RECEIVE_FAILURES",
        "LORAGW_SIM_REFUSE_CONF",      "LORAGW_SIM_TX_BUSY_MS",   "LORAGW_SIM_COUNT_US_START",
        "LORAGW_SIM_CLKSRC",           "LORAGW_SIM_REFUSE_FREQ",
        "LORAGW_SIM_RECEIVE_FAILING_RUNS"};
    return names;
}

// The stand-in's reset hook, found in the library that `loragw()` bound; null for a real library.
inline decltype(&loragw_sim_reset) resetHook() {
    static decltype(&loragw_sim_reset) hook = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(tavrin::sx1301::loragw().lgw_start), &info) == 0 ||
            info.dli_fname == nullptr)
            return static_cast<decltype(&loragw_sim_reset)>(nullptr);
        void* lib = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        if (lib == nullptr) return static_cast<decltype(&loragw_sim_reset)>(nullptr);
        auto fn = reinterpret_cast<decltype(&loragw_sim_reset)>(::dlsym(lib, "loragw_sim_reset"));
        ::dlclose(lib);  // only drops the reference taken above
        return fn;
    }();
    return hook;
}

// Gives the stand-in exactly these knobs (every other one unset) and a fresh state; undone, with
// the receive thread stopped, when it goes out of scope. `port` is the UDP port it listens on.
class SimKnobs {
public:
    SimKnobs() : SimKnobs(std::map<std::string, std::string>{}) {}
    SimKnobs(std::initializer_list<std::pair<const std::string, std::string>> knobs)
        : SimKnobs(std::map<std::string, std::string>(knobs)) {}
    explicit SimKnobs(const std::map<std::string, std::string>& knobs) {
        if (resetHook() == nullptr) throw std::runtime_error("the bound libloragw.so is not the stand-in");
        set(knobs);
    }
    ~SimKnobs() { set({}); }
    SimKnobs(const SimKnobs&) = delete;
    SimKnobs& operator=(const SimKnobs&) = delete;

    void set(const std::map<std::string, std::string>& knobs) {
        for (const auto& name : knobNames()) ::unsetenv(name.c_str());
        for (const auto& [name, value] : knobs) ::setenv(name.c_str(), value.c_str(), 1);
        port = resetHook()();
    }

    int port = 0;
};

// One frame for the stand-in listening on `port`: a JSON object of received-packet members.
inline void injectDatagram(int port, const std::string& datagram) { testsupport::sendDatagram(port, datagram); }

// Calls lgw_receive with `maxPerCall` until `count` frames came back or `timeout` passed; every
// call's result is kept in `results` when given.
inline std::vector<lgw_pkt_rx_s> receiveFrames(size_t count, uint8_t maxPerCall = 16,
                                               std::vector<int>* results = nullptr,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<lgw_pkt_rx_s> frames;
    lgw_pkt_rx_s buffer[256];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
        int n = tavrin::sx1301::loragw().lgw_receive(maxPerCall, buffer);
        if (results != nullptr) results->push_back(n);
        if (n < 0) break;
        for (int i = 0; i < n; ++i) frames.push_back(buffer[i]);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return frames;
}

// The JSON lines of a file the stand-in appends to (its transmit and call logs). Only complete
// lines: the one the stand-in may be writing is left out.
inline std::vector<tavrin::utils::Json> readJsonLines(const std::string& path) {
    std::vector<tavrin::utils::Json> lines;
    const std::string text = testsupport::readFile(path);
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
        lines.push_back(tavrin::utils::parseJson(text.substr(start, end - start)));
    return lines;
}

using testsupport::StderrCapture;

}  // namespace simtest
