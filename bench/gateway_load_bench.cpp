// The whole gateway under load and at rest, measured from outside the process.
//
// For each offered rate (frames per second, 10 s each) a fresh `tavrin` process is started on the
// stand-in concentrator with the example configuration and one UDP destination: a loopback
// receiver in this program. Valid ABP uplinks of the example's device are injected into the
// stand-in over UDP at a steady pace; each carries its index as the concentrator time stamp, which
// comes back as the datagram's "tmst". Reported per rate:
//   forwarded/s   frames that reached the receiver, per second (first injection to last arrival)
//   loss          frames offered but never forwarded
//   dropped       the frames the gateway itself says it dropped ("<n> frames dropped: ..." lines)
//   median, p99   latency from injection to the datagram's arrival
//   CPU/1k        CPU seconds (user + system, every thread, from /proc/<pid>/stat) per 1,000
//                 forwarded frames, over the injection and the drain that follows it
//   peak RSS      VmHWM of the process at the end of the run
// Then, unless --idle 0: a fresh process left alone (after a settling pause) for 30 s: its CPU in
// percent of one core and its wake-ups per second (voluntary context switches of all its threads,
// from /proc/<pid>/task/*/status: a thread that went to sleep woke once for each; preemptions by
// other processes are shown beside them).
//
//   build-rel/bin/gateway_load_bench [--tavrin PATH] [--vs PATH] [--repeat N]
//                                    [--rates 100,1000,10000,20000,40000] [--seconds 10]
//                                    [--idle 30] [--settle 2]
//
// --tavrin measures another build of the gateway (for example one of an older revision) with the
// same injector and receiver; --vs measures a second build beside it, the runs of the two taking
// turns; --repeat runs everything N times and reports medians (with the spread of forwarded/s and
// CPU/1k, and of the idle figures). The gateway runs in a temporary folder in /dev/shm (when there is
// one): its standard output goes to a file there, where the drop lines are counted after the run;
// its standard error goes to a file beside it and is shown when the gateway fails to start.
#include "bench_support.h"
#include "support/net_capture.h"
#include "utils/json.h"

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace benchsupport;
using namespace tavrin::utils;

namespace {

using namespace std::chrono_literals;

// The sum of the counts of the gateway's "<n> frames dropped: ..." lines in its standard output.
std::size_t droppedIn(const std::string& path) {
    std::ifstream in(path);
    std::size_t dropped = 0;
    for (std::string line; std::getline(in, line);) {
        auto at = line.find(" frames dropped: ");
        if (at == std::string::npos) continue;
        auto start = line.find_last_not_of("0123456789", at - 1);
        start = start == std::string::npos ? 0 : start + 1;
        dropped += std::strtoull(line.c_str() + start, nullptr, 10);
    }
    return dropped;
}

// A folder in memory when there is one: the gateway's standard output (two lines per frame) is
// written there, at the cost of a memory copy.
std::filesystem::path scratchFolder() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// One gateway process in a temporary folder of its own.
class Gateway {
public:
    Gateway(const std::string& tavrin, int udpPort, const std::string& tag) {
        dir_ = scratchFolder() / ("gateway-load-bench-" + std::to_string(::getpid()) + "-" + tag);
        Json conf = parseJson(exampleConfText());
        conf["gateway_conf"]["server_address"] = "127.0.0.1";
        conf["gateway_conf"]["serv_port_down"] = udpPort;
        conf["gateway_conf"]["serv_port_up"] = udpPort;
        conf["gateway_conf"]["http_url"] = "";
        conf["gateway_conf"]["port"] = testsupport::freeLoopbackPort();
        simPort_ = testsupport::freeLoopbackPort(false);
        pid_ = launchGateway({.binary = tavrin,
                              .dir = dir_,
                              .confText = conf.dump(2),
                              .env = {{"LORAGW_SIM_RX_PORT", std::to_string(simPort_)}}});
    }
    ~Gateway() {
        stopGateway(pid_, SIGKILL);
        std::filesystem::remove_all(dir_);
    }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    pid_t pid() const { return pid_; }
    int simPort() const { return simPort_; }
    std::size_t dropped() const { return droppedIn(dir_ + "/stdout.txt"); }
    std::string errors() const { return readText(dir_ + "/stderr.txt"); }
    bool alive() const { return ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // utime + stime of every thread, in seconds.
    double cpuSeconds() const { return cpuSecondsOf("/proc/" + std::to_string(pid_) + "/stat"); }
    // Peak resident set (VmHWM) in MiB.
    double peakRssMiB() const { return benchsupport::peakRssMiB(pid_); }
    // Context switches of all threads: voluntary ones (a thread went to sleep, so it woke once for
    // each) or involuntary ones (preempted).
    long long switches(bool voluntary) const {
        long long total = 0;
        std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        DIR* dir = ::opendir(tasks.c_str());
        if (dir == nullptr) return 0;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::string status = tasks + "/" + entry->d_name + "/status";
            total += statusField(status, voluntary ? "voluntary_ctxt_switches:" : "nonvoluntary_ctxt_switches:");
        }
        ::closedir(dir);
        return total;
    }
    std::size_t threads() const {
        std::size_t n = 0;
        for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
            (void)entry;
            ++n;
        }
        return n;
    }

private:
    std::string dir_;
    int simPort_ = 0;
    pid_t pid_ = -1;
};

