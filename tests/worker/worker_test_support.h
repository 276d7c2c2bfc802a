// Helpers shared by the worker tests: received records, LoRaWAN configurations and frames built
// with the LoRaWAN library, and a worker context on a test-driven proxy.
#pragma once

#include "loragw.h"
#include "lorawan/lorawan_session.h"
#include "support/lorawan_vectors.h"
#include "support/stdout_capture.h"
#include "support/thread_bus.h"
#include "threads/worker_thread.h"
#include "worker/worker_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace worker_test {

namespace asio = boost::asio;
using testsupport::hexBytes;
using testsupport::StdoutCapture;

// A received record with the stand-in concentrator's defaults: 923.2 MHz, CRC good, LoRa, 125 kHz,
// SF10, 4/5, rssi -57, snr 7.5.
inline lgw_pkt_rx_s record(const tavrin::lorawan::Bytes& payload, uint8_t status = STAT_CRC_OK,
                           uint32_t datarate = DR_LORA_SF10) {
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
inline tavrin::utils::Json lorawanConf(bool withAbp = true) {
    tavrin::utils::Json otaa = tavrin::utils::Json::array({tavrin::utils::Json{{"appEui", vectors::kAppEui},
                                  {"devEui", vectors::kDevEui},
                                  {"appKey", vectors::kAppKey},
                                  {"netId", vectors::kNetId},
                                  {"devAddr", vectors::kDevAddr}}});
    tavrin::utils::Json abp = tavrin::utils::Json::array();
    if (withAbp) {
        abp.push_back(tavrin::utils::Json{{"devAddr", vectors::kDevAddr},
                           {"netId", vectors::kNetId},
                           {"appSKey", vectors::kAppSKey},
                           {"nwkSKey", vectors::kNwkSKey}});
    }
    return tavrin::utils::Json{{"region", "AS_923_925"}, {"otaa", std::move(otaa)}, {"abp", std::move(abp)}};
}

inline tavrin::utils::Json fullConf(bool withAbp = true) {
    return tavrin::utils::Json{{"lorawan_conf", lorawanConf(withAbp)}, {"gateway_conf", {{"gateway_ID", "AA555A0000000101"}}}};
}

inline tavrin::lorawan::DevAddr vectorAddr() {
    return tavrin::lorawan::parseHexByteArray<4>(vectors::kDevAddr);
}

// A session with the vectors' address and keys, as the ABP device of `lorawanConf` has.
inline tavrin::lorawan::LoraWanSessionRef vectorSession() {
    using namespace tavrin::lorawan;
    return newLoraWanSession(Region::AS_923_925, vectorAddr(), parseHexByteArray<3>(vectors::kNetId),
                             parseHexByteArray<16>(vectors::kNwkSKey), parseHexByteArray<16>(vectors::kAppSKey));
}

// The vectors' clear application payload.
inline const tavrin::lorawan::Bytes kClear = hexBytes(vectors::kClearPayload);

// A data frame from the vectors' device with a valid MIC, sent at the 32-bit frame counter `fCnt`
// (its low 16 bits travel in the frame). `fPort` < 0: no FPort (and no payload).
inline tavrin::lorawan::Bytes dataFrame(tavrin::lorawan::MType type, uint32_t fCnt, int fPort,
                                        const tavrin::lorawan::Bytes& clear) {
    using namespace tavrin::lorawan;
    LoraWanSessionRef s = vectorSession();
    (dir(type) == Direction::UPLINK ? s->fCntUp : s->fCntDn) = fCnt;
    MacPayload m = initMacPayload(*s, type, static_cast<uint8_t>(fPort < 0 ? 0 : fPort), clear);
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
    tavrin::worker::WorkerContextRef context;

    explicit ContextFixture(const tavrin::utils::Json& conf = fullConf()) {
        StdoutCapture quiet;  // the manager's INFO lines
        context = tavrin::worker::newWorkerContext(tavrin::threads::loraTransmit(*lone.proxy), conf);
    }
    ~ContextFixture() { context.reset(); }

    // Runs a coroutine on the proxy's loop (the test thread) to its end.
    tp_test::Outcome run(asio::awaitable<tavrin::utils::Json> work, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto future = lone.start(std::move(work));
        if (!lone.runUntilReady(future, limit)) throw std::runtime_error("coroutine did not complete");
        return future.get();
    }
};

}  // namespace worker_test
