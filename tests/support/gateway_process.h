// The real gateway process for fault and soak tests: a configuration of the test's choice (with
// the console on a free loopback port) in a temporary folder, the stand-in concentrator listening
// for frames, and the console's RPC routes and packet feed at hand. Every wait is bounded.
#pragma once

#include "support/process.h"
#include "utils/json.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace testsupport {

struct HttpReply {
    int status = 0;  // 0: no answer
    std::string body;
};

// One request with a body on a new connection to 127.0.0.1:port; the answer's status and body.
HttpReply httpPost(int port, const std::string& target, const std::string& body,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// examples/global_conf.json, parsed.
Json exampleConf();

// Percent-encoding of a query parameter's value.
std::string urlEncode(const std::string& text);

class GatewayProcess {
public:
    static constexpr const char* kPassword = "fault-test-password";

    // Starts `tavrin start` on `conf` (its "gateway_conf.port" replaced by a free port) with the
    // stand-in on a port of its own choice, a short transmit time and a transmit log; `env` adds
    // to that.
    explicit GatewayProcess(Json conf, std::map<std::string, std::string> env = {});
    ~GatewayProcess();

    // Waits until the concentrator runs, the stand-in listens, the worker has its destinations
    // (its handlers are registered right after) and the console answers.
    bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // One frame into the stand-in: a JSON object of received-packet members.
    void inject(const std::string& frame);
    std::string login();
    HttpReply rpc(const std::string& path, const Json& body);
    // The feed's path with a token ("/ws?auth=...").
    std::string feedTarget(const std::string& token) const;
    // Resident memory of the process in KiB (0 once it is gone).
    long rssKiB() const;

    TempDir dir;
    std::string confPath;
    std::string txFile;
    int webPort = 0;
    int simPort = 0;
    Json conf;
    std::unique_ptr<RunningProcess> process;
};

}  // namespace testsupport
