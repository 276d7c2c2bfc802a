// The console's own address on the real gateway process: values at start that cannot be used are
// reported and replaced by the defaults, the "Listening" line names the address the server is
// bound to, and a configuration patch of the address is checked and tried on this host before the
// file is written, so that the next start always brings the console back.
#include "support/gateway.h"
#include "support/http_client.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "support/text.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The gateway with its configuration file replaced by `conf` (the runner's own port setting
// dropped), before the process starts.
std::unique_ptr<Gateway> startWith(const Json& conf) {
    return std::make_unique<Gateway>(conf, Gateway::Env{}, GatewayOptions{.prepare = [conf](const std::string& dir) {
                                         writeFile(dir + "/global_conf.json", conf.dump(2));
                                     }});
}

bool answersHealth(int port) {
    try {
        return httpExchange(static_cast<std::uint16_t>(port), "GET /health HTTP/1.1\r\nHost: t\r\n\r\n").status == 200;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// A TCP socket listening on a loopback address of the 127/8 network at a given port.
class ListeningSocket {
public:
    ListeningSocket(const char* address, int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        ok_ = fd_ >= 0 && ::inet_pton(AF_INET, address, &at.sin_addr) == 1 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 1) == 0;
    }
    ~ListeningSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

bool hostHasIpv6Loopback() {
    std::ifstream interfaces("/proc/net/if_inet6");
    std::string line;
    while (std::getline(interfaces, line)) {
        if (line.rfind("00000000000000000000000000000001", 0) == 0) return true;
    }
    return false;
}

}  // namespace

TEST(ConsoleAddressProcess, ListenValuesThatCannotBeUsedAreReportedAndTheDefaultAddressServes) {
    struct Case {
        Json listen;
        std::string logged;     // the start of the one ERROR line, "" when nothing is reported
        std::string listening;  // the address of the "Listening" line
    };
    std::vector<Case> cases = {
        {"not an address", "ERROR: gateway_conf: listen \"not an address\" is not an IP address", "127.0.0.1"},
        {"localhost", "ERROR: gateway_conf: listen \"localhost\" is not an IP address", "127.0.0.1"},
        // An address of another host (a documentation network's).
        {"192.0.2.1", "ERROR: gateway_conf: listen 192.0.2.1 cannot be bound: Cannot assign requested address",
         "127.0.0.1"},
        // Addresses that the system lets a server bind, where no client can reach it.
        {"224.0.0.1", "ERROR: gateway_conf: listen 224.0.0.1 is a multicast address, not an address of this host",
         "127.0.0.1"},
        {"ff02::1", "ERROR: gateway_conf: listen ff02::1 is a multicast address, not an address of this host",
         "127.0.0.1"},
        // A link-local address without its interface cannot be bound (why depends on the host's IPv6).
        {"fe80::1", "ERROR: gateway_conf: listen fe80::1 cannot be bound: ", "127.0.0.1"},
        {7, "", "127.0.0.1"},  // another kind: the default, without a word
        {"0.0.0.0", "", "0.0.0.0"},
    };
    if (hostHasIpv6Loopback()) cases.push_back({"::1", "", "[::1]"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen.dump());
        // A port of its own for each start: one kept across the starts could be handed to a test
        // running beside this one while it is free in between.
        const int port = freeLoopbackPort(true);
        Json conf = quietConf();
        conf["gateway_conf"]["listen"] = c.listen;
        conf["gateway_conf"]["port"] = port;
        auto gw = startWith(conf);
        ASSERT_TRUE(gw->waitFor("Listening " + c.listening + ":" + std::to_string(port) + "\n", kStartTimeout)) << gw->out();
        // One line for a value that cannot be used, naming it and what is used instead; none otherwise.
        const std::string out = gw->out();
        EXPECT_EQ(countOf(out, "ERROR"), c.logged.empty() ? 0u : 1u) << out;
        if (!c.logged.empty()) {
            const auto at = out.find(c.logged);
            ASSERT_NE(at, std::string::npos) << out;
            const std::string line = out.substr(at, out.find('\n', at) - at);
            EXPECT_TRUE(line.ends_with("; the console uses 127.0.0.1:" + std::to_string(port) + " instead")) << line;
        }
        if (c.listening != "[::1]") {
            EXPECT_TRUE(gw->waitUntil([&] { return answersHealth(port); }, 10s));
        }
        gw->expectHealthy();
    }
}

TEST(ConsoleAddressProcess, PortsOutOfRangeAreReportedAndTheConsoleListensOnTheDefaultPort) {
    // The default port must be free here for the console to come up on it.
    {
        HeldTcpPort probe(9992, false);
        if (!probe.ok()) GTEST_SKIP() << "port 9992 is in use on this host";
    }
    for (const Json& port : {Json(70000), Json(0), Json(-1)}) {
        SCOPED_TRACE(port.dump());
        Json conf = quietConf();
        conf["gateway_conf"]["port"] = port;
        auto gw = startWith(conf);
        ASSERT_TRUE(gw->waitFor("Listening 127.0.0.1:9992\n", 20s)) << gw->out();
        EXPECT_NE(gw->out().find("ERROR: gateway_conf: port " + port.dump() +
                                 " is not an integer from 1 to 65535; the console uses 127.0.0.1:9992 instead\n"),
                  std::string::npos)
            << gw->out();
        EXPECT_TRUE(gw->waitUntil([&] { return answersHealth(9992); }, 10s));
    }
}

TEST(ConsoleAddressProcess, APatchOfTheAddressIsTriedBeforeItIsWritten) {
    Gateway gw(quietConf());
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    ASSERT_TRUE(gw.waitFor("INFO: concentrator started"));
    const std::string before = readFile(gw.confPath);
    const std::size_t starts = gw.concentratorStarts();
    HeldTcpPort taken;
    ASSERT_TRUE(taken.ok());

    struct Case {
        Json gatewayConf;
        std::string message;
    };
    const Case refused[] = {
        {{{"port", 70000}}, "gateway_conf: port 70000 is not an integer from 1 to 65535"},
        {{{"port", -1}}, "gateway_conf: port -1 is not an integer from 1 to 65535"},
        {{{"listen", "not an address"}}, R"(gateway_conf: listen "not an address" is not an IP address)"},
        {{{"listen", "192.0.2.1"}}, "gateway_conf: listen 192.0.2.1 cannot be bound: Cannot assign requested address"},
        {{{"listen", "224.0.0.1"}}, "gateway_conf: listen 224.0.0.1 is a multicast address, not an address of this host"},
        {{{"listen", "ff02::1"}}, "gateway_conf: listen ff02::1 is a multicast address, not an address of this host"},
        {{{"listen", "255.255.255.255"}},
         "gateway_conf: listen 255.255.255.255 is the broadcast address, not an address of this host"},
        {{{"port", taken.port()}},
         "gateway_conf: port " + std::to_string(taken.port()) + " cannot be bound on 127.0.0.1: Address already in use"},
    };
    for (const Case& c : refused) {
        HttpReply r = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", c.gatewayConf}}}});
        EXPECT_EQ(r.status, 400) << c.gatewayConf;
        EXPECT_EQ(r.json(), rpcError(23001, c.message)) << c.gatewayConf;
    }
    // Neither the file nor the running console nor the radio saw any of them.
    EXPECT_EQ(readFile(gw.confPath), before);
    EXPECT_EQ(gw.concentratorStarts(), starts);
    EXPECT_EQ(gw.get("/health").status, 200);

    // Every address of the host on the port the console holds itself, while another socket listens
    // on another loopback address at that port: the next start could not bind it.
    const Json wider = Json{{"input", {{"gateway_conf", {{"listen", "0.0.0.0"}}}}}};
    {
        ListeningSocket other("127.0.0.2", gw.port);
        ASSERT_TRUE(other.ok());
        HttpReply refusedWider = gw.call("forwarder-config/patch", wider);
        EXPECT_EQ(refusedWider.status, 400);
        EXPECT_EQ(refusedWider.json(), rpcError(23001, "gateway_conf: port " + std::to_string(gw.port) +
                                                           " cannot be bound on 0.0.0.0: Address already in use (at "
                                                           "127.0.0.2:" + std::to_string(gw.port) + ")"));
        EXPECT_EQ(readFile(gw.confPath), before);
    }
    // Another address at that port is tried with the port.
    {
        ListeningSocket other("127.0.0.3", gw.port);
        ASSERT_TRUE(other.ok());
        HttpReply beside = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"listen", "127.0.0.3"}}}}}});
        EXPECT_EQ(beside.status, 400);
        EXPECT_EQ(beside.json(), rpcError(23001, "gateway_conf: port " + std::to_string(gw.port) +
                                                     " cannot be bound on 127.0.0.3: Address already in use"));
    }
    // With the port free on every other address, both are taken.
    HttpReply other = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"listen", "127.0.0.3"}}}}}});
    EXPECT_EQ(other.status, 200) << other.body;
    HttpReply widerNow = gw.call("forwarder-config/patch", wider);
    EXPECT_EQ(widerNow.status, 200) << widerNow.body;
    // A port that is free here.
    const int next = freeLoopbackPort(true);
    HttpReply moved = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"port", next}}}}}});
    EXPECT_EQ(moved.status, 200) << moved.body;
    Json onDisk = parseJson(readFile(gw.confPath));
    EXPECT_EQ(onDisk["gateway_conf"]["listen"], "0.0.0.0");
    EXPECT_EQ(onDisk["gateway_conf"]["port"], next);
    // Read at start only: the console stays where it is until then.
    EXPECT_EQ(gw.get("/health").status, 200);
    gw.expectHealthy();
}
