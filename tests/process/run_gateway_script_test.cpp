// scripts/run-gateway.sh as a new user meets it, in a copy of the checkout's layout and on this
// build's gateway (TAVRIN_PREBUILT: nothing installed, nothing built): the first run copies the
// example configuration into run/, later runs keep the copy, the console's changes land in the
// copy and never in the example, and the console's address is shown as the gateway bound it,
// whichever configuration it was given.
#include "support/http_client.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "support/wait.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A checkout with the script and an example configuration whose console listens on `port`
// (comments kept: the example as the repository has it, its port changed).
struct Checkout {
    TempDir dir;
    std::string example;

    explicit Checkout(int port) {
        ::mkdir((dir.path + "/scripts").c_str(), 0755);
        ::mkdir((dir.path + "/examples").c_str(), 0755);
        writeFile(dir.path + "/scripts/run-gateway.sh",
                  readFile(std::string(TAVRIN_SOURCE_DIR) + "/scripts/run-gateway.sh"));
        example = readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json");
        const std::string shipped = "\"port\": 9992";
        const std::size_t at = example.find(shipped);
        if (at == std::string::npos) throw std::logic_error("the example's console port is not \"port\": 9992");
        example.replace(at, shipped.size(), "\"port\": " + std::to_string(port));
        writeFile(dir.path + "/examples/global_conf.json", example);
    }

    std::string examplePath() const { return dir.path + "/examples/global_conf.json"; }
    std::string runCopy() const { return dir.path + "/run/global_conf.json"; }

    // The script started from a folder of its own (it must find its checkout by itself).
    std::unique_ptr<RunningProcess> run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), dir.path + "/scripts/run-gateway.sh");
        env["TAVRIN_PREBUILT"] = tavrinBinary();
        env.emplace("TAVRIN_INITIAL_PASSWORD", "");
        env.emplace("LORAGW_SIM_RX_PORT", "0");  // not the script's 1680: tests run side by side
        return std::make_unique<RunningProcess>("/bin/bash",
                                                ProcessOptions{.args = args, .env = env, .workDir = "/"});
    }
};

std::string listening(int port) { return "Listening 127.0.0.1:" + std::to_string(port) + "\n"; }
std::string consoleLine(int port) { return "The console: http://127.0.0.1:" + std::to_string(port) + "/ui "; }

// The "Listening" line on `port`, then a first answer there (the line comes just before the socket
// is bound).
bool waitServing(RunningProcess& p, int port) {
    if (!p.waitForOutput(listening(port), 60s)) return false;
    return eventually(
        [&] {
            p.drain();
            try {
                return httpExchange(static_cast<std::uint16_t>(port), "GET /health HTTP/1.1\r\nHost: t\r\n\r\n").status ==
                       200;
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        30s, 10ms);
}

HttpReply rpc(int port, const std::string& route, const Json& body) {
    return httpExchange(static_cast<std::uint16_t>(port), postRequest("/rpc/" + route, body.dump()), 20s);
}

// A login token for admin, "" when the login failed.
std::string login(int port, const std::string& password) {
    const HttpReply r = rpc(port, "login/password", Json{{"username", "admin"}, {"password", password}});
    return r.status == 200 ? r.json()["output"].value("auth", "") : "";
}

// Ctrl-C: the script has become the gateway, which ends on SIGINT.
void pressCtrlC(RunningProcess& p) {
    EXPECT_EQ(p.stop(SIGINT, 20s), 1);
    EXPECT_NE(p.err().find("SIGINT: Interrupted by Ctrl-C."), std::string::npos) << p.err();
}

TEST(RunGatewayScript, FirstRunCopiesTheExampleLaterRunsKeepTheCopyAndTheExampleIsNeverWritten) {
    const int firstPort = freeLoopbackPort();
    Checkout checkout(firstPort);

    auto first = checkout.run({}, {{"TAVRIN_INITIAL_PASSWORD", "first-start-secret"}});
    ASSERT_TRUE(waitServing(*first, firstPort)) << first->out() << first->err();
    ASSERT_TRUE(first->waitForOutput(consoleLine(firstPort), 20s)) << first->out();
    const std::string out = first->out();
    EXPECT_NE(out.find("Configuration: run/global_conf.json, copied from examples/global_conf.json"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Log in as admin, password first-start-secret "), std::string::npos) << out;
    const std::size_t stop = out.find("Ctrl-C stops it.\n");
    ASSERT_NE(stop, std::string::npos) << out;
    EXPECT_LT(stop, out.find("LoRa thread started")) << "printed before the gateway starts: " << out;
    EXPECT_GT(out.find(consoleLine(firstPort)), out.find(listening(firstPort))) << out;
    EXPECT_EQ(readFile(checkout.runCopy()), checkout.example);

    // A change made in the console goes to the copy; the example stays as it was.
    const std::string token = login(firstPort, "first-start-secret");
    ASSERT_FALSE(token.empty());
    const int secondPort = freeLoopbackPort();
    const HttpReply patched = rpc(firstPort, "forwarder-config/patch",
                                  Json{{"auth", token}, {"input", {{"gateway_conf", {{"port", secondPort}}}}}});
    EXPECT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(parseJson(readFile(checkout.runCopy()))["gateway_conf"]["port"], secondPort);
    EXPECT_EQ(readFile(checkout.examplePath()), checkout.example);
    pressCtrlC(*first);

    // The next run keeps the changed copy and its account: the console moved to the new port, the
    // script says so, and the password of the first start still logs in.
    auto second = checkout.run({});
    ASSERT_TRUE(waitServing(*second, secondPort)) << second->out() << second->err();
    ASSERT_TRUE(second->waitForOutput(consoleLine(secondPort), 20s)) << second->out();
    EXPECT_EQ(second->out().find("copied from examples"), std::string::npos) << second->out();
    EXPECT_NE(second->out().find("Log in as admin with its password, kept in run/tavrin.sqlite3"), std::string::npos)
        << second->out();
    EXPECT_FALSE(login(secondPort, "first-start-secret").empty());
    EXPECT_EQ(parseJson(readFile(checkout.runCopy()))["gateway_conf"]["port"], secondPort);
    EXPECT_EQ(readFile(checkout.examplePath()), checkout.example);
    pressCtrlC(*second);
}

TEST(RunGatewayScript, ShownAddressIsTheOneOfTheConfigurationGivenOnTheCommandLine) {
    const int examplePort = freeLoopbackPort();
    Checkout checkout(examplePort);
    // Relative paths are read from run/, the gateway's working folder.
    ::mkdir((checkout.dir.path + "/run").c_str(), 0755);
    const int otherPort = freeLoopbackPort();
    writeFile(checkout.dir.path + "/run/other.json",
              "{ \"gateway_conf\": { \"listen\": \"127.0.0.1\", \"port\": " + std::to_string(otherPort) + " } }\n");

    auto p = checkout.run({"--conf-path", "other.json"});
    ASSERT_TRUE(p->waitForOutput(consoleLine(otherPort), 60s)) << p->out() << p->err();
    pressCtrlC(*p);
}

}  // namespace
