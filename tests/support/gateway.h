// The real gateway executable of this build for process tests, on the stand-in concentrator: a
// temporary working folder with a configuration of the test's choice (its console on a free
// loopback port), the stand-in listening for frames on a port of its own choice and logging every
// send and call into the folder, and at hand: frames injected as the stand-in's JSON datagrams,
// the transmit log read back, the console's login, RPC routes and packet feed, what the process
// holds (descriptors, resident memory) and the waits for its output. Every wait is bounded.
#pragma once

#include "support/http_client.h"
#include "support/process.h"
#include "utils/json.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The example configuration without forwarding destinations (no UDP server, no HTTP URL).
tavrin::utils::Json quietConf();
// quietConf() with these members in "gateway_conf".
tavrin::utils::Json confWith(const tavrin::utils::Json& gatewayMembers);
// quietConf() with one UDP destination, 127.0.0.1:port.
tavrin::utils::Json udpConf(int port);

struct GatewayOptions {
    // Where the configuration is written; empty: global_conf.json in the working folder.
    std::string confPath;
    // The console's port; 0: a free one.
    int port = 0;
    // Runs on the working folder before the process starts.
    std::function<void(const std::string& dir)> prepare;
    // Standard output into stdout.txt of the working folder instead of a pipe, for a process that
    // writes more than the test reads (see ProcessOptions::outputFile).
    bool outputToFile = false;
};

// How long a start may take: generous, for a loaded machine with the sanitizers.
inline constexpr std::chrono::milliseconds kStartTimeout = std::chrono::seconds(60);

class Gateway {
public:
    using Env = std::map<std::string, std::string>;
    // The password of "admin" (the account table starts empty).
    static const std::string kPassword;

    // Starts `tavrin start -c <confPath>` on `conf` (its "gateway_conf.port" set to the console's
    // port) with LORAGW_SIM_RX_PORT=0, LORAGW_SIM_TX_FILE=<txFile>, LORAGW_SIM_CALL_LOG=<callLog>
    // and TAVRIN_INITIAL_PASSWORD=kPassword; `env` adds to (or replaces) these.
    explicit Gateway(tavrin::utils::Json conf, Env env = {}, GatewayOptions options = {});
    // On quietConf().
    Gateway() : Gateway(quietConf()) {}
    explicit Gateway(Env env) : Gateway(quietConf(), std::move(env)) {}
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Waits for the "Listening" line and a first 200 from /health.
    bool waitServing(std::chrono::milliseconds timeout = kStartTimeout);
    // Waits until the concentrator runs and the stand-in listens (then `simPort` is set).
    bool waitRadio(std::chrono::milliseconds timeout = kStartTimeout);
    // Waits until the worker has written its last "forward to" line (its handlers are registered
    // right after) or that it did not start; at once when the configuration has no destination.
    bool waitWorker(std::chrono::milliseconds timeout = kStartTimeout);
    // All three.
    bool ready(std::chrono::milliseconds timeout = kStartTimeout);

    // One received frame into the stand-in: a JSON object of its members (missing ones take the
    // stand-in's defaults).
    void inject(const tavrin::utils::Json& frame);
    // The transmit log's complete lines; waits up to `timeout` until there are at least `n`.
    std::vector<tavrin::utils::Json> txLines(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // How often the concentrator was started (the call log's lgw_start lines).
    std::size_t concentratorStarts();

    HttpReply get(const std::string& target, const std::string& extraHeaders = {});
    // POST /rpc/<route> with the body (from `source` when given); waits long for the answer.
    HttpReply rpc(const std::string& route, const tavrin::utils::Json& body, const std::string& source = {});
    // A login token for admin ("" when the login failed); kept in `token`.
    std::string login(const std::string& password = kPassword);
    // rpc() with the token of the last login added to the body as "auth".
    HttpReply call(const std::string& route, tavrin::utils::Json body = tavrin::utils::Json::object());
    // The feed's target for a token ("/ws?auth=...").
    static std::string feedTarget(const std::string& token);

    // Standard output and error so far; waiting for a text on standard output.
    std::string out();
    std::string err();
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until `needle` was written `n` times.
    bool waitForCount(const std::string& needle, std::size_t n, std::chrono::milliseconds timeout);
    // Waits until `done()` holds, checked every `period`, reading the process's output meanwhile (a
    // process whose output nobody reads drops its log lines once the pipe and its buffer are
    // full). False when the time is up or the process has ended without `done()` holding.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                   std::chrono::milliseconds period = std::chrono::milliseconds(20));
    // Lets `time` pass, reading the process's output meanwhile: for pacing, and for "nothing
    // happened within" where no event can show it.
    void pause(std::chrono::milliseconds time);
    // Still running, and no error escaped a thread's event loop.
    void expectHealthy();

    // Descriptors the process holds now; the fewest seen over a short while (what it holds without
    // the connections that are just going away).
    std::size_t openDescriptors();
    std::size_t settledDescriptors();
    // Connections the console holds: the TCP sockets on the console's port, but the listening one,
    // that have a descriptor (from the kernel's tables: one still waiting to be accepted, or closed
    // by the server, has none). Unlike the process's descriptor count, it needs no baseline and no
    // other descriptor of the process comes into it.
    std::size_t consoleConnections();
    // A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"); 0 once the process is gone.
    long statusKiB(const std::string& field);
    std::size_t residentBytes() { return static_cast<std::size_t>(statusKiB("VmRSS:")) * 1024; }

    TempDir dir;
    tavrin::utils::Json conf;
    std::string confPath;
    const std::string txFile = dir.path + "/tx.jsonl";
    const std::string callLog = dir.path + "/calls.jsonl";
    int port = 0;     // the console's
    int simPort = 0;  // the stand-in's, once waitRadio() has seen it
    std::string token;
    std::unique_ptr<RunningProcess> process;
};

// The name the console's hostile-client tests know the runner by.
using ConsoleGateway = Gateway;

// Raises this process's soft descriptor limit to `wanted` (children started later inherit it),
// as far as the hard limit allows; returns the soft limit now in force.
rlim_t raiseDescriptorLimit(rlim_t wanted);

// Sets the soft descriptor limit of a running process (the hard limit stays); false on failure.
bool setDescriptorLimit(pid_t pid, rlim_t soft);

// The sum of the counts of the gateway's "<n> <what> dropped: <reason> busy" lines in `text`
// ("frames", "worker" by default); `lines`, when given, receives how many there were.
long droppedIn(const std::string& text, int* lines = nullptr, const std::string& what = "frames",
               const std::string& reason = "worker");

// Datagrams the kernel dropped at the loopback UDP socket bound to `port` because its owner did
// not read fast enough (the "drops" column of /proc/net/udp); such a datagram never reached the
// program that owns the socket.
long socketDrops(int port);

}  // namespace testsupport
