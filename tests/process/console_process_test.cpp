// The console's configuration patch and worker-backed routes on the real gateway process with the
// stand-in concentrator: a patch is checked before the file is written, a worker that could not
// start says so and is started by a patch that mends its configuration, and a temporary file left
// by an interrupted rewrite is gone after the next start.
#include "../quillserver/qs_support.h"
#include "sim/sim_knobs.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kPassword = "console-test-password";

Json exampleConf() { return parseJson(readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json")); }

struct Reply {
    int status = 0;
    Json body;
};

// One gateway on a free console port, in a temporary working folder holding its configuration.
class Gateway {
public:
    explicit Gateway(Json conf) {
        port = freeLoopbackPort(true);
        conf["gateway_conf"]["port"] = port;
        confPath = dir.path + "/global_conf.json";
        writeFile(confPath, conf.dump(2));
    }

    void start() {
        std::map<std::string, std::string> env = {{"LORAGW_SIM_RX_PORT", "0"},
                                                  {"LORAGW_SIM_CALL_LOG", dir.path + "/calls.jsonl"},
                                                  {"TAVRIN_INITIAL_PASSWORD", kPassword}};
        process = std::make_unique<RunningProcess>(
            tavrinBinary(), ProcessOptions{.args = {"start", "-c", confPath}, .env = env, .workDir = dir.path});
    }

    // Waits for the console's first answer and logs in.
    bool serving() {
        if (!process->waitForOutput("Listening 127.0.0.1:" + std::to_string(port) + "\n", 20s)) return false;
        for (int i = 0; i < 400; ++i) {
            try {
                Reply r = post("login/password", Json{{"username", "admin"}, {"password", kPassword}});
                if (r.status == 200) {
                    token = r.body["output"]["auth"].get<std::string>();
                    return true;
                }
            } catch (const std::runtime_error&) {
                // "Listening" is logged just before the socket is bound
            }
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    Reply post(const std::string& route, const Json& body) {
        std::string raw = qstest::exchange(static_cast<std::uint16_t>(port), qstest::postRequest("/rpc/" + route, body.dump()));
        Reply reply;
        if (raw.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::stoi(raw.substr(9, 3));
        auto end = raw.find("\r\n\r\n");
        if (end != std::string::npos && end + 4 < raw.size()) reply.body = Json::parse(raw.substr(end + 4));
        return reply;
    }
    Reply call(const std::string& route, Json body = Json::object()) {
        body["auth"] = token;
        return post(route, body);
    }

    int simPort() {
        if (!process->waitForError("loragw-sim: listening on 127.0.0.1:")) return 0;
        std::smatch m;
        std::string err = process->err();
        if (!std::regex_search(err, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
        return std::stoi(m[1]);
    }

    std::size_t concentratorStarts() {
        std::string calls = readFile(dir.path + "/calls.jsonl");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = calls.find("\"call\":\"lgw_start\"", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    TempDir dir;
    int port = 0;
    std::string confPath;
    std::string token;
    std::unique_ptr<RunningProcess> process;
};

Json error(int code, const std::string& message) { return Json{{"error", {{"code", code}, {"message", message}}}}; }

TEST(ConsoleProcess, PatchIsRefusedBeforeTheFileOrTheThreadsAreTouched) {
    Gateway gw(exampleConf());
    gw.start();
    ASSERT_TRUE(gw.serving()) << gw.process->out() << gw.process->err();
    ASSERT_TRUE(gw.process->waitForOutput("INFO: concentrator started"));
    const std::string before = readFile(gw.confPath);
    const std::size_t starts = gw.concentratorStarts();

    struct Case {
        Json input;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, "Field input is not an object"},
        {Json::array({1}), "Field input is not an object"},
        {Json::parse(R"({"SX1301_conf":{"radio_0":{"type":"SX1258"}}})"),
         "SX1301_conf: invalid radio type: SX1258 (should be SX1255 or SX1257)"},
        {Json::parse(R"({"gateway_conf":{"gateway_ID":"hello"}})"), "gateway_conf: lorawan_utils(42, 10) `s.len == 2 * N` "},
        {Json::parse(R"({"lorawan_conf":{"otaa":{}}})"), "lorawan_conf: Missing otaa or not an array"},
    };
    for (const Case& c : cases) {
        Reply r = gw.call("forwarder-config/patch", Json{{"input", c.input}});
        EXPECT_EQ(r.status, 400) << c.input;
        EXPECT_EQ(r.body, error(23001, c.message)) << c.input;
    }
    EXPECT_EQ(readFile(gw.confPath), before);
    EXPECT_EQ(gw.concentratorStarts(), starts);
    EXPECT_EQ(gw.process->out().find("ERROR: worker not started"), std::string::npos);
    EXPECT_EQ(gw.process->out().find("invalid radio type"), std::string::npos) << "the LoRa thread never saw it";

    // The next good patch goes through as before.
    Reply good = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"serv_port_up", 1701}}}}}});
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.body.dump(), R"({"output":{}})");
    EXPECT_EQ(parseJson(readFile(gw.confPath))["gateway_conf"]["serv_port_up"], 1701);
    EXPECT_EQ(gw.concentratorStarts(), starts + 1);
}

