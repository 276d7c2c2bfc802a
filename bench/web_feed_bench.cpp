// The packet feed under many viewers: a running `tavrin` process with the stand-in concentrator,
// N logged-in WebSocket clients on /ws, and frames injected into the stand-in at a steady rate for
// 10 s. Every client reads every message; for each (frame, client) the time from injection to
// arrival is taken. Reports the messages delivered per second, the latency (median, 99th
// percentile, maximum), the messages lost, the share of frames that reached every client within
// 1 s, the gateway's CPU time per second of the run (whole process and its busiest thread) and its
// peak RSS.
//
//   build-rel/bin/web_feed_bench [--benchmark_filter=...]
//   TAVRIN_BENCH_BINARY=/path/to/other/tavrin build-rel/bin/web_feed_bench   (another build)
//   TAVRIN_BENCH_KEEP=1 ...   keeps the gateway's folder (its log) in /tmp
//
// Arguments of each run: viewers, frames per second. The gateway's output goes to a file in its
// temporary folder; each frame carries its index in the first bytes of its payload.
#include "bench_support.h"
#include "support/http_client.h"
#include "support/net_capture.h"
#include "utils/json.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace benchsupport;
using namespace tavrin::utils;

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSeconds = 10;
constexpr int kReaderThreads = 4;

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

struct Gateway {
    pid_t pid = -1;
    std::string dir;
    int simPort = 0;
    int webPort = 0;

    Gateway() {
        dir = std::filesystem::temp_directory_path() / ("web-feed-bench-" + std::to_string(::getpid()));
        Json conf = parseJson(exampleConfText());
        conf["gateway_conf"]["server_address"] = "";
        conf["gateway_conf"]["http_url"] = "";
        webPort = testsupport::freeLoopbackPort();
        conf["gateway_conf"]["port"] = webPort;
        simPort = testsupport::freeLoopbackPort(false);
        const char* other = std::getenv("TAVRIN_BENCH_BINARY");
        pid = launchGateway({.binary = other && *other ? other : TAVRIN_BINARY,
                             .dir = dir,
                             .confText = conf.dump(2),
                             .env = {{"LORAGW_SIM_RX_PORT", std::to_string(simPort)},
                                     {"TAVRIN_INITIAL_PASSWORD", "bench"}},
                             .openFiles = 8192});
    }
    ~Gateway() {
        stopGateway(pid, SIGTERM);
        if (!std::getenv("TAVRIN_BENCH_KEEP")) std::filesystem::remove_all(dir);
    }

    std::string login() {
        const std::string request =
            testsupport::postRequest("/rpc/login/password", R"({"username":"admin","password":"bench"})");
        for (int i = 0; i < 400; ++i) {
            std::string reply;
            try {
                reply = testsupport::exchange(static_cast<uint16_t>(webPort), request);
            } catch (const std::runtime_error&) {
                // not listening yet
            }
            auto at = reply.find("\"auth\":\"");
            if (at != std::string::npos) return reply.substr(at + 8, reply.find('"', at + 8) - at - 8);
            std::this_thread::sleep_for(25ms);
        }
        return {};
    }

    // CPU seconds (user + system) of the process, or of one of its threads.
    double cpuSeconds(const std::string& task = {}) const {
        return cpuSecondsOf("/proc/" + std::to_string(pid) + (task.empty() ? "" : "/task/" + task) + "/stat");
    }
    std::vector<std::string> tasks() const {
        std::vector<std::string> ids;
        for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
            ids.push_back(e.path().filename().string());
        return ids;
    }
    double peakRssMb() const { return peakRssMiB(pid); }
};

// A viewer: its socket and the bytes not yet parsed.
struct Viewer {
    int fd = -1;
    std::string pending;
    std::size_t start = 0;  // parsed up to here
};

