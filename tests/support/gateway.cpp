/*
 * Runs the gateway binary as a child for end-to-end tests, with a written configuration, the
 * concentrator simulator's environment and an initial password, and talks to it over HTTP, UDP and
 * /proc. The constructor writes the configuration with the console port filled in and starts the
 * process. ready then waits for the radio, the forwarding worker and the console, in that order,
 * under one shared deadline. waitRadio has to run before inject, because it learns the simulator's
 * port from stderr. The helpers that wait or sleep keep draining the child's output so that a full
 * pipe does not block it.
 */
#include "support/gateway.h"

#include "support/net_capture.h"
#include "support/sim_knobs.h"
#include "support/text.h"
#include "support/wait.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace tavrin::utils;

namespace testsupport {

const std::string Gateway::kPassword = "gateway-test-password";

namespace {

using Clock = std::chrono::steady_clock;

// The line the worker writes for its last destination ("" when it has none): the HTTP one comes
// after the UDP ones.
std::string lastForwardLine(const Json& conf) {
    // A configuration that is not an object, or that has no gateway_conf object, gives no line to
    // wait for.
    if (!conf.is_object() || !conf.contains("gateway_conf") || !conf["gateway_conf"].is_object()) return "";
    const Json& g = conf["gateway_conf"];
    const std::string url = g.value("http_url", "");
    if (!url.empty()) return "forward to " + std::string(g.value("http_method", "") == "PUT" ? "PUT " : "POST ") + url + " id=";
    const std::string address = g.value("server_address", "");
    const long long down = g.value("serv_port_down", 0LL);
    const long long up = g.value("serv_port_up", 0LL);
    // No address, or an up port below the down port, means there is no UDP destination. The line
    // names the up port.
    if (address.empty() || up < down) return "";
    return "forward to udp://" + address + ":" + std::to_string(up) + " id=";
}

std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
    // Clamped at zero, so a deadline that has already passed gives an empty wait instead of a
    // negative one.
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

Json quietConf() {
    Json conf = exampleConf();
    // An empty address and an empty URL leave the worker with no destination.
    conf["gateway_conf"]["server_address"] = "";
    conf["gateway_conf"]["http_url"] = "";
    return conf;
}

Json confWith(const Json& gatewayMembers) {
    Json conf = quietConf();
    // update replaces the given members and keeps the rest of gateway_conf.
    conf["gateway_conf"].update(gatewayMembers);
    return conf;
}

Json udpConf(int port) {
    return confWith({{"server_address", "127.0.0.1"}, {"serv_port_down", port}, {"serv_port_up", port}});
}

Gateway::Gateway(Json configuration, Env env, GatewayOptions options)
    : conf(std::move(configuration)),
      confPath(options.confPath.empty() ? dir.path + "/global_conf.json" : options.confPath) {
    port = options.port != 0 ? options.port : freeLoopbackPort(true);
    // The port is written only when gateway_conf is an object or absent, so a malformed
    // configuration is still written out as given.
    if (conf.is_object() && (!conf.contains("gateway_conf") || conf["gateway_conf"].is_object()))
        conf["gateway_conf"]["port"] = port;
    writeFile(confPath, conf.dump(2));
    // The simulator's receive port is set to 0, so waitRadio has to read the real port back.
    // Transmitted frames and calls go to the files txFile and callLog.
    ProcessOptions start{.args = {"start", "-c", confPath},
                         .env = {{"LORAGW_SIM_RX_PORT", "0"},
                                 {"LORAGW_SIM_TX_FILE", txFile},
                                 {"LORAGW_SIM_CALL_LOG", callLog},
                                 {"TAVRIN_INITIAL_PASSWORD", kPassword}},
                         .workDir = dir.path};
    // Entries from the caller override the defaults above, including the password.
    for (auto& [name, value] : env) start.env[name] = std::move(value);
    if (options.outputToFile) start.outputFile = dir.path + "/stdout.txt";
    // prepare runs after the configuration is written and before the process starts, so it can
    // change files in the folder.
    if (options.prepare) options.prepare(dir.path);
    process = std::make_unique<RunningProcess>(tavrinBinary(), start);
}

Gateway::~Gateway() {
    if (process->running()) process->stop();
}

bool Gateway::waitServing(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!process->waitForOutput("Listening 127.0.0.1:" + std::to_string(port) + "\n", timeout)) return false;
    return waitUntil(
        [&] {
            try {
                return get("/health").status == 200;
            } catch (const std::runtime_error&) {
                return false;  // "Listening" is logged just before the socket is bound
            }
        },
        leftUntil(deadline), std::chrono::milliseconds(10));
}

bool Gateway::waitRadio(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The simulator's port line on stderr is awaited only after the concentrator has reported that
    // it started.
    if (!process->waitForOutput("INFO: concentrator started", timeout)) return false;
    if (!process->waitForError("loragw-sim: listening on 127.0.0.1:", leftUntil(deadline))) return false;
    std::smatch m;
    const std::string text = process->err();
    if (!std::regex_search(text, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return false;
    simPort = std::stoi(m[1]);
    return true;
}

bool Gateway::waitWorker(std::chrono::milliseconds timeout) {
    const std::string line = lastForwardLine(conf);
    if (line.empty()) return true;
    return waitUntil(
        [&] { return process->outputHas(line) || process->outputHas("ERROR: worker not started"); }, timeout, std::chrono::milliseconds(5));
}

bool Gateway::ready(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // One deadline covers all three steps. If the radio takes 3 s of a 10 s timeout, the worker
    // and the console share the remaining 7 s, and && stops at the first failure.
    return waitRadio(timeout) && waitWorker(leftUntil(deadline)) && waitServing(leftUntil(deadline));
}

void Gateway::inject(const Json& frame) {
    if (!frame.is_object()) throw std::invalid_argument("a frame for the stand-in is a JSON object");
    if (simPort == 0) throw std::logic_error("the stand-in's port is not known yet (waitRadio)");
    // The frame is sent to the simulator's UDP port as one datagram of compact JSON.
    sendDatagram(simPort, frame.dump());
}

std::vector<Json> Gateway::txLines(std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<Json> lines;
    // Rereads the whole file on each try, and lines keeps the result of the last read.
    eventually(
        [&] {
            lines = simtest::readJsonLines(txFile);
            return lines.size() >= n;
        },
        timeout, std::chrono::milliseconds(10));
    return lines;
}

// Counts the lgw_start calls in the simulator's call log.
std::size_t Gateway::concentratorStarts() { return countOf(readFile(callLog), "\"call\":\"lgw_start\""); }

HttpReply Gateway::get(const std::string& target, const std::string& extraHeaders) {
    // Each header in extraHeaders must end with CRLF. The CRLF added last closes the header block.
    return httpExchange(static_cast<std::uint16_t>(port), "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extraHeaders + "\r\n");
}

HttpReply Gateway::rpc(const std::string& route, const Json& body, const std::string& source) {
    // RPC calls get a 90 s limit, and source is passed through to httpExchange.
    return httpExchange(static_cast<std::uint16_t>(port), postRequest("/rpc/" + route, body.dump()),
                        std::chrono::seconds(90), source);
}

std::string Gateway::login(const std::string& password) {
    // The token is cleared first, so a failed login leaves it empty and later call()s send an
    // empty auth.
    token.clear();
    const HttpReply r = rpc("login/password", Json{{"username", "admin"}, {"password", password}});
    if (r.status != 200) return token;
    try {
        token = r.json()["output"]["auth"].get<std::string>();
    } catch (const std::exception&) {
    }
    return token;
}

HttpReply Gateway::call(const std::string& route, Json body) {
    // Overwrites any auth already in body with the current token.
    body["auth"] = token;
    return rpc(route, body);
}

std::string Gateway::feedTarget(const std::string& token) { return "/ws?auth=" + urlEncode(token); }

std::string Gateway::out() { return process->out(); }
std::string Gateway::err() { return process->err(); }

bool Gateway::waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    return process->waitForOutput(needle, timeout);
}

bool Gateway::waitForCount(const std::string& needle, std::size_t n, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return countOf(process->out(), needle) >= n; }, timeout, std::chrono::milliseconds(100));
}

bool Gateway::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds period) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        process->drain();
        if (done()) return true;
        // Checks once more after the deadline passes or the process exits, so a condition met at
        // the last moment still counts.
        if (Clock::now() >= deadline || !process->running()) return done();
        // Reads the output all the while, in steps of a few milliseconds.
        for (const auto next = std::min(deadline, Clock::now() + period); Clock::now() < next;) {
            process->drain();
            std::this_thread::sleep_for(std::min(leftUntil(next), std::chrono::milliseconds(5)));
        }
    }
}

