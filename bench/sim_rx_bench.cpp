// Frames injected into the stand-in concentrator over UDP until lgw_receive hands them back:
// throughput (bursts of 16 frames, the most one receive call takes) and per-frame latency
// (one frame at a time, the caller polling without pause).
#include "bench_support.h"
#include "support/net_capture.h"
#include "sx1301/loragw_binding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tavrin::sx1301;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kFrame =
    R"({"freq_hz":868100000,"if_chain":0,"status":16,"rf_chain":0,"modulation":16,"bandwidth":3,"datarate":128,)"
    R"("coderate":1,"rssi":-57.0,"snr":7.5,"payload":"40F17DBE4900020001954378762B11FF0D"})";

int gPort = 0;

// Receives until `count` frames came back; false after 5 s without them.
bool receive(int count, lgw_pkt_rx_s* buffer) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int got = 0;
    while (got < count) {
        int n = loragw().lgw_receive(LGW_PKT_FIFO_SIZE, buffer);
        if (n < 0 || Clock::now() > deadline) return false;
        got += n;
    }
    return true;
}

void BM_SimRxThroughput(benchmark::State& state) {
    benchsupport::UdpInjector injector(gPort, kFrame);
    lgw_pkt_rx_s buffer[LGW_PKT_FIFO_SIZE];
    const int burst = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) injector.send();
        if (!receive(burst, buffer)) {
            state.SkipWithError("frames lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_SimRxThroughput)->Arg(1)->Arg(16)->UseRealTime();

void BM_SimRxLatency(benchmark::State& state) {
    benchsupport::UdpInjector injector(gPort, kFrame);
    lgw_pkt_rx_s buffer[LGW_PKT_FIFO_SIZE];
    std::vector<double> latencies;
    for (auto _ : state) {
        auto sent = Clock::now();
        injector.send();
        if (!receive(1, buffer)) {
            state.SkipWithError("frame lost");
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_SimRxLatency)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The stand-in reads its environment on first use.
    gPort = testsupport::freeLoopbackPort(false);
    ::setenv("LORAGW_SIM_RX_PORT", std::to_string(gPort).c_str(), 1);
    if (loragw().lgw_start() != 0) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    loragw().lgw_stop();
    return 0;
}
