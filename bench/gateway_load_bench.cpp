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
#include "lorawan/lorawan_session.h"
#include "lorawan/lorawan_utils.h"
#include "utils/json.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The loopback packet-forwarder server: arrival time per frame index, and probes (indexes past
// the measured range).
class Receiver {
public:
    explicit Receiver(std::size_t frames) : arrivals_(frames) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 16 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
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
        std::filesystem::create_directories(dir_);
        Json conf = parseJson(readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json"));
        conf["gateway_conf"]["server_address"] = "127.0.0.1";
        conf["gateway_conf"]["serv_port_down"] = udpPort;
        conf["gateway_conf"]["serv_port_up"] = udpPort;
        conf["gateway_conf"]["http_url"] = "";
        conf["gateway_conf"]["port"] = benchsupport::freeLoopbackPort(SOCK_STREAM);
        std::ofstream(dir_ + "/global_conf.json") << conf.dump(2);
        simPort_ = benchsupport::freeLoopbackPort(SOCK_DGRAM);
        std::string portText = std::to_string(simPort_);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            ::chdir(dir_.c_str());
            int devNull = ::open("/dev/null", O_RDONLY);
            ::dup2(devNull, 0);
            int out = ::open((dir_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            int err = ::open((dir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            ::setenv("LORAGW_SIM_RX_PORT", portText.c_str(), 1);
            std::string confPath = dir_ + "/global_conf.json";
            ::execl(tavrin.c_str(), tavrin.c_str(), "start", "-c", confPath.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Gateway() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    pid_t pid() const { return pid_; }
    int simPort() const { return simPort_; }
    std::size_t dropped() const { return droppedIn(dir_ + "/stdout.txt"); }
    std::string errors() const { return readFile(dir_ + "/stderr.txt"); }
    bool alive() const { return ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    // utime + stime of every thread, in seconds.
    double cpuSeconds() const {
        std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
        auto close = stat.rfind(')');
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::stod(field);
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // Peak resident set (VmHWM) in MiB.
    double peakRssMiB() const { return statusField("/proc/" + std::to_string(pid_) + "/status", "VmHWM:") / 1024.0; }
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
    static long long statusField(const std::string& path, const std::string& name) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(name, 0) == 0) return std::atoll(line.c_str() + name.size());
        }
        return 0;
    }

    std::string dir_;
    int simPort_ = 0;
    pid_t pid_ = -1;
};

// ABP uplinks of the example's device, each with its own counter and payload (so none is a
// duplicate), and its index as the time stamp.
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
    Receiver receiver(n);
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
    auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(i * 1'000'000'000ull / rate));
        while (Clock::now() < due) {
        }
        sent[i] = Clock::now();
        ::sendto(injectFd, frames[i].data(), frames[i].size(), 0, reinterpret_cast<sockaddr*>(&sim), sizeof sim);
    }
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

    Clock::time_point last = start;
    std::vector<double> latencies;
    latencies.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto a = receiver.arrival(i);
        if (a == Clock::time_point{}) continue;
        last = std::max(last, a);
        latencies.push_back(std::chrono::duration<double, std::milli>(a - sent[i]).count());
    }
    result.forwarded = latencies.size();
    double elapsed = std::chrono::duration<double>(last - start).count();
    std::sort(latencies.begin(), latencies.end());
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
    Receiver receiver(1);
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