struct RateResult {
    std::size_t rate = 0;
    std::size_t offered = 0;
    std::size_t forwarded = 0;
    std::size_t dropped = 0;
    double forwardedPerSecond = 0;
    double medianMs = 0;
    double p99Ms = 0;
    double cpuPer1k = 0;
    double peakRssMiB = 0;
    bool ok = false;
};

RateResult runRate(const std::string& tavrin, std::size_t rate, std::size_t seconds,
                   const std::vector<std::string>& frames) {
    RateResult result;
    result.rate = rate;
    const std::size_t n = rate * seconds;
    result.offered = n;
    Receiver receiver(n, 16 << 20);
    Gateway gateway(tavrin, receiver.port(), std::to_string(rate));
    int injectFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 4 << 20;
    ::setsockopt(injectFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in sim = loopback(gateway.simPort());
    if (!waitUntilForwarding(injectFd, sim, receiver)) {
        std::fprintf(stderr, "the gateway forwarded nothing at %zu frames/s:\n%s\n", rate, gateway.errors().c_str());
        ::close(injectFd);
        return result;
    }
    std::this_thread::sleep_for(300ms);  // probes still under way arrive before the counting starts

    std::vector<Clock::time_point> sent(n);
    double cpuBefore = gateway.cpuSeconds();
    auto start = injectAtRate(injectFd, sim, frames, n, rate, sent);
    // Whatever is still under way arrives within a few seconds, or is lost; a drop line of the
    // last second of overload comes within about a second after the flood.
    auto deadline = Clock::now() + 5s;
    std::size_t seen = receiver.count();
    auto quietSince = Clock::now();
    while (receiver.count() < n && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        if (receiver.count() != seen) {
            seen = receiver.count();
            quietSince = Clock::now();
        } else if (Clock::now() - quietSince > 1500ms) {
            break;
        }
    }
    std::this_thread::sleep_for(100ms);
    double cpu = gateway.cpuSeconds() - cpuBefore;
    result.peakRssMiB = gateway.peakRssMiB();
    std::this_thread::sleep_for(1200ms);  // the last drop line
    result.dropped = gateway.dropped();
    ::close(injectFd);

    auto [latencies, last] = arrivalLatencies<std::milli>(receiver, sent, start);
    result.forwarded = latencies.size();
    double elapsed = std::chrono::duration<double>(last - start).count();
    auto at = [&](double q) {
        return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
    };
    result.forwardedPerSecond = elapsed > 0 ? static_cast<double>(result.forwarded) / elapsed : 0;
    result.medianMs = at(0.5);
    result.p99Ms = at(0.99);
    result.cpuPer1k = result.forwarded > 0 ? cpu * 1000.0 / static_cast<double>(result.forwarded) : 0;
    result.ok = true;
    return result;
}

struct IdleResult {
    double cpuPercent = 0;
    double wakesPerSecond = 0;
    double preemptionsPerSecond = 0;
    std::size_t threads = 0;
    bool ok = false;
};

IdleResult runIdle(const std::string& tavrin, int seconds, int settle) {
    IdleResult result;
    Receiver receiver(1, 16 << 20);
    Gateway gateway(tavrin, receiver.port(), "idle");
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    if (!gateway.alive()) {
        std::fprintf(stderr, "the gateway exited early:\n%s\n", gateway.errors().c_str());
        return result;
    }
    double cpuBefore = gateway.cpuSeconds();
    long long wakesBefore = gateway.switches(true);
    long long preemptedBefore = gateway.switches(false);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu = gateway.cpuSeconds() - cpuBefore;
    long long wakes = gateway.switches(true) - wakesBefore;
    long long preempted = gateway.switches(false) - preemptedBefore;
    double window = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpuPercent = 100.0 * cpu / window;
    result.wakesPerSecond = static_cast<double>(wakes) / window;
    result.preemptionsPerSecond = static_cast<double>(preempted) / window;
    result.threads = gateway.threads();
    result.ok = true;
    return result;
}

template <class T, class F>
double median(const std::vector<T>& runs, F field) {
    std::vector<double> values;
    for (const T& r : runs)
        if (r.ok) values.push_back(field(r));
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <class T, class F>
std::string spread(const std::vector<T>& runs, F field, const char* format) {
    std::vector<double> values;
    for (const T& r : runs)
        if (r.ok) values.push_back(field(r));
    if (values.size() < 2) return "";
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    std::snprintf(text, sizeof text, format, *low, *high);
    return text;
}

std::vector<std::size_t> parseRates(const std::string& text) {
    std::vector<std::size_t> rates;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) rates.push_back(std::stoul(item));
    return rates;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> rates = {100, 1000, 10000, 20000, 40000};
    std::size_t seconds = 10;
    int idle = 30;
    int settle = 2;
    int repeat = 1;
    std::string tavrin = TAVRIN_BINARY;
    std::string versus;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--tavrin") tavrin = value();
        else if (arg == "--vs") versus = value();
        else if (arg == "--repeat") repeat = std::max(1, std::stoi(value()));
        else if (arg == "--rates") rates = parseRates(value());
        else if (arg == "--seconds") seconds = std::stoul(value());
        else if (arg == "--idle") idle = std::stoi(value());
        else if (arg == "--settle") settle = std::stoi(value());
        else {
            std::fprintf(stderr,
                         "usage: %s [--tavrin PATH] [--vs PATH] [--repeat N] [--rates R,R,...] [--seconds S] "
                         "[--idle S] [--settle S]\n",
                         argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> builds = {tavrin};
    if (!versus.empty()) builds.push_back(versus);
    std::size_t most = rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end());
    auto frames = makeFrames(most * seconds);

    // Runs alternate between the builds, so that a change in the machine's load touches both.
    std::vector<std::vector<std::vector<RateResult>>> loads(builds.size(), std::vector<std::vector<RateResult>>(rates.size()));
    std::vector<std::vector<IdleResult>> idles(builds.size());
    for (int rep = 0; rep < repeat; ++rep) {
        for (std::size_t k = 0; k < rates.size(); ++k)
            for (std::size_t b = 0; b < builds.size(); ++b) loads[b][k].push_back(runRate(builds[b], rates[k], seconds, frames));
        if (idle > 0)
            for (std::size_t b = 0; b < builds.size(); ++b) idles[b].push_back(runIdle(builds[b], idle, settle));
    }

    for (std::size_t b = 0; b < builds.size(); ++b) {
        std::printf("gateway: %s%s\n", builds[b].c_str(),
                    repeat > 1 ? (" (medians of " + std::to_string(repeat) + " runs; min-max)").c_str() : "");
        std::printf("%8s %11s %8s %8s %9s %9s %8s %9s\n", "offered", "forwarded/s", "loss", "dropped", "median ms",
                    "p99 ms", "CPU/1k", "peak MiB");
        for (std::size_t k = 0; k < rates.size(); ++k) {
            const auto& runs = loads[b][k];
            std::printf("%8zu %11.0f %8.0f %8.0f %9.2f %9.2f %8.4f %9.1f", rates[k],
                        median(runs, [](const RateResult& r) { return r.forwardedPerSecond; }),
                        median(runs, [](const RateResult& r) { return double(r.offered - r.forwarded); }),
                        median(runs, [](const RateResult& r) { return double(r.dropped); }),
                        median(runs, [](const RateResult& r) { return r.medianMs; }),
                        median(runs, [](const RateResult& r) { return r.p99Ms; }),
                        median(runs, [](const RateResult& r) { return r.cpuPer1k; }),
                        median(runs, [](const RateResult& r) { return r.peakRssMiB; }));
            std::string cpu = spread(runs, [](const RateResult& r) { return r.cpuPer1k; }, "CPU/1k %.4f-%.4f");
            std::string fwd = spread(runs, [](const RateResult& r) { return r.forwardedPerSecond; }, "fwd/s %.0f-%.0f");
            if (!cpu.empty()) std::printf("   (%s, %s)", fwd.c_str(), cpu.c_str());
            std::printf("\n");
        }
        if (!idles[b].empty()) {
            const auto& runs = idles[b];
            std::printf("idle over %d s (%zu threads): %.2f %% of one core, %.0f wake-ups/s (and %.0f preemptions/s)",
                        idle, runs.front().threads, median(runs, [](const IdleResult& r) { return r.cpuPercent; }),
                        median(runs, [](const IdleResult& r) { return r.wakesPerSecond; }),
                        median(runs, [](const IdleResult& r) { return r.preemptionsPerSecond; }));
            std::string cpu = spread(runs, [](const IdleResult& r) { return r.cpuPercent; }, "%.2f-%.2f %%");
            std::string wakes = spread(runs, [](const IdleResult& r) { return r.wakesPerSecond; }, "%.0f-%.0f wake-ups/s");
            if (!cpu.empty()) std::printf("   (%s, %s)", cpu.c_str(), wakes.c_str());
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