void Gateway::pause(std::chrono::milliseconds time) {
    const auto until = Clock::now() + time;
    while (Clock::now() < until) {
        process->drain();
        std::this_thread::sleep_for(std::min(leftUntil(until), std::chrono::milliseconds(5)));
    }
    // A last drain after the final sleep.
    process->drain();
}

void Gateway::expectHealthy() {
    EXPECT_TRUE(process->running());
    // Any "unhandled" in stderr fails the test, and stderr is printed with the failure.
    EXPECT_EQ(process->err().find("unhandled"), std::string::npos) << process->err();
}

std::size_t Gateway::openDescriptors() {
    const std::string path = "/proc/" + std::to_string(process->pid()) + "/fd";
    DIR* d = ::opendir(path.c_str());
    if (!d) return 0;
    std::size_t count = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++count;
    ::closedir(d);
    return count;
}

std::size_t Gateway::settledDescriptors() {
    std::size_t fewest = openDescriptors();
    for (int i = 0; i < 10; ++i) {
        // Uses pause rather than sleep so the output keeps being read. The ten steps take about
        // 300 ms in all.
        pause(std::chrono::milliseconds(30));
        fewest = std::min(fewest, openDescriptors());
    }
    return fewest;
}

// Counts the entries in both TCP tables whose local port is the console port, in any state except
// listening.
std::size_t Gateway::consoleConnections() {
    std::size_t count = 0;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" || inode.empty() || inode == "0" || local.size() < 5) continue;  // listening or socketless
            // The local address ends in the port as four hex digits. For example, ":1F90" is 8080.
            if (std::stoi(local.substr(local.size() - 4), nullptr, 16) == port) ++count;
        }
    }
    return count;
}

