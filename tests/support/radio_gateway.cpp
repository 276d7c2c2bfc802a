#include "support/radio_gateway.h"

#include "support/net_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

void sendDatagram(int port, const std::string& datagram) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is closed before the size check, so a failed or short send still releases it
    // before the throw.
    ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    if (n != static_cast<ssize_t>(datagram.size())) throw std::runtime_error("sendto failed");
}

// The worker registers its handlers right after writing its "forward to" lines; the last one
// (empty when it writes none).
std::string lastForwardLine(const Json& conf) {
    const Json g = conf.value("gateway_conf", Json::object());
    const std::string url = g.value("http_url", "");
    // An HTTP URL takes precedence over the UDP settings, and any method other than PUT is shown
    // as POST.
    if (!url.empty()) return "forward to " + std::string(g.value("http_method", "") == "PUT" ? "PUT " : "POST ") + url;
    const std::string address = g.value("server_address", "");
    const long long down = g.value("serv_port_down", 0LL);
    const long long up = g.value("serv_port_up", 0LL);
    // No address, or an up port below the down port, counts as writing no forward line, so the
    // constructor skips that wait.
    if (address.empty() || up < down) return "";
    return "forward to udp://" + address + ":" + std::to_string(up) + " id=";
}

}  // namespace

Json exampleRadioGatewayConf(int udpPort) {
    Json conf = parseJson(readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json"));
    conf["gateway_conf"]["port"] = freeLoopbackPort();
    conf["gateway_conf"]["http_url"] = "";
    if (udpPort != 0) {
        conf["gateway_conf"]["server_address"] = "127.0.0.1";
        conf["gateway_conf"]["serv_port_down"] = udpPort;
        conf["gateway_conf"]["serv_port_up"] = udpPort;
    } else {
        conf["gateway_conf"]["server_address"] = "";
    }
    return conf;
}

// txFile is built from dir.path, which works because dir is declared before it and so is
// initialized first.
RadioGateway::RadioGateway(const Json& conf, const std::map<std::string, std::string>& env) {
    writeFile(dir.path + "/global_conf.json", conf.dump(2));
    ProcessOptions options{.args = {"start", "-c", dir.path + "/global_conf.json"},
                           .env = {{"LORAGW_SIM_RX_PORT", "0"}, {"LORAGW_SIM_TX_FILE", txFile}},
                           .workDir = dir.path};
    for (const auto& [name, value] : env) options.env[name] = value;
    process = std::make_unique<RunningProcess>(tavrinBinary(), options);
    EXPECT_TRUE(process->waitForOutput("INFO: concentrator started")) << process->out() << process->err();
    const std::string lastForward = lastForwardLine(conf);
    if (!lastForward.empty()) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // Start-up has settled once the last forward line shows or the worker reports it did not
        // start; the output is re-read every 5 ms until the 10 s deadline.
        auto settled = [&] {
            const std::string text = process->out();
            return text.find(lastForward) != std::string::npos ||
                   text.find("ERROR: worker not started") != std::string::npos;
        };
        while (!settled() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(settled()) << process->out();
    }
    EXPECT_TRUE(process->waitForError("loragw-sim: listening on 127.0.0.1:")) << process->err();
    std::smatch m;
    const std::string text = process->err();
    // If the listening line never appeared, simPort stays 0.
    if (std::regex_search(text, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) simPort = std::stoi(m[1]);
}

RadioGateway::~RadioGateway() {
    // Only a process that is still running is signalled; stop() sends signal 15 and waits up to 10
    // s.
    if (process->running()) process->stop();
}

void RadioGateway::inject(const Json& frame) { sendDatagram(simPort, frame.dump()); }

bool RadioGateway::waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    return process->waitForOutput(needle, timeout);
}

std::string RadioGateway::out() { return process->out(); }
std::string RadioGateway::err() { return process->err(); }

std::vector<Json> RadioGateway::txLines(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The whole file is reread on each pass, 20 ms apart; once the deadline has passed, whatever
    // was found is returned, which may be fewer than n lines.
    for (;;) {
        std::vector<Json> lines;
        std::istringstream in(readFile(txFile));
        // Only complete lines: the stand-in may be writing the last one.
        for (std::string line; std::getline(in, line);)
            if (!in.eof()) lines.push_back(parseJson(line));
        if (lines.size() >= n || Clock::now() > deadline) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void RadioGateway::expectHealthy() {
    EXPECT_TRUE(process->running());
    // Any occurrence of "unhandled" in standard error fails the check, and the whole of standard
    // error is shown.
    EXPECT_EQ(process->err().find("unhandled"), std::string::npos) << process->err();
}

}  // namespace testsupport