TEST(ConsoleProcess, WorkerThatCouldNotStartSaysSoUntilAPatchMendsItsConfiguration) {
    UdpCapture udp;
    Json conf = exampleConf();
    conf["lorawan_conf"]["region"] = "NOWHERE";
    conf["gateway_conf"]["serv_port_down"] = udp.firstPort();
    conf["gateway_conf"]["serv_port_up"] = udp.firstPort();
    Gateway gw(conf);
    gw.start();
    ASSERT_TRUE(gw.serving()) << gw.process->out() << gw.process->err();
    EXPECT_TRUE(gw.process->waitForOutput("ERROR: worker not started: Unknown region `NOWHERE`\n"));

    // Nothing that needs the worker answers success while it is down.
    const Json down = error(22000, "worker not started: Unknown region `NOWHERE`");
    const char* routes[] = {"lora/send", "lora-session/list", "lora-session/delete", "lora-session/add"};
    for (const char* route : routes) {
        Reply r = gw.call(route, Json{{"input", {{"devAddr", "26011F2E"}, {"payload", "0102"}}}});
        EXPECT_EQ(r.status, 200) << route;
        EXPECT_EQ(r.body, down) << route;
    }

    // A patch of "lorawan_conf" alone: the document is whole now, and the worker starts with it.
    Reply patched = gw.call("forwarder-config/patch", Json{{"input", {{"lorawan_conf", {{"region", "AS_923_925"}}}}}});
    EXPECT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(patched.body.dump(), R"({"output":{}})");
    Reply listed = gw.call("lora-session/list");
    EXPECT_EQ(listed.body.dump(), R"({"output":{"items":[{"netId":"000013","devAddr":"26011F2E","fCntUp":0,"fCntDn":0}]}})");

    // Frames are forwarded from now on.
    int rx = gw.simPort();
    ASSERT_GT(rx, 0);
    simtest::injectDatagram(rx, R"({"payload":"40F17DBE4900020001954378762B11FF0D"})");
    EXPECT_TRUE(udp.waitFor(1, 10s)) << gw.process->out();
}

TEST(ConsoleProcess, TemporaryFileOfAnInterruptedRewriteIsGoneAfterTheNextStart) {
    Gateway gw(exampleConf());
    const std::string stray = gw.dir.path + "/.global_conf.json.patch-Xy12Z9";
    const std::string unrelated = gw.dir.path + "/.global_conf.json.backup";
    writeFile(stray, "{\"SX1301_conf\": {");
    writeFile(unrelated, "{}");
    gw.start();
    ASSERT_TRUE(gw.serving()) << gw.process->out() << gw.process->err();
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_EQ(parseJson(readFile(gw.confPath))["gateway_conf"]["port"], gw.port);
}

}  // namespace
