// Helpers shared by the worker tests: standard output captured at the descriptor (the production
// line writer is what gets checked), received records, LoRaWAN configurations and frames built
// with the LoRaWAN library, and a worker context on a test-driven proxy.
#pragma once

#include "loragw.h"
#include "lorawan/lorawan_session.h"
#include "lorawan/lorawan_vectors.h"
#include "threadproxy/threadproxy_support.h"
#include "worker/worker_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace worker_test {

inline Bytes hexBytes(std::string_view hex) { return lorawan_detail::decodeHexPairs(hex); }

// Redirects file descriptor 1 into a temporary file until `lines()` or destruction.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        char name[] = "/tmp/worker_stdout_XXXXXX";
        fd_ = ::mkstemp(name);
        if (fd_ < 0) throw std::runtime_error("mkstemp failed");
        path_ = name;
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fd_, STDOUT_FILENO);
    }
    ~StdoutCapture() {
        stop();
        ::unlink(path_.c_str());
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Every line written so far (without newlines). The capture goes on.
    std::vector<std::string> peek() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Ends the capture and returns every line written during it.
    std::vector<std::string> lines() {
        stop();
        return peek();
    }

private:
    void stop() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        // Failures reported while capturing went into the file: show them.
        if (::testing::Test::HasFailure()) {
            std::fprintf(stdout, "--- captured standard output ---\n");
            for (const std::string& line : peek()) std::fprintf(stdout, "%s\n", line.c_str());
            std::fflush(stdout);
        }
        ::close(saved_);
        ::close(fd_);
        saved_ = -1;
    }
    std::string path_;
    int fd_ = -1;
    int saved_ = -1;
};

// A received record with the stand-in concentrator's defaults: 923.2 MHz, CRC good, LoRa, 125 kHz,
// SF10, 4/5, rssi -57, snr 7.5.
inline lgw_pkt_rx_s record(const Bytes& payload, uint8_t status = STAT_CRC_OK, uint32_t datarate = DR_LORA_SF10) {
    lgw_pkt_rx_s r;
    std::memset(&r, 0, sizeof r);
    r.freq_hz = 923200000;
    r.if_chain = 2;
    r.status = status;
    r.count_us = 3512348611u;
    r.rf_chain = 0;
    r.modulation = MOD_LORA;
    r.bandwidth = BW_125KHZ;
    r.datarate = datarate;
    r.coderate = CR_LORA_4_5;
    r.rssi = -57;
    r.snr = 7.5f;
    r.snr_min = 5.25f;
    r.snr_max = 9.5f;
    r.crc = 0xBEEF;
    r.size = static_cast<uint16_t>(payload.size());
    std::copy_n(payload.begin(), std::min(payload.size(), sizeof r.payload), r.payload);
    return r;
}

// The OTAA device of the reference vectors and one ABP device at the vectors' address and keys.
inline Json lorawanConf(bool withAbp = true) {
    Json otaa = Json::array({Json{{"appEui", vectors::kAppEui},
                                  {"devEui", vectors::kDevEui},
                                  {"appKey", vectors::kAppKey},
                                  {"netId", vectors::kNetId},
                                  {"devAddr", vectors::kDevAddr}}});
    Json abp = Json::array();
    if (withAbp) {
        abp.push_back(Json{{"devAddr", vectors::kDevAddr},
                           {"netId", vectors::kNetId},
                           {"appSKey", vectors::kAppSKey},
                           {"nwkSKey", vectors::kNwkSKey}});
    }
    return Json{{"region", "AS_923_925"}, {"otaa", std::move(otaa)}, {"abp", std::move(abp)}};
}

inline Json fullConf(bool withAbp = true) {
    return Json{{"lorawan_conf", lorawanConf(withAbp)}, {"gateway_conf", {{"gateway_ID", "AA555A0000000101"}}}};
}

inline DevAddr vectorAddr() { return parseHexByteArray<4>(vectors::kDevAddr); }

// A session with the vectors' address and keys, as the ABP device of `lorawanConf` has.
inline LoraWanSessionRef vectorSession() {
    return newLoraWanSession(Region::AS_923_925, vectorAddr(), parseHexByteArray<3>(vectors::kNetId),
                             parseHexByteArray<16>(vectors::kNwkSKey), parseHexByteArray<16>(vectors::kAppSKey));
}

// A data frame from the vectors' device with a valid MIC. `fPort` < 0: no FPort (and no payload).
inline Bytes dataFrame(MType type, uint16_t fCnt, int fPort, const Bytes& clear) {
    LoraWanSessionRef s = vectorSession();
    MacPayload m = initMacPayload(*s, type, static_cast<uint8_t>(fPort < 0 ? 0 : fPort), clear);
    m.fHdr.fCnt = {static_cast<uint8_t>(fCnt), static_cast<uint8_t>(fCnt >> 8)};
    if (fPort < 0) {
        m.fPort.reset();
        m.frmPayload.clear();
    }
    updateMic(m, *s);
    return serialize(m, *s);
}

// A worker context on a proxy that the test drives (no thread), with the given configuration.
struct ContextFixture {
    tp_test::LoneProxy lone;
    WorkerContextRef context;

    explicit ContextFixture(const Json& conf = fullConf()) {
        StdoutCapture quiet;  // the manager's INFO lines
        context = newWorkerContext(*lone.proxy, conf);
    }
    ~ContextFixture() { context.reset(); }

    // Runs a coroutine on the proxy's loop (the test thread) to its end.
    tp_test::Outcome run(asio::awaitable<Json> work, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto future = lone.start(std::move(work));
        if (!lone.runUntilReady(future, limit)) throw std::runtime_error("coroutine did not complete");
        return future.get();
    }
};

}  // namespace worker_test