long Gateway::statusKiB(const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
    // For example, field "VmHWM:" and the line "VmHWM:   2048 kB" give 2048. The value stays in
    // KiB, and 0 is returned when no line matches.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    return 0;
}

rlim_t raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

bool setDescriptorLimit(pid_t pid, rlim_t soft) {
    rlimit old{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) return false;
    rlimit limit{soft, old.rlim_max};
    return ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

long droppedIn(const std::string& text, int* lines, const std::string& what, const std::string& reason) {
    // what and reason are placed into the pattern as regular expressions. regex_match needs the
    // whole line to match, for example "12 frames dropped: queue busy" with what "frames" and
    // reason "queue".
    const std::regex pattern("([0-9]+) " + what + " dropped: " + reason + " busy");
    long total = 0;
    int found = 0;
    std::istringstream in(text);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (!std::regex_match(line, m, pattern)) continue;
        total += std::stol(m[1]);
        ++found;
    }
    // lines may be null when only the total is wanted.
    if (lines) *lines = found;
    return total;
}

long socketDrops(int port) {
    char local[16];
    // Formats the loopback address and the port the way the local address column of /proc/net/udp
    // shows them.
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    long drops = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, field;
        fields >> slot >> address;
        if (address != local) continue;
        // Skips ten more columns, so the next field read is the drops count.
        for (int column = 2; column < 12 && fields >> field; ++column) {
        }
        long d = 0;
        // Adds up the drops of every socket bound to that address and port.
        if (fields >> d) drops += d;
    }
    return drops;
}

}  // namespace testsupport