int openViewer(int port, const std::string& token) {
    int fd = connectTo(port);
    if (fd < 0) return -1;
    std::string request = "GET /ws?auth=" + testsupport::urlEncode(token) +
                          " HTTP/1.1\r\nHost: b\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char c;
    pollfd p{fd, POLLIN, 0};
    // Byte by byte up to the blank line, so no frame is read with the reply.
    while (reply.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0 && ::recv(fd, &c, 1, 0) == 1) reply += c;
    if (reply.rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// What the viewers saw: per frame, how many viewers got it and when the last one did; every
// latency in microseconds.
struct Tally {
    Tally(std::size_t frames, std::size_t probes) : measured(frames), sent(frames + probes), got(frames + probes), last(frames + probes) {}
    std::size_t measured;  // frames below this index are measured; the ones above are probes
    std::vector<std::atomic<std::int64_t>> sent;  // injection, ns since the epoch of Clock; 0: not yet
    std::vector<std::atomic<std::uint32_t>> got;
    std::vector<std::atomic<std::int64_t>> last;  // arrival of the last copy, ns since the epoch of Clock
    std::mutex mutex;
    std::vector<std::uint32_t> latencies;
    std::atomic<std::size_t> probeMessages{0};
    double readerCpu = 0;  // CPU seconds of the reading threads, whole run
    Clock::duration readerGap{};  // longest time a reading thread was away from its sockets
    struct alignas(64) Count {
        std::atomic<std::size_t> n{0};
    };
    std::array<Count, kReaderThreads> perReader;
    std::size_t delivered() const {
        std::size_t sum = 0;
        for (const auto& c : perReader) sum += c.n.load(std::memory_order_relaxed);
        return sum;
    }
};

// What one reader thread saw, merged into the tally at the end (no shared counters while reading).
struct Local {
    Local(std::size_t frames, std::atomic<std::size_t>* published) : got(frames), last(frames), published(published) {}
    std::vector<std::uint32_t> got;
    std::vector<std::int64_t> last;
    std::vector<std::uint32_t> latencies;
    std::size_t messages = 0;
    Clock::duration longestGap{};
    std::atomic<std::size_t>* published;  // `messages`, for the main thread; a cache line of its own
};

// Parses the server frames of one viewer: text messages are tallied, pings answered.
void consume(Viewer& v, Tally& tally, Local& local, Clock::time_point now) {
    std::size_t at = v.start;
    std::string& b = v.pending;
    while (b.size() - at >= 2) {
        std::size_t header = 2;
        std::uint64_t length = static_cast<unsigned char>(b[at + 1]) & 0x7F;
        if (length == 126) {
            if (b.size() - at < 4) break;
            length = (std::uint64_t(static_cast<unsigned char>(b[at + 2])) << 8) | static_cast<unsigned char>(b[at + 3]);
            header = 4;
        } else if (length == 127) {
            if (b.size() - at < 10) break;
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(b[at + i]);
            header = 10;
        }
        if (b.size() - at < header + length) break;
        const int opcode = b[at] & 0x0F;
        std::string_view payload(b.data() + at + header, static_cast<std::size_t>(length));
        if (opcode == 0x1) {
            // The report's members come in a fixed order; "payload" is near the end.
            auto p = payload.rfind("\"payload\":\"");
            if (p != std::string_view::npos) {
                std::size_t index = std::strtoul(std::string(payload.substr(p + 11, 8)).c_str(), nullptr, 16);
                std::int64_t sentAt = index < tally.sent.size() ? tally.sent[index].load(std::memory_order_relaxed) : 0;
                if (sentAt != 0 && index >= tally.measured) {
                    tally.probeMessages.fetch_add(1, std::memory_order_relaxed);
                } else if (sentAt != 0) {
                    const std::int64_t arrival = now.time_since_epoch().count();
                    local.latencies.push_back(static_cast<std::uint32_t>((arrival - sentAt) / 1000));
                    ++local.got[index];
                    local.last[index] = std::max(local.last[index], arrival);
                    ++local.messages;
                    local.published->store(local.messages, std::memory_order_relaxed);
                }
            }
        } else if (opcode == 0x9) {
            // A pong with the same payload, masked with a zero key.
            std::string pong;
            pong.push_back(static_cast<char>(0x8A));
            pong.push_back(static_cast<char>(0x80 | payload.size()));
            pong.append(4, '\0');
            pong.append(payload);
            (void)::send(v.fd, pong.data(), pong.size(), MSG_NOSIGNAL);
        }
        at += header + static_cast<std::size_t>(length);
    }
    // Whole messages are dropped from the front only now and then.
    if (at == b.size()) {
        b.clear();
        at = 0;
    } else if (at > (1u << 20)) {
        b.erase(0, at);
        at = 0;
    }
    v.start = at;
}

void readerLoop(std::vector<Viewer>* viewers, Tally* tally, std::atomic<bool>* stop, int reader) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < viewers->size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, (*viewers)[i].fd, &e);
    }
    Local local(tally->measured, &tally->perReader[static_cast<std::size_t>(reader)].n);
    local.latencies.reserve(4 << 20);
    epoll_event events[256];
    char buf[65536];
    Clock::time_point previous = Clock::now();
    while (!*stop) {
        int n = ::epoll_wait(ep, events, 256, 50);
        auto now = Clock::now();
        // A reader that was not running for a while (the machine is shared) shows here.
        local.longestGap = std::max(local.longestGap, now - previous);
        previous = now;
        for (int k = 0; k < n; ++k) {
            Viewer& v = (*viewers)[events[k].data.u64];
            for (;;) {
                ssize_t got = ::recv(v.fd, buf, sizeof buf, 0);
                if (got <= 0) break;
                v.pending.append(buf, static_cast<std::size_t>(got));
                if (static_cast<std::size_t>(got) < sizeof buf) break;
            }
            consume(v, *tally, local, now);
        }
    }
    ::close(ep);
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    std::lock_guard lock(tally->mutex);
    tally->latencies.insert(tally->latencies.end(), local.latencies.begin(), local.latencies.end());
    for (std::size_t i = 0; i < local.got.size(); ++i) {
        tally->got[i] += local.got[i];
        tally->last[i] = std::max(tally->last[i].load(), local.last[i]);
    }
    tally->readerGap = std::max(tally->readerGap, local.longestGap);
    tally->readerCpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string frameDatagram(std::size_t i) {
    char index[9];
    std::snprintf(index, sizeof index, "%08zX", i);
    // A frame of a common size (20 bytes): the index, then filler.
    return R"({"payload":")" + std::string(index) + "0102030405060708090A0B0C0D0E0F10" + R"(","rssi":-70})";
}

