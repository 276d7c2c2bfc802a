// The web console of the real gateway process, with the stand-in concentrator, a temporary working
// folder and a configuration on a free loopback port: redirects, health, login over RPC, the
// token-checked packet feed, session and downlink routes, and the configuration patch.
#include "support/gateway.h"
#include "support/http_test_server.h"
#include "support/net_capture.h"
#include "support/process.h"
#include "support/text.h"
#include "support/ws_client.h"
#include "quillserver/http_connection.h"
#include "quillserver/http_error.h"
#include "threads/web_thread.h"
#include "utils/json.h"
#include "web/console_address.h"
#include "web/console_routes.h"
#include "web/model/account_model.h"
#include "support/stdout_capture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>

using namespace tavrin::utils;

using namespace testsupport;
using namespace std::chrono_literals;
using namespace tavrin::threads;
using namespace tavrin::web;
using namespace testsupport;

namespace {

// Headers of a complete upgrade request, with version 13 and a key, so that a feed request with a
// bad token gets past the handshake checks and is judged on its token; a plain GET of the feed
// without them is answered by the error hook instead, as a later test shows.
const std::string kUpgradeHeaders =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// The console's environment of these tests: sends take 5 ms on air.
const Gateway::Env kShortSends = {{"LORAGW_SIM_TX_BUSY_MS", "5"}};

// Fixture: each test gets its own gateway process with 5 ms sends, waits until it serves, then
// logs in once. token_ holds that login's token, and feedTarget() builds the feed path from it. A
// failed assertion in SetUp stops the test before its body runs.
class WebProcess : public ::testing::Test {
protected:
    void SetUp() override {
        gw_ = std::make_unique<Gateway>(kShortSends);
        ASSERT_TRUE(gw_->waitServing()) << gw_->out() << gw_->err();
        token_ = gw_->login();
        ASSERT_FALSE(token_.empty());
    }
    // The port is narrowed to 16 bits for the raw HTTP and WebSocket helpers; this holds because a
    // bound port is at most 65535.
    std::uint16_t port() const { return static_cast<std::uint16_t>(gw_->port); }
    std::string feedTarget() const { return Gateway::feedTarget(token_); }

