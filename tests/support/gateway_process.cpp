#include "support/gateway_process.h"

#include "support/net_capture.h"
#include "worker/worker_context.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The line the worker writes for its last destination ("" when it has none).
std::string lastForwardLine(const Json& conf) {
    std::vector<ForwardConf> forwards;
    try {
        // A configuration that readForwards rejects leaves no line to wait for, so ready() skips
        // that step.
        forwards = readForwards(conf);
    } catch (const std::exception&) {
        return "";
    }
    if (forwards.empty()) return "";
    const ForwardConf& f = forwards.back();
    if (f.proto == ForwardProto::FORWARD_UDP) return "forward to udp://" + f.address + ":" + std::to_string(f.port) + " id=";
    return "forward to " + methodText(f.meth) + " " + f.url + " id=";
}

}  // namespace

// Sends the whole request with "Connection: close", then reads until the head and Content-Length
// bytes of body have arrived; status stays 0 when it cannot connect, cannot send, or the time runs
// out.
HttpReply httpPost(int port, const std::string& target, const std::string& body, std::chrono::milliseconds timeout) {
    HttpReply reply;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) ::close(fd);
        return reply;
    }
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process; a partial send counts as failure.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return reply;
    }
    std::string in;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The time left is recomputed each round, so the whole read is bounded by `timeout`, not
        // each poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[8192];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::smatch m;
        const std::string head = in.substr(0, end);
        std::size_t length = 0;
        // Without a Content-Length header the length stays 0 and the reply ends at the blank line.
        if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) length = std::stoul(m[1]);
        // With the blank line at offset 40 and Content-Length 12, this needs 56 bytes.
        if (in.size() >= end + 4 + length) {
            // The status is the three characters after "HTTP/1.1 ", as in "HTTP/1.1 200 OK".
            if (in.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::stoi(in.substr(9, 3));
            reply.body = in.substr(end + 4, length);
            break;
        }
    }
    ::close(fd);
    return reply;
}

Json exampleConf() { return parseJson(readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json")); }

std::string urlEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Unreserved characters stay; any other byte becomes %XX in upper case, e.g. '+' gives
        // "%2B" and a space "%20".
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

GatewayProcess::GatewayProcess(Json configuration, std::map<std::string, std::string> env)
    : conf(std::move(configuration)) {
    // The port goes into the configuration so the console binds it and tests know it in advance.
    webPort = freeLoopbackPort(true);
    conf["gateway_conf"]["port"] = webPort;
    confPath = dir.path + "/global_conf.json";
    txFile = dir.path + "/tx.jsonl";
    writeFile(confPath, conf.dump(2));
    env.emplace("LORAGW_SIM_RX_PORT", "0");
    env.emplace("LORAGW_SIM_TX_FILE", txFile);
    env.emplace("LORAGW_SIM_TX_BUSY_MS", "5");
    env.emplace("TAVRIN_INITIAL_PASSWORD", kPassword);
    process = std::make_unique<RunningProcess>(
        tavrinBinary(), ProcessOptions{.args = {"start", "-c", confPath}, .env = env, .workDir = dir.path});
}

GatewayProcess::~GatewayProcess() {
    // A process that has already ended is not stopped again.
    if (process->running()) process->stop();
}

bool GatewayProcess::ready(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Clamped at zero, so steps after the deadline get no time instead of a negative wait.
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    if (!process->waitForOutput("INFO: concentrator started", left())) return false;
    if (!process->waitForError("loragw-sim: listening on 127.0.0.1:", left())) return false;
    std::smatch m;
    const std::string err = process->err();
    if (!std::regex_search(err, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return false;
    simPort = std::stoi(m[1]);
    if (const std::string line = lastForwardLine(conf); !line.empty()) {
        if (!process->waitForOutput(line, left())) return false;
    }
    // The trailing newline keeps port 808 from matching the line for 8080.
    if (!process->waitForOutput("Listening 127.0.0.1:" + std::to_string(webPort) + "\n", left())) return false;
    // The console may print its line before it answers, so login is retried every 25 ms until the
    // deadline.
    while (Clock::now() < deadline) {
        if (login() != "") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

void GatewayProcess::inject(const std::string& frame) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(simPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n = ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    // Throws when the datagram was not sent whole.
    if (n != static_cast<ssize_t>(frame.size())) throw std::runtime_error("cannot inject a frame");
}

std::string GatewayProcess::login() {
    HttpReply r = rpc("login/password", Json{{"username", "admin"}, {"password", kPassword}});
    if (r.status != 200) return "";
    try {
        // A reply without a string at output.auth throws here and yields "".
        return parseJson(r.body)["output"]["auth"].get<std::string>();
    } catch (const std::exception&) {
        return "";
    }
}

HttpReply GatewayProcess::rpc(const std::string& path, const Json& body) {
    return httpPost(webPort, "/rpc/" + path, body.dump());
}

// Percent-encoding keeps characters such as '+' or '=' of the token intact in the query.
std::string GatewayProcess::feedTarget(const std::string& token) const { return "/ws?auth=" + urlEncode(token); }

long GatewayProcess::rssKiB() const {
    std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        // "VmRSS:    12345 kB" gives 12345: stol skips the blanks and stops at " kB". An
        // unreadable file, as for a process that has ended, gives 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace testsupport