void BM_WebFeed(benchmark::State& state) {
    const std::size_t viewersWanted = static_cast<std::size_t>(state.range(0));
    const std::size_t rate = static_cast<std::size_t>(state.range(1));
    const std::size_t n = rate * kSeconds;
    rlimit files{8192, 8192};
    ::setrlimit(RLIMIT_NOFILE, &files);

    Gateway gateway;
    std::string token = gateway.login();
    if (token.empty()) {
        state.SkipWithError("no login");
        return;
    }
    std::vector<std::vector<Viewer>> groups(kReaderThreads);
    for (std::size_t i = 0; i < viewersWanted; ++i) {
        int fd = openViewer(gateway.webPort, token);
        if (fd < 0) {
            state.SkipWithError("a viewer was refused");
            return;
        }
        groups[i % kReaderThreads].push_back(Viewer{fd, {}});
    }
    int injectFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sim = loopback(gateway.simPort);

    Tally tally(n, 1000);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaderThreads; ++r) readers.emplace_back(readerLoop, &groups[r], &tally, &stop, r);
    // Probes (indexes past the measured range) until every viewer is registered: one message
    // per viewer for a probe.
    for (int k = 0; k < 200; ++k) {
        std::size_t before = tally.probeMessages;
        std::string probe = frameDatagram(n + 999 - static_cast<std::size_t>(k));
        tally.sent[n + 999 - static_cast<std::size_t>(k)] = Clock::now().time_since_epoch().count();
        ::sendto(injectFd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&sim), sizeof sim);
        std::this_thread::sleep_for(100ms);
        if (tally.probeMessages - before >= viewersWanted) break;
    }
    std::vector<std::string> frames;
    frames.reserve(n);
    for (std::size_t i = 0; i < n; ++i) frames.push_back(frameDatagram(i));

    for (auto _ : state) {
        std::vector<std::pair<std::string, double>> cpuBefore;
        for (const auto& t : gateway.tasks()) cpuBefore.emplace_back(t, gateway.cpuSeconds(t));
        double processBefore = gateway.cpuSeconds();
        auto start = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(i * 1'000'000'000ull / rate));
            std::this_thread::sleep_until(due);
            tally.sent[i] = Clock::now().time_since_epoch().count();
            ::sendto(injectFd, frames[i].data(), frames[i].size(), 0, reinterpret_cast<sockaddr*>(&sim), sizeof sim);
        }
        // Everything still under way arrives within a few seconds, or is lost.
        auto deadline = Clock::now() + 10s;
        while (tally.delivered() < n * viewersWanted && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        auto end = Clock::now();
        double elapsed = std::chrono::duration<double>(end - start).count();
        double process = gateway.cpuSeconds() - processBefore;
        double busiest = 0;
        for (const auto& [t, before] : cpuBefore) busiest = std::max(busiest, gateway.cpuSeconds(t) - before);
        stop = true;
        for (auto& r : readers) r.join();
        state.SetIterationTime(elapsed);

        std::size_t withinASecond = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (tally.got[i] < viewersWanted) continue;
            if (tally.last[i].load() - tally.sent[i].load() <= std::chrono::nanoseconds(1s).count()) ++withinASecond;
        }
        auto& l = tally.latencies;
        std::sort(l.begin(), l.end());
        auto at = [&](double q) { return l.empty() ? 0.0 : l[static_cast<std::size_t>(q * (l.size() - 1))] / 1000.0; };
        state.counters["viewers"] = static_cast<double>(viewersWanted);
        const double delivered = static_cast<double>(tally.delivered());
        state.counters["messages_per_s"] = delivered / static_cast<double>(kSeconds);
        state.counters["lost"] = static_cast<double>(n * viewersWanted) - delivered;
        state.counters["all_within_1s_pct"] = 100.0 * static_cast<double>(withinASecond) / static_cast<double>(n);
        state.counters["median_ms"] = at(0.5);
        state.counters["p99_ms"] = at(0.99);
        state.counters["max_ms"] = l.empty() ? 0.0 : l.back() / 1000.0;
        state.counters["cpu_pct"] = 100.0 * process / elapsed;
        state.counters["busiest_thread_pct"] = 100.0 * busiest / elapsed;
        state.counters["peak_rss_mb"] = gateway.peakRssMb();
        state.counters["client_readers_cpu_s"] = tally.readerCpu;
        state.counters["client_longest_gap_ms"] = std::chrono::duration<double, std::milli>(tally.readerGap).count();
        std::string log = readText(gateway.dir + "/stdout.txt");
        std::size_t cut = 0;
        for (std::size_t p = 0; (p = log.find(" closed with 1008: too slow", p)) != std::string::npos; ++p) ++cut;
        state.counters["viewers_cut"] = static_cast<double>(cut);
    }
    for (auto& g : groups)
        for (auto& v : g) ::close(v.fd);
    ::close(injectFd);
}
BENCHMARK(BM_WebFeed)
    ->Args({1, 1000})
    ->Args({1000, 100})
    ->Args({1000, 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
