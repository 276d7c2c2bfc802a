// Small loopback helpers shared by the benchmarks, and the pieces of the benchmarks that run a
// whole `tavrin` process (bench_support.cpp).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

// 127.0.0.1:port.
inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Sends one fixed datagram to a loopback port, as often as asked.
struct UdpInjector {
    int fd = -1;
    sockaddr_in to{};
    std::string_view datagram;
    UdpInjector(int port, std::string_view bytes) : datagram(bytes) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpInjector() { ::close(fd); }
    UdpInjector(const UdpInjector&) = delete;
    UdpInjector& operator=(const UdpInjector&) = delete;
    void send() { ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to); }
};

// The whole content of a file ("" when it cannot be read).
std::string readText(const std::string& path);

// The number of a "<name> <number> kB" line of /proc/<pid>/status (or of a thread's), or 0.
long long statusField(const std::string& path, const std::string& name);

// The peak resident memory of a process (VmHWM) in MiB.
double peakRssMiB(pid_t pid);

// utime + stime in seconds from a /proc/.../stat file (of a process: every thread), or 0.
double cpuSecondsOf(const std::string& statPath);

// How the benchmarks start a gateway: the executable, its folder (working folder and home of its
// files), its configuration, where its standard output goes and what it finds in its environment.
struct GatewayLaunch {
    std::string binary;
    std::string dir;
    std::string confText;               // written to <dir>/global_conf.json
    bool stdoutToFile = true;           // <dir>/stdout.txt, else /dev/null; stderr: <dir>/stderr.txt
    std::vector<std::pair<std::string, std::string>> env;
    long openFiles = 0;                 // RLIMIT_NOFILE of the gateway, 0: inherited
};

// Creates the folder, writes the configuration and starts `tavrin start -c <dir>/global_conf.json`
// in a session of its own; returns its pid.
pid_t launchGateway(const GatewayLaunch& launch);

// Sends `signal` to the process and waits for it to end.
void stopGateway(pid_t pid, int signal);

// The example configuration of the source tree.
std::string exampleConfText();

// The loopback packet-forwarder server: arrival time per frame index (the datagram's "tmst"), and
// probes (indexes past the measured range).
class Receiver {
public:
    Receiver(std::size_t frames, int receiveBuffer);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    int port() const { return port_; }
    std::size_t count() const { return count_; }
    std::size_t probes() const { return probes_; }
    // Arrival of frame i (zero while it has not come).
    Clock::time_point arrival(std::size_t i) const { return arrivals_[i]; }

private:
    void loop();
    int fd_ = -1;
    int port_ = 0;
    std::vector<Clock::time_point> arrivals_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> probes_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ABP uplinks of the example's device as stand-in datagrams, each with its own counter and payload
// (so none is a duplicate), and its index as the time stamp ("count_us").
std::vector<std::string> makeFrames(std::size_t n);

// Sends probe frames (time stamps past the measured range) until one comes back (at most 20 s).
bool waitUntilForwarding(int injectFd, const sockaddr_in& sim, Receiver& receiver);

// Sends frames[0..n) at `rate` per second, each at its due time (busy-waiting for it); records
// when each went in `sent`. Returns the time of the start.
Clock::time_point injectAtRate(int injectFd, const sockaddr_in& sim, const std::vector<std::string>& frames,
                               std::size_t n, std::size_t rate, std::vector<Clock::time_point>& sent);

// The latencies (injection to arrival) of the frames that arrived, sorted, in units of Period,
// and the last arrival (`start` when none came).
template <class Period>
std::pair<std::vector<double>, Clock::time_point> arrivalLatencies(const Receiver& receiver,
                                                                   const std::vector<Clock::time_point>& sent,
                                                                   Clock::time_point start) {
    Clock::time_point last = start;
    std::vector<double> latencies;
    latencies.reserve(sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto a = receiver.arrival(i);
        if (a == Clock::time_point{}) continue;
        last = std::max(last, a);
        latencies.push_back(std::chrono::duration<double, Period>(a - sent[i]).count());
    }
    std::sort(latencies.begin(), latencies.end());
    return {std::move(latencies), last};
}

}  // namespace benchsupport
