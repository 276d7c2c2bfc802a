#include "support/gateway.h"

#include "support/net_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <regex>
#include <stdexcept>
#include <thread>

namespace testsupport {

const std::string kGatewayPassword = "hostile-test-password";

namespace {

using Clock = std::chrono::steady_clock;

int connectFrom(std::uint16_t port, const std::string& source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot bind " + source);
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

}  // namespace

HttpReply httpExchange(std::uint16_t port, const std::string& request, std::chrono::milliseconds wait,
                       const std::string& source) {
    int fd = connectFrom(port, source);
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    auto deadline = Clock::now() + wait;
    std::string raw;
    HttpReply reply;
    for (;;) {
        auto end = raw.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t length = 0;
            auto cl = raw.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) length = std::stoul(raw.substr(cl + 16));
            if (raw.size() >= end + 4 + length) {
                reply.head = raw.substr(0, end);
                reply.body = raw.substr(end + 4, length);
                break;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            reply.head = raw;
            break;
        }
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            reply.head = raw;
            break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (reply.head.rfind("HTTP/1.1 ", 0) == 0 && reply.head.size() >= 12) reply.status = std::stoi(reply.head.substr(9, 3));
    return reply;
}

std::string postRequest(const std::string& target, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string urlEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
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

GatewayProcess::GatewayProcess(GatewayOptions options) {
    port_ = freeLoopbackPort(true);
    Json conf = parseJson(readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json"));
    conf["gateway_conf"]["port"] = port_;
    conf["gateway_conf"]["server_address"] = "";  // no UDP forwarding
    conf["gateway_conf"]["http_url"] = "";
    writeFile(dir_.path + "/global_conf.json", conf.dump(2));
    std::map<std::string, std::string> env = {{"LORAGW_SIM_RX_PORT", "0"}, {"TAVRIN_INITIAL_PASSWORD", kGatewayPassword}};
    for (const auto& [k, v] : options.env) env[k] = v;
    if (options.prepare) options.prepare(dir_.path);
    process_ = std::make_unique<RunningProcess>(
        tavrinBinary(),
        ProcessOptions{.args = {"start", "-c", dir_.path + "/global_conf.json"}, .env = env, .workDir = dir_.path});
}

bool GatewayProcess::waitServing() {
    if (!process_->waitForOutput("Listening 127.0.0.1:" + std::to_string(port_) + "\n", std::chrono::seconds(20)))
        return false;
    for (int i = 0; i < 400; ++i) {
        try {
            if (get("/health").status == 200) return true;
        } catch (const std::runtime_error&) {
            // "Listening" is logged just before the socket is bound
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

int GatewayProcess::simPort() {
    if (simPort_) return simPort_;
    if (!process_->waitForError("loragw-sim: listening on 127.0.0.1:")) return 0;
    std::smatch m;
    std::string err = process_->err();
    if (std::regex_search(err, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) simPort_ = std::stoi(m[1]);
    return simPort_;
}

HttpReply GatewayProcess::get(const std::string& target, const std::string& extraHeaders) {
    return httpExchange(port(), "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extraHeaders + "\r\n");
}

HttpReply GatewayProcess::rpc(const std::string& route, const Json& body, const std::string& source) {
    return httpExchange(port(), postRequest("/rpc/" + route, body.dump()), std::chrono::seconds(90), source);
}

std::string GatewayProcess::login(const std::string& password) {
    HttpReply r = rpc("login/password", Json{{"username", "admin"}, {"password", password}});
    if (r.status != 200) return {};
    return parseJson(r.body)["output"]["auth"].get<std::string>();
}

}  // namespace testsupport
