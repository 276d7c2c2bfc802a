// Frames through the whole gateway: valid ABP uplinks injected into the stand-in concentrator of a
// running `tavrin` process at a steady rate for 10 s, each one received, classified, decrypted,
// decoded and forwarded by the worker as a PUSH_DATA datagram to a loopback UDP receiver.
// Reports the forwarded frames per second, the latency from injection to datagram (median, 99th
// percentile), the frames lost and the gateway's peak resident memory.
//
// The second argument adds a dead HTTP destination beside the UDP one (a loopback port that takes
// connections and never answers): every frame is also POSTed there, and every forward fails.
//
//   build-rel/bin/worker_forward_bench [--benchmark_filter=...]
//
// The gateway's log lines go to /dev/null. Each frame carries its index as the concentrator time
// stamp ("count_us"), which comes back as the datagram's "tmst".
#include "bench_support.h"
#include "support/net_capture.h"
#include "utils/json.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace benchsupport;
using namespace tavrin::utils;

namespace {

using namespace std::chrono_literals;

struct Gateway {
    pid_t pid = -1;
    std::string dir;
    int simPort = 0;

    Gateway(int udpPort, const std::string& httpUrl) {
        dir = std::filesystem::temp_directory_path() / ("worker-forward-bench-" + std::to_string(::getpid()));
        Json conf = parseJson(exampleConfText());
        conf["gateway_conf"]["server_address"] = "127.0.0.1";
        conf["gateway_conf"]["serv_port_down"] = udpPort;
        conf["gateway_conf"]["serv_port_up"] = udpPort;
        conf["gateway_conf"]["http_url"] = httpUrl;
        conf["gateway_conf"]["port"] = testsupport::freeLoopbackPort();
        simPort = testsupport::freeLoopbackPort(false);
        pid = launchGateway({.binary = TAVRIN_BINARY,
                             .dir = dir,
                             .confText = conf.dump(2),
                             .stdoutToFile = false,
                             .env = {{"LORAGW_SIM_RX_PORT", std::to_string(simPort)}}});
    }
    ~Gateway() {
        stopGateway(pid, SIGTERM);
        std::filesystem::remove_all(dir);
    }
};

// A loopback TCP port that accepts connections (into its backlog) and never answers.
struct DeadHttpDestination {
    int fd = -1;
    int port = 0;
    DeadHttpDestination() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 1024);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~DeadHttpDestination() { ::close(fd); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/uplink"; }
};

void BM_WorkerForward(benchmark::State& state) {
    const std::size_t rate = static_cast<std::size_t>(state.range(0));  // frames per second
    const bool deadHttp = state.range(1) != 0;
    const std::size_t seconds = 10;
    const std::size_t n = rate * seconds;
    auto frames = makeFrames(n);
    Receiver receiver(n, 8 << 20);
    DeadHttpDestination dead;
    Gateway gateway(receiver.port(), deadHttp ? dead.url() : "");
    int injectFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sim = loopback(gateway.simPort);
    if (!waitUntilForwarding(injectFd, sim, receiver)) {
        state.SkipWithError("the gateway forwarded nothing");
        ::close(injectFd);
        return;
    }

    std::vector<Clock::time_point> sent(n);
    for (auto _ : state) {
        auto start = injectAtRate(injectFd, sim, frames, n, rate, sent);
        // Everything still under way arrives within a few seconds, or is lost.
        auto deadline = Clock::now() + 5s;
        while (receiver.count() < n && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);

        auto [latencies, last] = arrivalLatencies<std::micro>(receiver, sent, start);
        double elapsed = std::chrono::duration<double>(last - start).count();
        state.SetIterationTime(elapsed);
        auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
        state.counters["frames_per_s"] = static_cast<double>(latencies.size()) / elapsed;
        state.counters["median_latency_us"] = at(0.5);
        state.counters["p99_latency_us"] = at(0.99);
        state.counters["max_latency_us"] = latencies.empty() ? 0.0 : latencies.back();
        state.counters["lost"] = static_cast<double>(n - latencies.size());
        state.counters["peak_rss_mib"] = peakRssMiB(gateway.pid);
    }
    ::close(injectFd);
}
BENCHMARK(BM_WorkerForward)
    ->ArgNames({"rate", "dead_http"})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
