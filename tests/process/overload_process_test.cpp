// The real gateway flooded through the stand-in concentrator faster than its worker can forward:
// the frames it cannot take are dropped at the LoRa thread's hand-off and reported once a second,
// its memory stays bounded, and it forwards normally once the flood is over.
#include "sim/sim_knobs.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:").
long statusKiB(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
    return -1;
}

std::string frameDatagram(uint32_t n) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", n);
    return std::string(R"({"payload":"40)") + hex + "\"}";
}

// The sum of the counts of the "<n> frames dropped: worker busy" lines.
long droppedIn(const std::string& text, int* lines) {
    static const std::regex pattern("([0-9]+) frames dropped: worker busy");
    long total = 0;
    *lines = 0;
    std::istringstream in(text);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_match(line, m, pattern)) continue;
        total += std::stol(m[1]);
        ++*lines;
    }
    return total;
}

}  // namespace

TEST(OverloadProcess, FloodIsDroppedAtOnePlaceWithBoundedMemoryAndForwardingGoesOn) {
    TempDir dir;
    UdpCapture server;
    Json conf = parseJson(readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json"));
    conf["gateway_conf"]["port"] = freeLoopbackPort();
    conf["gateway_conf"]["http_url"] = "";
    conf["gateway_conf"]["server_address"] = "127.0.0.1";
    conf["gateway_conf"]["serv_port_down"] = server.firstPort();
    conf["gateway_conf"]["serv_port_up"] = server.firstPort();
    writeFile(dir.path + "/global_conf.json", conf.dump(2));
    // Standard output (two lines a frame) goes to a file, so that nothing waits for the test to
    // read it. AddressSanitizer keeps freed blocks in a quarantine of up to 256 MB; a small one
    // lets the resident size show what the gateway itself holds.
    const std::string outFile = dir.path + "/stdout.txt";
    const std::string command = "exec '" + tavrinBinary() + "' start -c '" + dir.path + "/global_conf.json' >'" + outFile + "'";
    const char* asan = std::getenv("ASAN_OPTIONS");
    RunningProcess gateway("/bin/sh", ProcessOptions{.args = {"-c", command},
                                                     .env = {{"LORAGW_SIM_RX_PORT", "0"},
                                                             {"ASAN_OPTIONS", std::string(asan ? asan : "") +
                                                                                  ":quarantine_size_mb=8"}},
                                                     .workDir = dir.path});
    auto output = [&] { return readFile(outFile); };
    auto waitForLine = [&](const std::string& needle, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (output().find(needle) == std::string::npos) {
            if (Clock::now() > deadline || !gateway.running()) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    ASSERT_TRUE(gateway.waitForError("loragw-sim: listening on 127.0.0.1:", 20s)) << gateway.err();
    std::smatch m;
    std::string err = gateway.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")));
    const int simPort = std::stoi(m[1]);
    ASSERT_TRUE(waitForLine("forward to udp://127.0.0.1:" + std::to_string(server.firstPort()), 20s)) << output();

    // The worker's handlers come right after its "forward to" line: wait for a first datagram.
    for (uint32_t probe = 0; server.count() == 0 && probe < 100; ++probe) {
        simtest::injectDatagram(simPort, frameDatagram(0xF0000000u + probe));
        server.waitFor(1, 200ms);
    }
    ASSERT_GT(server.count(), 0u) << output();
    std::this_thread::sleep_for(300ms);
    const long rssBefore = statusKiB(gateway.pid(), "VmRSS:");

    // About 4 s at about 25,000 frames a second, far more than the worker forwards here.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(simPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint32_t flood = 100000;
    auto start = Clock::now();
    for (uint32_t n = 0; n < flood; ++n) {
        std::string datagram = frameDatagram(n);
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (n % 250 == 249) std::this_thread::sleep_until(start + std::chrono::milliseconds((n + 1) / 25));
    }
    ::close(fd);

    ASSERT_TRUE(waitForLine(" frames dropped: worker busy\n", 20s)) << gateway.err();
    // Once the flood is over, the last second's drops are reported and the datagrams stop.
    std::size_t seen = 0;
    auto quietSince = Clock::now();
    for (auto deadline = Clock::now() + 60s; Clock::now() < deadline && Clock::now() - quietSince < 2s;) {
        std::this_thread::sleep_for(100ms);
        if (server.count() != seen) {
            seen = server.count();
            quietSince = Clock::now();
        }
    }
    const long peakKiB = statusKiB(gateway.pid(), "VmHWM:");
    int lines = 0;
    const long dropped = droppedIn(output(), &lines);
    const std::size_t forwarded = server.count();
    EXPECT_GT(dropped, 0);
    EXPECT_LE(static_cast<std::size_t>(dropped) + forwarded, flood + 100u);  // nothing counted twice
    // One line a second of overload, not one a frame.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LE(lines, seconds + 1) << output().substr(0, 2000);
    // What the worker holds is bounded by its frames in flight, not by the length of the flood
    // (under AddressSanitizer about 35 MB here; a worker that queues the whole flood takes 80 MB
    // and more).
    EXPECT_LT(peakKiB - rssBefore, 48 * 1024) << "RSS before " << rssBefore << " KiB, peak " << peakKiB << " KiB";

    // After the flood, frames are forwarded as before.
    const std::size_t before = server.count();
    simtest::injectDatagram(simPort, R"({"payload":"40C0FFEE"})");
    ASSERT_TRUE(server.waitFor(before + 1, 20s)) << gateway.err();
    EXPECT_NE(server.datagrams().back().bytes.find("\"data\":\"QMD/7g==\""), std::string::npos)
        << server.datagrams().back().bytes;
    EXPECT_TRUE(gateway.running());
    EXPECT_EQ(gateway.err().find("unhandled"), std::string::npos) << gateway.err();
    EXPECT_EQ(gateway.err().find("ERROR"), std::string::npos) << gateway.err();
}
