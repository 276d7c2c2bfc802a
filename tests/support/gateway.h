// One real gateway process for a test: the stand-in concentrator on a UDP port of its own, a
// temporary working folder with a configuration whose console listens on a free loopback port,
// and plain HTTP helpers to talk to that console. Every wait is bounded.
#pragma once

#include "support/process.h"
#include "utils/json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace testsupport {

// The password of "admin" in every GatewayProcess.
extern const std::string kGatewayPassword;

struct HttpReply {
    int status = 0;
    std::string head;  // status line and headers, without the blank line
    std::string body;
};

// Sends the raw request on a new connection to 127.0.0.1:port (from `source` when given) and
// reads one reply (head, then Content-Length bytes). Throws std::runtime_error when it cannot
// connect; a reply that does not come within the wait is returned as far as it came.
HttpReply httpExchange(std::uint16_t port, const std::string& request,
                       std::chrono::milliseconds wait = std::chrono::seconds(10), const std::string& source = {});
std::string postRequest(const std::string& target, const std::string& body);
// The target with its query value percent-encoded ("/ws?auth=" + urlEncode(token)).
std::string urlEncode(const std::string& text);

struct GatewayOptions {
    std::map<std::string, std::string> env;  // added to the process environment
    std::function<void(const std::string& dir)> prepare;  // runs on the working folder first
};

class GatewayProcess {
public:
    explicit GatewayProcess(GatewayOptions options = {});

    // Waits for the "Listening" line and a first answer of /health.
    bool waitServing();
    // The UDP port on which the stand-in takes frames (0 when it did not say).
    int simPort();

    HttpReply get(const std::string& target, const std::string& extraHeaders = {});
    HttpReply rpc(const std::string& route, const Json& body, const std::string& source = {});
    // A login token for admin, or "" when the login failed.
    std::string login(const std::string& password = kGatewayPassword);

    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    const std::string& dir() const { return dir_.path; }
    RunningProcess& process() { return *process_; }

private:
    TempDir dir_;
    int port_ = 0;
    int simPort_ = 0;
    std::unique_ptr<RunningProcess> process_;
};

}  // namespace testsupport
