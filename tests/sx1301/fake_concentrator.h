// A stand-in for the concentrator library and the reset line behind `ConcentratorCalls`: it
// records every call in order and answers with scripted results.
#pragma once

#include "loragw.h"
#include "sx1301/concentrator_calls.h"
#include "sx1301/sx1301_hal.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sx1301test {

struct FakeConcentrator {
    // Every call, in order: "apply", "start <result>", "stop", "send <count_us>", "status",
    // "<path>=<text>" for a GPIO write.
    std::vector<std::string> calls;
    std::vector<tavrin::config::Sx1301Conf> applied;
    std::vector<lgw_pkt_tx_s> sent;

    // Results of the next calls of lgw_start and lgw_send, then `laterStarts` / `laterSends`.
    std::deque<int> startResults;
    int laterStarts = LGW_HAL_SUCCESS;
    std::deque<int> sendResults;
    int laterSends = LGW_HAL_SUCCESS;
    uint8_t txStatus = TX_FREE;
    // What the library says when it refuses the settings (nothing: it takes them).
    std::optional<std::string> applyRefusal;
    // Whether a GPIO file can be opened; one that cannot throws IOError as the real write does.
    std::function<bool(const std::string& path)> gpioOpens = [](const std::string&) { return true; };

    tavrin::sx1301::ConcentratorCalls bind() {
        tavrin::sx1301::ConcentratorCalls c;
        c.start = [this] {
            int result = laterStarts;
            if (!startResults.empty()) {
                result = startResults.front();
                startResults.pop_front();
            }
            calls.push_back("start " + std::to_string(result));
            return result;
        };
        c.stop = [this] {
            calls.push_back("stop");
            return LGW_HAL_SUCCESS;
        };
        c.send = [this](const lgw_pkt_tx_s& packet) {
            int result = laterSends;
            if (!sendResults.empty()) {
                result = sendResults.front();
                sendResults.pop_front();
            }
            calls.push_back("send " + std::to_string(packet.count_us));
            if (result == LGW_HAL_SUCCESS) sent.push_back(packet);
            return result;
        };
        c.txStatus = [this] {
            calls.push_back("status");
            return txStatus;
        };
        c.receive = [](uint8_t, lgw_pkt_rx_s*) { return 0; };
        c.apply = [this](const tavrin::config::Sx1301Conf& conf) {
            calls.push_back("apply");
            if (applyRefusal) throw tavrin::config::Sx1301ConfError(*applyRefusal);
            applied.push_back(conf);
        };
        c.writeGpio = [this](const std::string& path, const std::string& text) {
            if (!gpioOpens(path)) throw tavrin::sx1301::IOError("cannot open: " + path);
            calls.push_back(path + "=" + text);
        };
        return c;
    }

    std::size_t count(const std::string& call) const {
        std::size_t n = 0;
        for (const std::string& c : calls) n += c == call;
        return n;
    }
};

}  // namespace sx1301test
