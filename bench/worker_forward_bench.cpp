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
#include "lorawan/lorawan_session.h"
#include "lorawan/lorawan_utils.h"
#include "utils/json.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin::lorawan;
using namespace tavrin::utils;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

int boundUdp(int port, int& boundPort) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a = loopback(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    boundPort = ntohs(a.sin_port);
    return fd;
}

// The loopback packet-forwarder server: arrival time per frame index.
class Receiver {
public:
    explicit Receiver(std::size_t frames) : arrivals_(frames) {
        fd_ = boundUdp(0, port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~Receiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::size_t count() const { return count_; }
    std::size_t probes() const { return probes_; }
    // Arrival of frame i (zero while it has not come).
    Clock::time_point arrival(std::size_t i) const { return arrivals_[i]; }

private:
    void loop() {
        char buffer[65536];
        pollfd p{fd_, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 50) <= 0) continue;
            for (;;) {
                ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 12) break;
                auto now = Clock::now();
                std::string_view text(buffer + 12, static_cast<std::size_t>(n) - 12);
                auto at = text.find("\"tmst\":");
                if (at == std::string_view::npos) continue;
                uint64_t index = std::strtoull(text.data() + at + 7, nullptr, 10);
                if (index < arrivals_.size()) {
                    if (arrivals_[index] == Clock::time_point{}) ++count_;
                    arrivals_[index] = now;
                } else {
                    ++probes_;
                }
            }
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::vector<Clock::time_point> arrivals_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> probes_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Gateway {
    pid_t pid = -1;
    std::string dir;
    int simPort = 0;

    Gateway(int udpPort, const std::string& httpUrl) {
        dir = std::filesystem::temp_directory_path() / ("worker-forward-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        Json conf = parseJson([] {
            std::ifstream in(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json");
            return std::string(std::istreambuf_iterator<char>(in), {});
        }());
        conf["gateway_conf"]["server_address"] = "127.0.0.1";
        conf["gateway_conf"]["serv_port_down"] = udpPort;
        conf["gateway_conf"]["serv_port_up"] = udpPort;
        conf["gateway_conf"]["http_url"] = httpUrl;
        conf["gateway_conf"]["port"] = benchsupport::freeLoopbackPort(SOCK_STREAM);
        std::ofstream(dir + "/global_conf.json") << conf.dump(2);
        simPort = benchsupport::freeLoopbackPort(SOCK_DGRAM);
        std::string portText = std::to_string(simPort);
        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            int err = ::open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            ::setenv("LORAGW_SIM_RX_PORT", portText.c_str(), 1);
            std::string confPath = dir + "/global_conf.json";
            ::execl(TAVRIN_BINARY, TAVRIN_BINARY, "start", "-c", confPath.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Gateway() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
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

// The peak resident memory of a process (VmHWM) in MiB.
double peakRssMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The injected frames: ABP uplinks of the example's device, each with its own counter and
// payload (so none is a duplicate), and its index as the time stamp.
std::vector<std::string> makeFrames(std::size_t n) {
    LoraWanSession session(Region::AS_923_925, parseHexByteArray<4>("26011F2E"), parseHexByteArray<3>("000013"),
                           parseHexByteArray<16>("0F0E0D0C0B0A09080706050403020100"),
                           parseHexByteArray<16>("000102030405060708090A0B0C0D0E0F"));
    std::vector<std::string> frames;
    frames.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        session.fCntUp = static_cast<uint32_t>(i);
        Bytes payload = {0x77, 0x74, 0x00, 0x50, 0x7D, 0x44, 0x66, 0x66, 0xE4, 0x0C,
                         static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
        Bytes frame = serialize(initMacPayload(session, MType::UNCONFIRMED_DATA_UP, 2, payload), session);
        frames.push_back(R"({"count_us":)" + std::to_string(i) + R"(,"rssi":-57.0,"snr":7.5,"payload":")" +
                         toHex(frame) + "\"}");
    }
    return frames;
}

// Sends probe frames (time stamps past the measured range) until one comes back.
bool waitUntilForwarding(int injectFd, const sockaddr_in& sim, Receiver& receiver) {
    auto deadline = Clock::now() + 20s;
    for (uint32_t k = 0; Clock::now() < deadline; ++k) {
        std::string probe = R"({"count_us":)" + std::to_string(4000000000u + k) + R"(,"payload":"0102030405)" +
                            toHex(std::array<uint8_t, 4>{uint8_t(k), uint8_t(k >> 8), 0, 0}) + "\"}";
        ::sendto(injectFd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&sim), sizeof sim);
        std::this_thread::sleep_for(100ms);
        if (receiver.probes() > 0) return true;
    }
    return false;
}

void BM_WorkerForward(benchmark::State& state) {
    const std::size_t rate = static_cast<std::size_t>(state.range(0));  // frames per second
    const bool deadHttp = state.range(1) != 0;
    const std::size_t seconds = 10;
    const std::size_t n = rate * seconds;
    auto frames = makeFrames(n);
    Receiver receiver(n);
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
        auto start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(i * 1'000'000'000ull / rate));
            while (Clock::now() < due) {
            }
            sent[i] = Clock::now();
            ::sendto(injectFd, frames[i].data(), frames[i].size(), 0, reinterpret_cast<sockaddr*>(&sim), sizeof sim);
        }
        // Everything still under way arrives within a few seconds, or is lost.
        auto deadline = Clock::now() + 5s;
        while (receiver.count() < n && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);

        Clock::time_point last = start;
        std::vector<double> latencies;
        latencies.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto a = receiver.arrival(i);
            if (a == Clock::time_point{}) continue;
            last = std::max(last, a);
            latencies.push_back(std::chrono::duration<double, std::micro>(a - sent[i]).count());
        }
        double elapsed = std::chrono::duration<double>(last - start).count();
        state.SetIterationTime(elapsed);
        std::sort(latencies.begin(), latencies.end());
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
