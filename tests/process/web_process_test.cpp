// The web console of the real gateway process, with the stand-in concentrator, a temporary working
// folder and a configuration on a free loopback port: redirects, health, login over RPC, the
// token-checked packet feed, session and downlink routes, and the configuration patch.
#include "../quillserver/qs_support.h"
#include "sim/sim_knobs.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "support/ws_client.h"
#include "quillserver/http_connection.h"
#include "quillserver/http_error.h"
#include "threads/web_thread.h"
#include "utils/json.h"
#include "web/model/account_model.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kPassword = "web-test-password";



Json testConf(int port) {
    Json conf = parseJson(readFile(std::string(TAVRIN_SOURCE_DIR) + "/examples/global_conf.json"));
    conf["gateway_conf"]["port"] = port;
    conf["gateway_conf"]["server_address"] = "";  // no UDP forwarding needed here
    return conf;
}

int simPort(RunningProcess& p) {
    if (!p.waitForError("loragw-sim: listening on 127.0.0.1:")) return 0;
    std::smatch m;
    std::string err = p.err();
    if (!std::regex_search(err, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
    return std::stoi(m[1]);
}

struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

Reply parseReply(const std::string& raw) {
    Reply r;
    std::size_t end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end);
    if (end != std::string::npos) r.body = raw.substr(end + 4);
    if (raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(raw.substr(9, 3));
    return r;
}

Reply httpGet(int port, const std::string& target, const std::string& extraHeaders = {}) {
    return parseReply(qstest::exchange(static_cast<std::uint16_t>(port),
                                       "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extraHeaders + "\r\n"));
}

Reply rpc(int port, const std::string& path, const Json& body) {
    return parseReply(
        qstest::exchange(static_cast<std::uint16_t>(port), qstest::postRequest("/rpc/" + path, body.dump())));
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

const std::string kUpgradeHeaders =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// One gateway process for a test, serving the console on a free port.
class Gateway {
public:
    // `prepare` runs on the working folder before the process starts.
    explicit Gateway(std::string confPath = {}, std::function<void(const std::string&)> prepare = {}) {
        port = testsupport::freeLoopbackPort(true);
        if (confPath.empty()) confPath = dir.path + "/global_conf.json";
        this->confPath = confPath;
        if (!std::ifstream(confPath).good()) writeFile(confPath, testConf(port).dump(2));
        std::map<std::string, std::string> env = {{"LORAGW_SIM_RX_PORT", "0"},
                                                  {"LORAGW_SIM_TX_FILE", dir.path + "/tx.jsonl"},
                                                  {"LORAGW_SIM_TX_BUSY_MS", "5"},
                                                  {"LORAGW_SIM_CALL_LOG", dir.path + "/calls.jsonl"},
                                                  {"TAVRIN_INITIAL_PASSWORD", kPassword}};
        if (prepare) prepare(dir.path);
        process = std::make_unique<RunningProcess>(
            tavrinBinary(), ProcessOptions{.args = {"start", "-c", confPath}, .env = env, .workDir = dir.path});
    }

    // Waits for the "Listening" line and a first answer of the server.
    bool waitServing() {
        if (!process->waitForOutput("Listening 127.0.0.1:" + std::to_string(port) + "\n")) return false;
        for (int i = 0; i < 200; ++i) {
            try {
                if (httpGet(port, "/health").status == 200) return true;
            } catch (const std::runtime_error&) {
                // "Listening" is logged just before the socket is bound
            }
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    std::string login() {
        Reply r = rpc(port, "login/password", Json{{"username", "admin"}, {"password", kPassword}});
        if (r.status != 200) return {};
        return parseJson(r.body)["output"]["auth"].get<std::string>();
    }

    TempDir dir;
    int port = 0;
    std::string confPath;
    std::unique_ptr<RunningProcess> process;
};

class WebProcess : public ::testing::Test {
protected:
    void SetUp() override {
        gw_ = std::make_unique<Gateway>();
        ASSERT_TRUE(gw_->waitServing()) << gw_->process->out() << gw_->process->err();
        token_ = gw_->login();
        ASSERT_FALSE(token_.empty());
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(gw_->port); }
    std::string feedTarget() const { return "/ws?auth=" + urlEncode(token_); }

    std::unique_ptr<Gateway> gw_;
    std::string token_;
};

TEST_F(WebProcess, RedirectsHealthAndLogin) {
    EXPECT_TRUE(gw_->process->waitForOutput("Web thread started threadId="));
    for (const char* raw : {"GET / HTTP/1.1\r\nHost: t\r\n\r\n",
                            "POST /anything HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"}) {
        Reply r = parseReply(qstest::exchange(port(), raw));
        EXPECT_EQ(r.status, 302) << raw;
        EXPECT_EQ(r.head, "HTTP/1.1 302 Found\r\nLocation: /ui\r\nContent-Length: 0") << raw;
    }
    for (const char* target : {"/health", "/health/anything"}) {
        Reply r = httpGet(gw_->port, target);
        EXPECT_EQ(r.status, 200) << target;
        Json body = parseJson(r.body);
        ASSERT_TRUE(body.is_object());
        EXPECT_EQ(body.size(), 1u) << r.body;
    }
    Reply ui = httpGet(gw_->port, "/ui");
    EXPECT_EQ(ui.status, 200);
    EXPECT_NE(ui.body.find("<html"), std::string::npos);

    Reply wrong = rpc(gw_->port, "login/password", Json{{"username", "admin"}, {"password", "quolt"}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, R"({"error":{"code":23009,"message":"Invalid password"}})");
}

TEST_F(WebProcess, FeedDeliversInjectedFramesToEveryTokenHolder) {
    int rx = simPort(*gw_->process);
    ASSERT_GT(rx, 0);
    WsClient a(port(), feedTarget());
    WsClient b(port(), feedTarget());
    // A connection is registered just after its handshake reply goes out, so frames are injected
    // until both clients have one (bounded).
    std::optional<std::string> got[2];
    WsClient* clients[2] = {&a, &b};
    for (int attempt = 0; attempt < 50 && !(got[0] && got[1]); ++attempt) {
        simtest::injectDatagram(rx, R"({"freq_hz":923200000,"rssi":-80.5,"payload":"40F17DBE4900020001"})");
        for (int i = 0; i < 2; ++i) {
            if (!got[i]) got[i] = clients[i]->readText(200ms);
        }
    }
    for (const auto& text : got) {
        ASSERT_TRUE(text.has_value()) << gw_->process->out();
        Json event = parseJson(*text);
        ASSERT_TRUE(event.contains("event")) << *text;
        ASSERT_EQ(event["event"].size(), 1u) << *text;
        ASSERT_TRUE(event["event"]["items"].is_array()) << *text;
        EXPECT_EQ(event["event"]["items"].size(), 1u) << *text;
        EXPECT_TRUE(event["event"]["items"][0].is_object()) << *text;
    }
    EXPECT_TRUE(gw_->process->waitForOutput(" broadcast a packet to 2 websockets\n"));
}

TEST_F(WebProcess, FeedRefusesRequestsWithoutAValidToken) {
    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"", 400, R"({"error":{"code":21031,"message":"Missing field auth"}})"},
        {"?auth=" + urlEncode(std::string(60, 'A')), 403, R"({"error":{"code":23010,"message":"Invalid auth token"}})"},
        {"?auth=not*base64", 403, R"({"error":{"code":28002,"message":"Insufficient access right"}})"},
    };
    for (const Case& c : cases) {
        Reply r = httpGet(gw_->port, "/ws" + c.query, kUpgradeHeaders);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
        EXPECT_THROW(WsClient(port(), "/ws" + c.query), std::runtime_error) << c.query;
    }
    // A token from a login of this process opens the feed; the same text with one byte changed does not.
    std::string forged = token_;
    forged[5] = forged[5] == 'A' ? 'B' : 'A';
    EXPECT_THROW(WsClient(port(), "/ws?auth=" + urlEncode(forged)), std::runtime_error);
    EXPECT_NO_THROW(WsClient(port(), feedTarget()));
}

TEST_F(WebProcess, ClientMessagesAreLoggedAndNonJsonDisconnects) {
    WsClient client(port(), feedTarget());
    client.ping("still-there");
    EXPECT_EQ(client.waitPong(), "still-there");
    client.sendText(R"({ "hello" : [1, 2] })");
    EXPECT_TRUE(gw_->process->waitForOutput("websocket recv {\"hello\":[1,2]}\n"));
    client.sendText("this is not JSON");
    // A clean close frame: no HTTP reply was written into the WebSocket.
    EXPECT_TRUE(client.waitClosed(10s));
    EXPECT_TRUE(client.gotCloseFrame());
    EXPECT_TRUE(gw_->process->waitForOutput("parse error"));
    EXPECT_EQ(httpGet(gw_->port, "/health").status, 200);
}

TEST_F(WebProcess, PlainGetOfTheFeedIsAnsweredByTheErrorHook) {
    Reply r = httpGet(gw_->port, feedTarget());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":{"code":10000,"message":"Unspecified error"}})");
    EXPECT_TRUE(gw_->process->waitForOutput("Not a WebSocket upgrade request\n"));
}

TEST_F(WebProcess, SessionAddedOverRpcIsListedAndTakesADownlink) {
    Json add = {{"auth", token_},
                {"input",
                 {{"devAddr", "26AABBCC"},
                  {"netId", "000013"},
                  {"nwkSKey", "00112233445566778899AABBCCDDEEFF"},
                  {"appSKey", "FFEEDDCCBBAA99887766554433221100"}}}};
    Reply added = rpc(gw_->port, "lora-session/add", add);
    EXPECT_EQ(added.status, 200);
    EXPECT_EQ(added.body, R"({"output":{}})");

    Reply listed = rpc(gw_->port, "lora-session/list", Json{{"auth", token_}});
    ASSERT_EQ(listed.status, 200);
    Json items = parseJson(listed.body)["output"]["items"];
    bool found = false;
    for (const Json& item : items) {
        if (item["devAddr"] == "26AABBCC") {
            found = true;
            EXPECT_EQ(item["netId"], "000013");
            EXPECT_EQ(item["fCntDn"], 0);
        }
    }
    EXPECT_TRUE(found) << listed.body;

    Reply sent = rpc(gw_->port, "lora/send",
                     Json{{"auth", token_}, {"input", {{"devAddr", "26AABBCC"}, {"payload", "CAFE"}}}});
    EXPECT_EQ(sent.body, R"({"output":{}})");
    std::string txPath = gw_->dir.path + "/tx.jsonl";
    std::string tx;
    for (int i = 0; i < 200 && tx.empty(); ++i) {
        std::this_thread::sleep_for(25ms);
        if (std::ifstream(txPath).good()) tx = readFile(txPath);
    }
    ASSERT_FALSE(tx.empty()) << gw_->process->out();
    Json line = parseJson(tx.substr(0, tx.find('\n')));
    EXPECT_EQ(line["freq_hz"], 923200000);
    EXPECT_EQ(line["invert_pol"], true);
    // Unconfirmed data down (0x60) to the address as given (frame byte order).
    EXPECT_EQ(line["payload"].get<std::string>().substr(0, 10), "6026AABBCC") << tx;

    Reply unguarded = rpc(gw_->port, "lora-session/list", Json::object());
    EXPECT_EQ(unguarded.status, 400);
}

TEST(WebProcessConf, PatchRewritesTheStartFileAndAnswersAfterTheRestart) {
    // The configuration lives outside the working folder, under a name of its own.
    TempDir elsewhere;
    ::mkdir((elsewhere.path + "/etc").c_str(), 0755);
    std::string confPath = elsewhere.path + "/etc/gateway.json";
    Gateway gw(confPath);
    ASSERT_TRUE(gw.waitServing()) << gw.process->out();
    ASSERT_TRUE(gw.process->waitForOutput("INFO: concentrator started"));
    std::string token = gw.login();
    ASSERT_FALSE(token.empty());

    Reply got = rpc(gw.port, "forwarder-config/get", Json{{"auth", token}});
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(parseJson(got.body)["output"]["gateway_conf"]["port"], gw.port);

    auto countStarts = [&] {
        std::string calls = readFile(gw.dir.path + "/calls.jsonl");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = calls.find("\"call\":\"lgw_start\"", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    std::size_t startsBefore = countStarts();
    Json patch = {{"auth", token}, {"input", {{"gateway_conf", {{"http_method", "PUT"}}}}}};
    Reply patched = rpc(gw.port, "forwarder-config/patch", patch);
    EXPECT_EQ(patched.status, 200);
    EXPECT_EQ(patched.body, R"({"output":{}})");
    // The reply came once the concentrator was started again.
    EXPECT_EQ(countStarts(), startsBefore + 1);

    Json onDisk = parseJson(readFile(confPath));
    EXPECT_EQ(onDisk["gateway_conf"]["http_method"], "PUT");
    EXPECT_EQ(onDisk["gateway_conf"]["port"], gw.port);
    EXPECT_FALSE(std::ifstream(gw.dir.path + "/global_conf.json").good());
}

TEST(WebProcessStart, FailedStartUpLogsOneErrorAndTheRadioKeepsRunning) {
    // The account database cannot be opened: a folder stands where the file should be.
    {
        Gateway gw({}, [](const std::string& dir) { ::mkdir((dir + "/tavrin.sqlite3").c_str(), 0755); });
        EXPECT_TRUE(gw.process->waitForOutput("ERROR: web console not started: account database tavrin.sqlite3: "))
            << gw.process->out();
        EXPECT_TRUE(gw.process->waitForOutput("INFO: concentrator started"));
        EXPECT_TRUE(gw.process->running());
        EXPECT_EQ(gw.process->out().find("Listening"), std::string::npos);
    }
    // The address is taken.
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        int taken = ntohs(addr.sin_port);
        TempDir dir;
        writeFile(dir.path + "/global_conf.json", testConf(taken).dump(2));
        RunningProcess p(tavrinBinary(), {.args = {"start"}, .env = {{"LORAGW_SIM_RX_PORT", "0"}}, .workDir = dir.path});
        EXPECT_TRUE(p.waitForOutput("ERROR: web console is not serving on 127.0.0.1:" + std::to_string(taken) + ": "))
            << p.out();
        EXPECT_TRUE(p.waitForOutput("INFO: concentrator started"));
        EXPECT_TRUE(p.running());
        ::close(fd);
    }
}

// The web thread's pieces on their own.

TEST(WebThreadSettings, ListenAndPortFallBackToDefaultsForWrongKinds) {
    struct Case {
        const char* conf;
        std::string listen;
        std::int64_t port;
    };
    const Case cases[] = {
        {R"({})", "127.0.0.1", 9992},
        {R"({"gateway_conf":[]})", "127.0.0.1", 9992},
        {R"({"gateway_conf":{"listen":"0.0.0.0","port":8080}})", "0.0.0.0", 8080},
        {R"({"gateway_conf":{"listen":7,"port":"8080"}})", "127.0.0.1", 9992},
        {R"({"gateway_conf":{"port":9000.5}})", "127.0.0.1", 9992},
        {R"({"gateway_conf":{"port":70000}})", "127.0.0.1", 70000},  // served on 70000 % 65536
    };
    for (const Case& c : cases) {
        WebListenSettings s = webListenSettings(parseJson(c.conf));
        EXPECT_EQ(s.listen, c.listen) << c.conf;
        EXPECT_EQ(s.port, c.port) << c.conf;
    }
}

namespace {

asio::awaitable<void> raiseHttp(quillserver::HttpSession&) {
    quillserver::raiseHttpException(418, quillserver::HttpErrorCode::InvalidFormat);
    co_return;
}
asio::awaitable<void> raiseUserNotFound(quillserver::HttpSession&) {
    throw UserNotFoundError("cannot find user bob");
    co_return;
}
asio::awaitable<void> raiseHashNotMatch(quillserver::HttpSession&) {
    throw HashNotMatchError("old password hashes do not match");
    co_return;
}
asio::awaitable<void> raiseOther(quillserver::HttpSession&) {
    throw ValueError("disk on fire");
    co_return;
}
// Takes the connection over (as the feed does) and then fails.
asio::awaitable<void> raiseAfterTakeOver(quillserver::HttpSession& session) {
    asio::ip::tcp::socket taken = std::move(session.httpRequest.connection->socket);
    taken.close();
    throw ValueError("failed after the take-over");
    co_return;
}

}  // namespace

TEST(WebThreadErrorHook, AnswersEachKindOfFailure) {
    auto server = quillserver::newHttpServer(4096);
    quillserver::mount(*server, "http", raiseHttp);
    quillserver::mount(*server, "user", raiseUserNotFound);
    quillserver::mount(*server, "hash", raiseHashNotMatch);
    quillserver::mount(*server, "other", raiseOther);
    quillserver::mount(*server, "taken", raiseAfterTakeOver);
    quillserver::catchErrors(*server, serverErrorHandler);
    qstest::TestServer running(server);
    const int port = running.port();

    struct Case {
        const char* path;
        int status;
        const char* body;
        const char* logged;  // "" when nothing may be logged
    };
    const Case cases[] = {
        {"/http", 418, R"({"error":{"code":23001,"message":"Invalid format"}})", ""},
        {"/user", 400, R"({"error":{"code":24004,"message":"Password mismatch"}})", ""},
        {"/hash", 400, R"({"error":{"code":24004,"message":"Password mismatch"}})", ""},
        {"/other", 500, R"({"error":{"code":10000,"message":"Unspecified error"}})", "disk on fire\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Reply r = httpGet(port, c.path);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << c.path;
        EXPECT_EQ(out, c.logged) << c.path;
    }
    // A connection that no longer speaks HTTP gets no reply; the failure is still logged.
    testing::internal::CaptureStdout();
    qstest::Client client(static_cast<std::uint16_t>(port));
    client.send("GET /taken HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(client.readAll(), "");
    EXPECT_TRUE(running.waitIdle());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed after the take-over\n");
}

}  // namespace