    std::unique_ptr<Gateway> gw_;
    std::string token_;
};

TEST_F(WebProcess, RedirectsHealthAndLogin) {
    // The web thread's start line is checked on the process output as well as through the serving
    // wait in SetUp.
    EXPECT_TRUE(gw_->process->waitForOutput("Web thread started threadId="));
    // A GET of the root and a POST to an unknown path both get the same bare redirect to /ui. The
    // whole head is compared, so any extra header or a body length other than 0 fails the test.
    for (const char* raw : {"GET / HTTP/1.1\r\nHost: t\r\n\r\n",
                            "POST /anything HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"}) {
        HttpReply r = httpExchange(port(), raw);
        EXPECT_EQ(r.status, 302) << raw;
        EXPECT_EQ(r.head, "HTTP/1.1 302 Found\r\nLocation: /ui\r\nContent-Length: 0") << raw;
    }
    // /health answers by prefix: /health/anything is also 200, with a JSON object of exactly one
    // member. The member's name and value are not checked.
    for (const char* target : {"/health", "/health/anything"}) {
        HttpReply r = gw_->get(target);
        EXPECT_EQ(r.status, 200) << target;
        Json body = parseJson(r.body);
        ASSERT_TRUE(body.is_object());
        EXPECT_EQ(body.size(), 1u) << r.body;
    }
    HttpReply ui = gw_->get("/ui");
    EXPECT_EQ(ui.status, 200);
    EXPECT_NE(ui.body.find("<html"), std::string::npos);

    // A wrong password gives 403 with code 23009 and a fixed message, compared byte for byte.
    HttpReply wrong = gw_->rpc("login/password", Json{{"username", "admin"}, {"password", "quolt"}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, R"({"error":{"code":23009,"message":"Invalid password"}})");
}

TEST_F(WebProcess, FeedDeliversInjectedFramesToEveryTokenHolder) {
    ASSERT_TRUE(gw_->waitRadio()) << gw_->err();
    WsClient a(port(), feedTarget());
    WsClient b(port(), feedTarget());
    // A connection is registered just after its handshake reply goes out, so frames are injected
    // until both clients have one (bounded).
    std::optional<std::string> got[2];
    WsClient* clients[2] = {&a, &b};
    for (int attempt = 0; attempt < 50 && !(got[0] && got[1]); ++attempt) {
        gw_->inject(Json{{"freq_hz", 923200000}, {"rssi", -80.5}, {"payload", "40F17DBE4900020001"}});
        for (int i = 0; i < 2; ++i) {
            if (!got[i]) got[i] = clients[i]->readText(200ms);
        }
    }
    // Each client's event is an object whose "event" member holds only "items", an array with one
    // object for the one injected frame; the fields of that object are not checked here.
    for (const auto& text : got) {
        ASSERT_TRUE(text.has_value()) << gw_->process->out();
        Json event = parseJson(*text);
        ASSERT_TRUE(event.contains("event")) << *text;
        ASSERT_EQ(event["event"].size(), 1u) << *text;
        ASSERT_TRUE(event["event"]["items"].is_array()) << *text;
        EXPECT_EQ(event["event"]["items"].size(), 1u) << *text;
        EXPECT_TRUE(event["event"]["items"][0].is_object()) << *text;
    }
    // The broadcast line must count 2 websockets, the number of feed connections open at that
    // moment.
    EXPECT_TRUE(gw_->process->waitForOutput(" broadcast a packet to 2 websockets\n"));
}

TEST_F(WebProcess, FeedRefusesRequestsWithoutAValidToken) {
    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    // A missing auth parameter gives 400 with 21031. Both bad tokens give 403, but with different
    // codes: 23010 for sixty 'A's and 28002 for text holding a '*'.
    const Case cases[] = {
        {"", 400, R"({"error":{"code":21031,"message":"Missing field auth"}})"},
        {"?auth=" + urlEncode(std::string(60, 'A')), 403, R"({"error":{"code":23010,"message":"Invalid auth token"}})"},
        {"?auth=not*base64", 403, R"({"error":{"code":28002,"message":"Insufficient access right"}})"},
    };
    for (const Case& c : cases) {
        HttpReply r = gw_->get("/ws" + c.query, kUpgradeHeaders);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
        // The same query through a real WebSocket client: the handshake must fail, which WsClient
        // reports by throwing runtime_error.
        EXPECT_THROW(WsClient(port(), "/ws" + c.query), std::runtime_error) << c.query;
    }
    // A token from a login of this process opens the feed; the same text with one byte changed does not.
    std::string forged = token_;
    // Swaps the sixth character between 'A' and 'B', so the forged token differs from the real one
    // in exactly that byte whatever it held. This needs a token of at least six characters.
    forged[5] = forged[5] == 'A' ? 'B' : 'A';
    EXPECT_THROW(WsClient(port(), "/ws?auth=" + urlEncode(forged)), std::runtime_error);
    // The unchanged token still opens the feed, so the refusal above comes from the one changed
    // byte.
    EXPECT_NO_THROW(WsClient(port(), feedTarget()));
}

TEST_F(WebProcess, ClientMessagesAreLoggedAndNonJsonDisconnects) {
    WsClient client(port(), feedTarget());
    // The ping's payload must come back unchanged in the pong.
    client.ping("still-there");
    EXPECT_EQ(client.waitPong(), "still-there");
    client.sendText(R"({ "hello" : [1, 2] })");
    // The logged text is the message parsed and written out again compactly, with the spaces gone,
    // so the log shows what was parsed rather than the raw frame.
    EXPECT_TRUE(gw_->process->waitForOutput("websocket recv {\"hello\":[1,2]}\n"));
    client.sendText("this is not JSON");
    // A clean close frame: no HTTP reply was written into the WebSocket.
    EXPECT_TRUE(client.waitClosed(10s));
    // A close frame, as opposed to the socket simply ending, shows the server ended the WebSocket
    // properly after the parse error.
    EXPECT_TRUE(client.gotCloseFrame());
    EXPECT_TRUE(gw_->process->waitForOutput("parse error"));
    // The process still answers /health after dropping the client.
    EXPECT_EQ(gw_->get("/health").status, 200);
}

TEST_F(WebProcess, PlainGetOfTheFeedIsAnsweredByTheErrorHook) {
    // Without upgrade headers the feed's handler fails with "Not a WebSocket upgrade request". The
    // error hook turns that into the generic 500 body and writes the message to the log.
    HttpReply r = gw_->get(feedTarget());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":{"code":10000,"message":"Unspecified error"}})");
    EXPECT_TRUE(gw_->process->waitForOutput("Not a WebSocket upgrade request\n"));
}

TEST_F(WebProcess, SessionAddedOverRpcIsListedAndTakesADownlink) {
    // A session with an 8-digit hex devAddr, a 6-digit netId and two 32-digit keys (16 bytes
    // each), all as hex text.
    Json add = {{"auth", token_},
                {"input",
                 {{"devAddr", "26AABBCC"},
                  {"netId", "000013"},
                  {"nwkSKey", "00112233445566778899AABBCCDDEEFF"},
                  {"appSKey", "FFEEDDCCBBAA99887766554433221100"}}}};
    HttpReply added = gw_->rpc("lora-session/add", add);
    EXPECT_EQ(added.status, 200);
    EXPECT_EQ(added.body, R"({"output":{}})");

    HttpReply listed = gw_->rpc("lora-session/list", Json{{"auth", token_}});
    ASSERT_EQ(listed.status, 200);
    Json items = parseJson(listed.body)["output"]["items"];
    bool found = false;
    for (const Json& item : items) {
        if (item["devAddr"] == "26AABBCC") {
            found = true;
            EXPECT_EQ(item["netId"], "000013");
            // A newly added session starts with its downlink frame counter at 0.
            EXPECT_EQ(item["fCntDn"], 0);
        }
    }
    EXPECT_TRUE(found) << listed.body;

    // The send answers with an empty output; the transmission itself is seen as a JSON tx line
    // from the concentrator within 5 s.
    HttpReply sent = gw_->rpc("lora/send",
                     Json{{"auth", token_}, {"input", {{"devAddr", "26AABBCC"}, {"payload", "CAFE"}}}});
    EXPECT_EQ(sent.body, R"({"output":{}})");
    const std::vector<Json> tx = gw_->txLines(1, 5s);
    ASSERT_FALSE(tx.empty()) << gw_->out();
    const Json& line = tx[0];
    EXPECT_EQ(line["freq_hz"], 923200000);
    EXPECT_EQ(line["invert_pol"], true);
    // Unconfirmed data down (0x60) to the address as given (frame byte order).
    EXPECT_EQ(line["payload"].get<std::string>().substr(0, 10), "6026AABBCC") << line;

    // Without auth the session list is refused with 400, before any token is checked.
    HttpReply unguarded = gw_->rpc("lora-session/list", Json::object());
    EXPECT_EQ(unguarded.status, 400);
}

// A devAddr that is not one is refused by name and deletes nothing, with nothing on standard
// error; a well-formed one deletes its session.
TEST_F(WebProcess, SessionDeleteNamesAMalformedAddressAndDeletesNothing) {
    // Returns each listed session's devAddr in listing order, so comparing two results also
    // compares their order.
    auto listed = [&] {
        std::vector<std::string> addresses;
        const HttpReply r = gw_->rpc("lora-session/list", Json{{"auth", token_}});
        const Json reply = parseJson(r.body);
        for (const Json& item : reply["output"]["items"]) addresses.push_back(item["devAddr"]);
        return addresses;
    };
    const std::vector<std::string> before = listed();
    // Relies on the gateway's starting data holding a session for 26011F2E; this test adds none.
    ASSERT_NE(std::find(before.begin(), before.end(), "26011F2E"), before.end());
    const HttpReply refused =
        gw_->rpc("lora-session/delete", Json{{"auth", token_}, {"input", {{"devAddr", "26011F"}}}});
    EXPECT_EQ(refused.status, 200);
    // Six digits instead of eight: the HTTP status is still 200, and the refusal comes as an RPC
    // error body with code 22000 that names the value given.
    EXPECT_EQ(refused.json(), rpcError(22000, "devAddr \"26011F\": 8 hexadecimal digits expected")) << refused.body;
    EXPECT_EQ(listed(), before);
    const HttpReply deleted =
        gw_->rpc("lora-session/delete", Json{{"auth", token_}, {"input", {{"devAddr", "26011F2E"}}}});
    EXPECT_EQ(deleted.body, R"({"output":{}})");
    const std::vector<std::string> after = listed();
    EXPECT_EQ(std::find(after.begin(), after.end(), "26011F2E"), after.end());
    // Exactly one entry is gone, so the delete removed only the session named.
    EXPECT_EQ(after.size() + 1, before.size());
    gw_->expectHealthy();
}

TEST(WebProcessConf, PatchRewritesTheStartFileAndAnswersAfterTheRestart) {
    // The configuration lives outside the working folder, under a name of its own.
    TempDir elsewhere;
    ::mkdir((elsewhere.path + "/etc").c_str(), 0755);
    std::string confPath = elsewhere.path + "/etc/gateway.json";
    // The gateway is started with an explicit configuration path outside its working folder.
    Gateway gw(quietConf(), kShortSends, {.confPath = confPath});
    ASSERT_TRUE(gw.waitServing()) << gw.out();
    ASSERT_TRUE(gw.process->waitForOutput("INFO: concentrator started"));
    std::string token = gw.login();
    ASSERT_FALSE(token.empty());

    HttpReply got = gw.rpc("forwarder-config/get", Json{{"auth", token}});
    ASSERT_EQ(got.status, 200);
    // The configuration read back over RPC holds the port the gateway was started on.
    EXPECT_EQ(parseJson(got.body)["output"]["gateway_conf"]["port"], gw.port);

    // Concentrator starts are counted before the patch, to show that the patch restarts the
    // concentrator exactly once.
    std::size_t startsBefore = gw.concentratorStarts();
    // The patch names only gateway_conf.http_method. The port still being on disk afterwards shows
    // the patch is merged into the file rather than replacing it.
    Json patch = {{"auth", token}, {"input", {{"gateway_conf", {{"http_method", "PUT"}}}}}};
    HttpReply patched = gw.rpc("forwarder-config/patch", patch);
    EXPECT_EQ(patched.status, 200);
    EXPECT_EQ(patched.body, R"({"output":{}})");
    // The reply came once the concentrator was started again.
    EXPECT_EQ(gw.concentratorStarts(), startsBefore + 1);

    Json onDisk = parseJson(readFile(confPath));
    EXPECT_EQ(onDisk["gateway_conf"]["http_method"], "PUT");
    EXPECT_EQ(onDisk["gateway_conf"]["port"], gw.port);
    // No global_conf.json appears in the working folder: the patch is written back to the file
    // given at start, not to the default name.
    EXPECT_FALSE(std::ifstream(gw.dir.path + "/global_conf.json").good());
}

TEST(WebProcessStart, FailedStartUpLogsOneErrorAndTheRadioKeepsRunning) {
    // The account database cannot be opened: a folder stands where the file should be.
    {
        // prepare runs on the working folder before the process starts; a folder named
        // tavrin.sqlite3 makes opening the account database fail.
        Gateway gw(quietConf(), kShortSends,
                   {.prepare = [](const std::string& dir) { ::mkdir((dir + "/tavrin.sqlite3").c_str(), 0755); }});
        EXPECT_TRUE(gw.process->waitForOutput("ERROR: web console not started: account database tavrin.sqlite3: "))
            << gw.process->out();
        EXPECT_TRUE(gw.process->waitForOutput("INFO: concentrator started"));
        EXPECT_TRUE(gw.process->running());
        // No "Listening" line: the console never bound a port, while the concentrator runs on.
        EXPECT_EQ(gw.process->out().find("Listening"), std::string::npos);
    }
    // The port is taken: the console falls back to the fallback port, and with that one taken too
    // it stays off, each with one line; the radio runs either way.
    {
        // HeldTcpPort keeps its port bound while it lives, so the gateway's bind on it fails with
        // "Address already in use".
        HeldTcpPort taken;
        ASSERT_TRUE(taken.ok());
        const int fallback = freeLoopbackPort(true);
        Gateway gw(quietConf(), {{"TAVRIN_CONSOLE_FALLBACK_PORT", std::to_string(fallback)}}, {.port = taken.port()});
        const std::string line = "ERROR: gateway_conf: port " + std::to_string(taken.port()) +
                                 " cannot be bound on 127.0.0.1: Address already in use; the console uses 127.0.0.1:" +
                                 std::to_string(fallback) + " instead\n";
        // The error line and the Listening line must come together in this order, with nothing
        // printed between them.
        EXPECT_TRUE(gw.waitFor(line + "Listening 127.0.0.1:" + std::to_string(fallback) + "\n", kStartTimeout)) << gw.out();
        HttpReply health = httpExchange(static_cast<std::uint16_t>(fallback), "GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(health.status, 200);
        EXPECT_TRUE(gw.waitFor("INFO: concentrator started"));
        // The fallback succeeding adds no second error: the output holds exactly one ERROR.
        EXPECT_EQ(countOf(gw.out(), "ERROR"), 1u) << gw.out();
    }
    {
        HeldTcpPort taken, fallback;
        ASSERT_TRUE(taken.ok() && fallback.ok());
        Gateway gw(quietConf(), {{"TAVRIN_CONSOLE_FALLBACK_PORT", std::to_string(fallback.port())}},
                   {.port = taken.port()});
        // Both failed binds are joined in one line with "; ", the configured port first and the
        // fallback second.
        EXPECT_TRUE(gw.waitFor("ERROR: web console is not serving: port " + std::to_string(taken.port()) +
                               " cannot be bound on 127.0.0.1: Address already in use; port " +
                               std::to_string(fallback.port()) + " cannot be bound on 127.0.0.1: Address already in use\n"))
            << gw.out();
        EXPECT_TRUE(gw.waitFor("INFO: concentrator started"));
        EXPECT_TRUE(gw.process->running());
        EXPECT_EQ(gw.out().find("Listening"), std::string::npos);
    }
}

// Where the console listens at start: what the configuration gives, else 127.0.0.1 at its port,
// else 127.0.0.1 at the fallback port; one line tells what could not be used and what is.
TEST(WebThreadSettings, TheConsoleFallsBackToAnAddressThatCanBeBoundWithOneLine) {
    // Each case gives a configuration, which candidates fail to bind and with what errno, the
    // candidates expected in order, the one bound, and the expected line.
    struct Case {
        const char* conf;
        std::map<std::string, int> failing;  // candidate ("127.0.0.1:8080") -> errno of its bind
        std::vector<std::string> tried;
        std::string bound;  // "" when none could be bound
        std::string line;   // values of the wrong kind are ignored without a word
    };
    const std::string inUse = "Address already in use";
    // 9992 is the port used when the configuration gives no usable one; 5555 is the fallback port
    // passed to startConsoleAt below.
    const Case cases[] = {
        {R"({})", {}, {"127.0.0.1:9992"}, "127.0.0.1:9992", ""},
        {R"({"gateway_conf":[]})", {}, {"127.0.0.1:9992"}, "127.0.0.1:9992", ""},
        {R"({"gateway_conf":{"listen":"0.0.0.0","port":8080}})", {}, {"0.0.0.0:8080"}, "0.0.0.0:8080", ""},
        {R"({"gateway_conf":{"listen":"::1","port":65535}})", {}, {"[::1]:65535"}, "[::1]:65535", ""},
        {R"({"gateway_conf":{"listen":7,"port":"8080"}})", {}, {"127.0.0.1:9992"}, "127.0.0.1:9992", ""},
        {R"({"gateway_conf":{"port":9000.5}})", {}, {"127.0.0.1:9992"}, "127.0.0.1:9992", ""},
        {R"({"gateway_conf":{"port":70000}})", {}, {"127.0.0.1:9992"}, "127.0.0.1:9992",
         "ERROR: gateway_conf: port 70000 is not an integer from 1 to 65535; the console uses 127.0.0.1:9992 instead"},
        {R"({"gateway_conf":{"port":0}})", {}, {"127.0.0.1:9992"}, "127.0.0.1:9992",
         "ERROR: gateway_conf: port 0 is not an integer from 1 to 65535; the console uses 127.0.0.1:9992 instead"},
        {R"({"gateway_conf":{"listen":"localhost","port":65536}})", {}, {"127.0.0.1:9992"}, "127.0.0.1:9992",
         "ERROR: gateway_conf: listen \"localhost\" is not an IP address; port 65536 is not an integer from 1 to 65535; "
         "the console uses 127.0.0.1:9992 instead"},
        // Addresses that bind, but where no client can reach a server, are not tried at all.
        {R"({"gateway_conf":{"listen":"224.0.0.1","port":8080}})", {}, {"127.0.0.1:8080"}, "127.0.0.1:8080",
         "ERROR: gateway_conf: listen 224.0.0.1 is a multicast address, not an address of this host; "
         "the console uses 127.0.0.1:8080 instead"},
        {R"({"gateway_conf":{"listen":"ff02::1","port":8080}})", {}, {"127.0.0.1:8080"}, "127.0.0.1:8080",
         "ERROR: gateway_conf: listen ff02::1 is a multicast address, not an address of this host; "
         "the console uses 127.0.0.1:8080 instead"},
        {R"({"gateway_conf":{"listen":"::ffff:239.1.2.3","port":8080}})", {}, {"127.0.0.1:8080"}, "127.0.0.1:8080",
         "ERROR: gateway_conf: listen ::ffff:239.1.2.3 is a multicast address, not an address of this host; "
         "the console uses 127.0.0.1:8080 instead"},
        {R"({"gateway_conf":{"listen":"255.255.255.255","port":8080}})", {}, {"127.0.0.1:8080"}, "127.0.0.1:8080",
         "ERROR: gateway_conf: listen 255.255.255.255 is the broadcast address, not an address of this host; "
         "the console uses 127.0.0.1:8080 instead"},
        // Any failure to bind the configured address: 127.0.0.1 at its port, then at the fallback port.
        {R"({"gateway_conf":{"listen":"fe80::1","port":8080}})", {{"[fe80::1]:8080", EINVAL}},
         {"[fe80::1]:8080", "127.0.0.1:8080"}, "127.0.0.1:8080",
         "ERROR: gateway_conf: listen fe80::1 cannot be bound: Invalid argument; the console uses 127.0.0.1:8080 instead"},
        {R"({"gateway_conf":{"listen":"0.0.0.0","port":8080}})",
         {{"0.0.0.0:8080", EADDRINUSE}, {"127.0.0.1:8080", EADDRINUSE}},
         {"0.0.0.0:8080", "127.0.0.1:8080", "127.0.0.1:5555"}, "127.0.0.1:5555",
         "ERROR: gateway_conf: port 8080 cannot be bound on 0.0.0.0: " + inUse + "; port 8080 cannot be bound on 127.0.0.1: " +
             inUse + "; the console uses 127.0.0.1:5555 instead"},
        {R"({"gateway_conf":{"port":8080}})", {{"127.0.0.1:8080", EACCES}}, {"127.0.0.1:8080", "127.0.0.1:5555"},
         "127.0.0.1:5555",
         "ERROR: gateway_conf: port 8080 cannot be bound on 127.0.0.1: Permission denied; the console uses 127.0.0.1:5555 instead"},
        {R"({"gateway_conf":{"port":8080}})", {{"127.0.0.1:8080", EADDRINUSE}, {"127.0.0.1:5555", EADDRINUSE}},
         {"127.0.0.1:8080", "127.0.0.1:5555"}, "",
         "ERROR: web console is not serving: port 8080 cannot be bound on 127.0.0.1: " + inUse +
             "; port 5555 cannot be bound on 127.0.0.1: " + inUse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        std::vector<std::string> tried;
        ConsoleStart start = startConsoleAt(parseJson(c.conf), 5555, [&](const ConsoleAddress& address) {
            tried.push_back(address.text());
            auto failing = c.failing.find(address.text());
            return failing == c.failing.end() ? 0 : failing->second;
        });
        EXPECT_EQ(tried, c.tried);
        // An empty bound means every candidate failed, as in the last case, whose line starts "web
        // console is not serving".
        EXPECT_EQ(start.bound ? start.bound->text() : "", c.bound);
        EXPECT_EQ(start.errorLine, c.line);
    }
}

namespace {

// Each handler raises a different kind of failure, so the error hook's choice of status, code and
// log line can be checked one kind at a time.
asio::awaitable<void> raiseHttp(quillserver::HttpSession&) {
    // The status given here, 418, passes through to the reply; the InvalidFormat code becomes
    // 23001 in the body.
    quillserver::raiseHttpException(418, quillserver::HttpErrorCode::InvalidFormat);
    co_return;
}
asio::awaitable<void> raiseUserNotFound(quillserver::HttpSession&) {
    // The co_return after the throw is never reached, but it makes the function a coroutine, which
    // mount needs.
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
    // Moving the socket out of the connection and closing it leaves the server nothing to write a
    // reply to when the handler then throws.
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
    // The hook under test is installed on a plain server, so it is checked apart from the gateway
    // process.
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
        // Standard output is captured around each request so the hook's log can be compared
        // exactly; an empty expected text means the failure must print nothing.
        testing::internal::CaptureStdout();
        HttpReply r = httpExchange(static_cast<std::uint16_t>(port), "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: t\r\n\r\n");
        std::string out = testsupport::capturedStdout();
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << c.path;
        EXPECT_EQ(out, c.logged) << c.path;
    }
    // A connection that no longer speaks HTTP gets no reply; the failure is still logged.
    testing::internal::CaptureStdout();
    qstest::Client client(static_cast<std::uint16_t>(port));
    client.send("GET /taken HTTP/1.1\r\nHost: t\r\n\r\n");
    // An empty read means no bytes, not even a status line, were written before the socket closed.
    EXPECT_EQ(client.readAll(), "");
    // Waits until the server is idle before reading the capture, so the failed handler's log line
    // has been written.
    EXPECT_TRUE(running.waitIdle());
    EXPECT_EQ(testsupport::capturedStdout(), "failed after the take-over\n");
}

}  // namespace

