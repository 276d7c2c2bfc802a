// Frames injected into the stand-in concentrator over UDP until they reach the "worker" thread as
// "newpkt" messages, through the real "lora" thread: throughput (bursts of frames) and per-frame
// latency (one frame at a time, idle threads in between; and the first frame after a quiet second,
// when the thread asks the concentrator every 10 ms instead of every 3 ms).
#include "bench_support.h"
#include "start.h"
#include "support/net_capture.h"
#include "threadproxy/thread_proxy.h"
#include "threads/lora_thread.h"
#include "utils/co_spawn.h"
#include "utils/json.h"
#include "utils/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin::threadproxy;
using namespace tavrin::threads;
using namespace tavrin::utils;

using namespace tavrin;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kFrame =
    R"({"freq_hz":868100000,"if_chain":0,"status":16,"rf_chain":0,"modulation":16,"bandwidth":3,"datarate":128,)"
    R"("coderate":1,"rssi":-57.0,"snr":7.5,"payload":"40F17DBE4900020001954378762B11FF0D"})";

// "newpkt" messages handled by the worker so far.
std::atomic<long> gArrived{0};
int gPort = 0;

asio::awaitable<void> count(Json) {
    gArrived.fetch_add(1, std::memory_order_release);
    co_return;
}

void recordingWorker(std::shared_ptr<ThreadProxy> proxy) {
    proxy->on("newpkt", [](Json frame) { return count(std::move(frame)); });
    spawnDetached(proxy->io(), proxy->poll());
    proxy->run();
}

// Waits until `target` frames arrived in all; false after 5 s.
bool waitFor(long target) {
    auto deadline = Clock::now() + 5s;
    while (gArrived.load(std::memory_order_acquire) < target) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

void BM_LoraThreadThroughput(benchmark::State& state) {
    benchsupport::UdpInjector injector(gPort, kFrame);
    const int burst = static_cast<int>(state.range(0));
    for (auto _ : state) {
        long target = gArrived.load() + burst;
        for (int i = 0; i < burst; ++i) injector.send();
        if (!waitFor(target)) {
            state.SkipWithError("frames lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_LoraThreadThroughput)->Arg(1)->Arg(16)->Arg(64)->Arg(1024)->UseRealTime();

// One frame injected and awaited: its latency in microseconds, or none when it was lost.
std::optional<double> frameLatency(benchsupport::UdpInjector& injector) {
    long target = gArrived.load() + 1;
    auto sent = Clock::now();
    injector.send();
    if (!waitFor(target)) return std::nullopt;
    return std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
}

// One frame's latency an iteration, `pause` run untimed before each; the latencies sorted, with
// the median in the counters. Empty when a frame was lost.
std::vector<double> latencies(benchmark::State& state, const std::function<void()>& pause) {
    benchsupport::UdpInjector injector(gPort, kFrame);
    std::vector<double> measured;
    for (auto _ : state) {
        if (pause) {
            state.PauseTiming();
            pause();
            state.ResumeTiming();
        }
        const std::optional<double> latency = frameLatency(injector);
        if (!latency) {
            state.SkipWithError("frame lost");
            return {};
        }
        measured.push_back(*latency);
    }
    std::sort(measured.begin(), measured.end());
    if (!measured.empty()) state.counters["median_us"] = measured[measured.size() / 2];
    return measured;
}

void BM_LoraThreadLatency(benchmark::State& state) {
    const std::vector<double> measured = latencies(state, nullptr);
    if (!measured.empty()) state.counters["p99_us"] = measured[measured.size() * 99 / 100];
}
BENCHMARK(BM_LoraThreadLatency)->UseRealTime();

void BM_LoraThreadLatencyAfterQuiet(benchmark::State& state) {
    std::mt19937 random(12345);
    // No frame for more than a second; the frame then comes at any point of a 10 ms pause.
    const std::vector<double> measured =
        latencies(state, [&] { std::this_thread::sleep_for(1100ms + std::chrono::microseconds(random() % 10'000)); });
    if (!measured.empty()) state.counters["max_us"] = measured.back();
}
BENCHMARK(BM_LoraThreadLatencyAfterQuiet)->UseRealTime()->Iterations(20);

Json exampleConf() {
    std::ifstream in(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json");
    std::stringstream text;
    text << in.rdbuf();
    return parseJson(text.str());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // The stand-in reads its environment on first use.
    gPort = testsupport::freeLoopbackPort(false);
    ::setenv("LORAGW_SIM_RX_PORT", std::to_string(gPort).c_str(), 1);

    // The threads' start-up lines go to /dev/null; the figures to the real standard output.
    std::fflush(stdout);
    int savedOut = ::dup(STDOUT_FILENO);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);

    auto mainProxy = newMainThreadProxy("main", 0);
    mainProxy->on("conf", mainConfHandler(exampleConf()));
    spawnDetached(mainProxy->io(), mainProxy->poll());
    mainProxy->createThread("worker", recordingWorker);
    mainProxy->createThread("lora", [](std::shared_ptr<ThreadProxy> p) {
        loraMainWith(std::move(p), LoraThreadOptions{"/nonexistent-gpio"});
    });
    std::thread mainRunner([&] { mainProxy->run(); });

    // Warm-up: the first frame also waits for the concentrator's start.
    benchsupport::UdpInjector warmUp(gPort, kFrame);
    bool ready = false;
    for (int i = 0; i < 50 && !ready; ++i) {
        warmUp.send();
        ready = waitFor(1);
    }
    std::this_thread::sleep_for(200ms);  // stragglers of the warm-up arrive before the counting starts
    tavrin::utils::flushLogOutput();      // the lines logged so far go to /dev/null too
    ::dup2(savedOut, STDOUT_FILENO);
    ::close(savedOut);

    int status = 0;
    if (ready) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        std::fprintf(stderr, "the LoRa thread never delivered a frame\n");
        status = 1;
    }
    benchmark::Shutdown();
    mainProxy->shutdown();
    mainRunner.join();
    mainProxy->stopThreads();
    return status;
}
