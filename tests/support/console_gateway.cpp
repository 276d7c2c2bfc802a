/*
 * Starts the gateway binary from the example configuration, changing only the console port and the
 * server address, in a temporary folder, and watches it from outside. waitServing first waits for
 * the process's "Listening" line, then polls /health over fresh connections through getStatus
 * until it answers 200. openDescriptors and residentBytes read the child's /proc entries.
 * settledDescriptors and waitUntil keep reading the child's output between samples so the child
 * does not stall on a full pipe. The two free functions change RLIMIT_NOFILE for this process or
 * for a running child.
 */
#include "support/console_gateway.h"

#include "support/net_capture.h"
#include "utils/json.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// One GET on a new connection: the status of the reply, or 0.
int getStatus(int port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = 0;
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        pollfd p{fd, POLLIN, 0};
        char buf[64];
        // Waits at most 2 s for the first bytes, and reads them with a single recv of up to 64
        // bytes, which is enough for the status line.
        if (::poll(&p, 1, 2000) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            std::string head(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            // A reply starting "HTTP/1.1 404 Not Found" passes both checks, and substr(9, 3) gives
            // "404". An empty read, an error or any other start leaves the status at 0.
            if (head.rfind("HTTP/1.1 ", 0) == 0 && head.size() >= 12) status = std::atoi(head.substr(9, 3).c_str());
        }
    }
    ::close(fd);
    return status;
}

}  // namespace

ConsoleGateway::ConsoleGateway(Env env) {
    port = freeLoopbackPort(true);
    Json conf = parseJson(readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json"));
    conf["gateway_conf"]["port"] = port;
    // An empty server_address leaves the example configuration with no UDP destination.
    conf["gateway_conf"]["server_address"] = "";
    writeFile(dir.path + "/global_conf.json", conf.dump(2));
    // try_emplace keeps a password the caller already put in env.
    env.try_emplace("TAVRIN_INITIAL_PASSWORD", "gateway-process-test");
    process = std::make_unique<RunningProcess>(
        tavrinBinary(), ProcessOptions{.args = {"start", "-c", dir.path + "/global_conf.json"}, .env = env,
                                       .workDir = dir.path});
}

bool ConsoleGateway::waitServing(std::chrono::milliseconds timeout) {
    if (!process->waitForOutput("Listening 127.0.0.1:" + std::to_string(port) + "\n", timeout)) return false;
    // The status is polled with the same timeout again, so the two waits together can take up to
    // twice the timeout.
    return waitUntil([this] { return getStatus(port, "/health") == 200; }, timeout);
}

std::size_t ConsoleGateway::openDescriptors() {
    std::string path = "/proc/" + std::to_string(process->pid()) + "/fd";
    DIR* d = ::opendir(path.c_str());
    if (!d) return 0;
    std::size_t count = 0;
    // The names "." and ".." are skipped, and every other entry is one open descriptor. A process
    // that is gone makes opendir fail, which gives 0.
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++count;
    ::closedir(d);
    return count;
}

std::size_t ConsoleGateway::settledDescriptors() {
    std::size_t fewest = openDescriptors();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Reads the child's output between samples so it keeps running while it is measured. Ten
        // steps of 30 ms take about 300 ms.
        process->out();
        fewest = std::min(fewest, openDescriptors());
    }
    return fewest;
}

std::size_t ConsoleGateway::residentBytes() {
    std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // VmRSS is given in KiB. For example, "VmRSS:   5120 kB" gives 5120 * 1024 = 5242880
        // bytes. A missing line or an unreadable file gives 0.
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            std::size_t kib = 0;
            fields >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

bool ConsoleGateway::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        process->out();
        process->err();
        if (done()) return true;
        // done() is checked before the deadline, so a condition already met returns true even with
        // a zero timeout. A child that has exited ends the wait early with false.
        if (std::chrono::steady_clock::now() >= deadline || !process->running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

rlim_t raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < wanted) {
        // The soft limit is capped at the hard limit and then read back, so the return value is
        // the limit in force. For example, wanted 65536 with a hard limit of 4096 gives 4096.
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

bool setDescriptorLimit(pid_t pid, rlim_t soft) {
    rlimit old{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) return false;
    // Keeps the hard limit read by the first prlimit call and changes only the soft one.
    rlimit limit{soft, old.rlim_max};
    return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

}  // namespace testsupport
