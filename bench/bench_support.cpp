/*
 * Starts a gateway executable as a child process and measures it from outside, reading its peak
 * memory and CPU time from /proc. Receiver is a UDP server on a kernel-chosen loopback port whose
 * thread records, for each frame index found in a datagram's "tmst", when it arrived. makeFrames
 * builds the injected datagrams. waitUntilForwarding sends probes until the Receiver counts one,
 * and only then should injectAtRate send frames at a fixed pace. injectAtRate fills `sent`, which
 * arrivalLatencies pairs with the Receiver's arrivals.
 */
#include "bench_support.h"

#include "lorawan/lorawan_session.h"
#include "lorawan/lorawan_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tavrin::lorawan;
using namespace tavrin::utils;
using namespace std::chrono_literals;

namespace benchsupport {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long long statusField(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // rfind(name, 0) == 0 is a prefix test, and atoll skips the spaces and stops at " kB", so
        // "VmHWM:   2048 kB" gives 2048; an unreadable file or a missing line gives 0.
        if (line.rfind(name, 0) == 0) return std::atoll(line.c_str() + name.size());
    }
    return 0;
}

// VmHWM is in kB, so 2048 gives 2.0 MiB.
double peakRssMiB(pid_t pid) { return statusField("/proc/" + std::to_string(pid) + "/status", "VmHWM:") / 1024.0; }

double cpuSecondsOf(const std::string& statPath) {
    std::string stat = readText(statPath);
    // The command name in parentheses may itself hold spaces or ')', so fields are read after the
    // last ')', and close + 2 skips ") ". The first field read is field 3, so fields 14 and 15 are
    // utime and stime in clock ticks: 150 + 50 ticks at 100 per second give 2.0 s.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string exampleConfText() { return readText(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json"); }

pid_t launchGateway(const GatewayLaunch& launch) {
    std::filesystem::create_directories(launch.dir);
    const std::string confPath = launch.dir + "/global_conf.json";
    std::ofstream(confPath) << launch.confText;
    const std::string outPath = launch.stdoutToFile ? launch.dir + "/stdout.txt" : "/dev/null";
    const std::string errPath = launch.dir + "/stderr.txt";
    // The child exits with 126 when chdir fails and with 127 when exec fails, so the parent gets a
    // pid either way.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        if (::chdir(launch.dir.c_str()) != 0) ::_exit(126);
        int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, 0);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        if (launch.openFiles > 0) {
            rlimit files{static_cast<rlim_t>(launch.openFiles), static_cast<rlim_t>(launch.openFiles)};
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        for (const auto& [name, value] : launch.env) ::setenv(name.c_str(), value.c_str(), 1);
        ::execl(launch.binary.c_str(), launch.binary.c_str(), "start", "-c", confPath.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

void stopGateway(pid_t pid, int signal) {
    // A pid of 0 or less, as from a failed fork, is ignored; waitpid blocks until the child ends
    // and reaps it.
    if (pid <= 0) return;
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Binding port 0 lets the kernel pick the port, which getsockname reads back for port(); the
// thread starts last, once fd_ and arrivals_ are ready.
Receiver::Receiver(std::size_t frames, int receiveBuffer) : arrivals_(frames) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
}

// loop checks stop_ after each poll of at most 50 ms, so the join waits about that long plus one
// drain.
Receiver::~Receiver() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void Receiver::loop() {
    char buffer[65536];
    pollfd p{fd_, POLLIN, 0};
    while (!stop_) {
        // After a poll wakes, datagrams are drained without blocking until recv returns 12 bytes
        // or fewer or fails; the first 12 bytes are skipped before "tmst" is sought.
        if (::poll(&p, 1, 50) <= 0) continue;
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 12) break;
            auto now = Clock::now();
            std::string_view text(buffer + 12, static_cast<std::size_t>(n) - 12);
            auto at = text.find("\"tmst\":");
            if (at == std::string_view::npos) continue;
            // "tmst":42 marks frame 42; a repeat overwrites its time but is counted once, and an
            // index at or past the range counts as a probe.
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

std::vector<std::string> makeFrames(std::size_t n) {
    // Fixed keys and address; fCntUp and the last three payload bytes carry i, so frames differ,
    // and count_us carries i back as tmst.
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

bool waitUntilForwarding(int injectFd, const sockaddr_in& sim, Receiver& receiver) {
    auto deadline = Clock::now() + 20s;
    // Time stamps from 4,000,000,000 upward lie past the measured indexes, so each returned probe
    // counts in probes(); one probe per 100 ms, about 200 in the 20 s.
    for (uint32_t k = 0; Clock::now() < deadline; ++k) {
        std::string probe = R"({"count_us":)" + std::to_string(4000000000u + k) + R"(,"payload":"0102030405)" +
                            toHex(std::array<uint8_t, 4>{uint8_t(k), uint8_t(k >> 8), 0, 0}) + "\"}";
        ::sendto(injectFd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&sim), sizeof sim);
        std::this_thread::sleep_for(100ms);
        if (receiver.probes() > 0) return true;
    }
    return false;
}

Clock::time_point injectAtRate(int injectFd, const sockaddr_in& sim, const std::vector<std::string>& frames,
                               std::size_t n, std::size_t rate, std::vector<Clock::time_point>& sent) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        // Frame i is due i/rate seconds after start: at 1000 per second, frame 250 at 250 ms.
        // `sent` and `frames` need at least n entries.
        auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(i * 1'000'000'000ull / rate));
        while (Clock::now() < due) {
        }
        sent[i] = Clock::now();
        ::sendto(injectFd, frames[i].data(), frames[i].size(), 0, reinterpret_cast<const sockaddr*>(&sim), sizeof sim);
    }
    return start;
}

}  // namespace benchsupport
