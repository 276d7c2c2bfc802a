// The web console of the real gateway process against hostile and faulty clients on loopback:
// deeply nested and oversized JSON, a feed client that stops reading, slow and hanging service
// commands, password guessing, old tokens, failed feed handshakes, the account database's mode.
#include "support/gateway.h"
#include "support/process.h"
#include "support/text.h"
#include "support/ws_client.h"
#include "support/ws_raw.h"
#include "utils/json.h"
#include "web/child_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class WebHostile : public ::testing::Test {
protected:
    void start(Gateway::Env env = {}) {
        gw_ = std::make_unique<Gateway>(std::move(env));
        ASSERT_TRUE(gw_->waitServing()) << gw_->out() << gw_->err();
    }
    void SetUp() override {
        if (!delayedStart_) start();
    }
    static std::string feedTarget(const std::string& token) { return Gateway::feedTarget(token); }
    bool alive() { return gw_->process->running() && gw_->get("/health").status == 200; }

    std::unique_ptr<Gateway> gw_;
    bool delayedStart_ = false;
};

TEST_F(WebHostile, DeepOrHugeFeedMessagesAreRefusedAndTheProcessLives) {
    const std::string token = gw_->login();
    ASSERT_FALSE(token.empty());
    // 100,000 levels, about 200 KB: over the message limit, refused before it is parsed.
    {
        RawWsClient client(gw_->port, feedTarget(token));
        ASSERT_TRUE(client.handshake());
        client.sendFrame(0x1, std::string(100000, '[') + std::string(100000, ']'));
        EXPECT_TRUE(client.waitEnd(10s));
        EXPECT_EQ(client.lastCloseCode(), 1009);
        EXPECT_TRUE(gw_->process->waitForOutput(" closed with 1009: message larger than 65536 bytes\n"));
    }
    // 30,000 levels, 60 KB: within the size limit, refused by the nesting limit.
    {
        RawWsClient client(gw_->port, feedTarget(token));
        ASSERT_TRUE(client.handshake());
        client.sendFrame(0x1, std::string(30000, '[') + std::string(30000, ']'));
        // Closed like any client whose message is not JSON: a close frame, answered, then the end.
        auto frame = client.readFrame(10s);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->opcode, 0x8);
        client.sendFrame(0x8, "");
        EXPECT_TRUE(client.waitEnd(10s));
        EXPECT_TRUE(gw_->process->waitForOutput("\nparse error at line 1, column 65: JSON nested deeper than 64 levels\n"));
    }
    // Three messages in one write are all read; what is logged of each is at most 200 characters.
    {
        RawWsClient client(gw_->port, feedTarget(token));
        ASSERT_TRUE(client.handshake());
        const std::string deepest = std::string(64, '[') + "1" + std::string(64, ']');
        const std::string longText = "[\"" + std::string(60000, 'x') + "\"]";
        client.sendRaw(maskedFrame(0x1, deepest) + maskedFrame(0x1, longText) + maskedFrame(0x1, R"({"last":true})"));
        EXPECT_TRUE(gw_->process->waitForOutput("websocket recv {\"last\":true}\n"));
        std::string out = gw_->process->out();
        EXPECT_NE(out.find("websocket recv " + deepest.substr(0, 200) + "\n"), std::string::npos);
        EXPECT_NE(out.find("websocket recv " + longText.substr(0, 200) + "\n"), std::string::npos);
        EXPECT_EQ(out.find(std::string(201, 'x')), std::string::npos);
    }
    EXPECT_TRUE(alive());
}

TEST_F(WebHostile, DeepRpcBodiesAreRefusedLikeBadJson) {
    auto body = [](std::size_t depth) {
        return R"({"username":"admin","password":"wrong","extra":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    HttpReply deep = httpExchange(gw_->port, postRequest("/rpc/login/password", body(65)));
    EXPECT_EQ(deep.status, 500);
    EXPECT_EQ(deep.body, R"({"error":{"code":10000,"message":"Unspecified error"}})");
    EXPECT_TRUE(gw_->process->waitForOutput("\nparse error at line 1, column 111: JSON nested deeper than 64 levels\n"));
    // 64 levels reach the route, which judges the password.
    HttpReply deepest = httpExchange(gw_->port, postRequest("/rpc/login/password", body(64)));
    EXPECT_EQ(deepest.status, 403);
    EXPECT_EQ(deepest.body, R"({"error":{"code":23009,"message":"Invalid password"}})");
    EXPECT_TRUE(alive());
}

// A frame whose payload names its index (its first 8 hex digits).
std::string indexedPayload(std::size_t i) {
    char index[9];
    std::snprintf(index, sizeof index, "%08zX", i);
    return std::string(index) + std::string(392, 'A');
}
Json indexedFrame(std::size_t i) { return Json{{"payload", indexedPayload(i)}}; }

TEST_F(WebHostile, AFeedClientThatStopsReadingIsCutOffAndTheOthersGetEveryFrame) {
    const std::string token = gw_->login();
    ASSERT_TRUE(gw_->waitRadio()) << gw_->err();
    FeedReader reader(gw_->port, feedTarget(token));
    RawWsClient stalled(gw_->port, feedTarget(token), {.receiveBuffer = 4096});
    ASSERT_TRUE(stalled.handshake());
    // Both registered: a probe frame reaches the reader and is counted by the broadcast line.
    std::size_t sent = 0;
    for (int i = 0; i < 100 && reader.count() == 0; ++i) {
        gw_->inject(indexedFrame(sent++));
        reader.waitFor(sent, 200ms);
    }
    ASSERT_GT(reader.count(), 0u);
    ASSERT_TRUE(gw_->process->waitForOutput(" broadcast a packet to 2 websockets\n"));

    // Frames until the stalled client is dropped, then 200 more. They go in as fast as the reader
    // takes them (at most 100 ahead of it, so none is lost on the way in), and the gateway's
    // output is read all the while.
    const std::string cutLine = " closed with 1008: too slow, ";
    std::size_t limit = 20000;
    bool cut = false;
    auto lastLook = Clock::now();
    const auto deadline = Clock::now() + 60s;
    while (sent < limit && Clock::now() < deadline) {
        if (sent - reader.count() < 100) {
            gw_->inject(indexedFrame(sent++));
        } else {
            reader.waitFor(sent - 99, 10ms);
        }
        if (Clock::now() - lastLook > 10ms) {
            lastLook = Clock::now();
            // Read even when the line is there: a full pipe would stop the gateway's threads.
            if (gw_->process->outputHas(cutLine) && !cut) {
                cut = true;
                limit = std::min(limit, sent + 200);
            }
        }
    }
    ASSERT_TRUE(gw_->process->outputHas(cutLine)) << "not cut after " << sent << " frames";
    EXPECT_EQ(countOf(gw_->process->out(), cutLine), 1u);

    // The reader got every frame, in order.
    gw_->waitUntil([&] { return reader.count() >= sent; }, 20s);
    std::vector<std::string> got = reader.texts();
    ASSERT_EQ(got.size(), sent);
    for (std::size_t i = 0; i < got.size(); ++i) {
        Json event = parseJson(got[i]);
        ASSERT_EQ(event["event"]["items"][0]["payload"].get<std::string>().substr(0, 8), indexedPayload(i).substr(0, 8))
            << i;
    }
    // The stalled client, reading at last, finds whole messages and then the close with 1008.
    std::size_t frames = 0;
    for (;;) {
        auto frame = stalled.readFrame(10s);
        ASSERT_TRUE(frame.has_value()) << "after " << frames << " frames";
        if (frame->opcode == 0x8) {
            EXPECT_EQ(frame->closeCode(), 1008);
            break;
        }
        ASSERT_EQ(parseJson(frame->payload)["event"]["items"][0]["payload"].get<std::string>().substr(0, 8),
                  indexedPayload(frames).substr(0, 8));
        ++frames;
    }
    EXPECT_LT(frames, sent);
    EXPECT_TRUE(alive());
}

// The gateway with a fake service manager first on PATH: it records its arguments and sleeps as told.
class WebHostileCommands : public WebHostile {
protected:
    void SetUp() override { delayedStart_ = true; }
    void startWithSystemctl(const std::string& sleepSeconds, Gateway::Env env = {}) {
        startWithSystemctlDoing("sleep " + sleepSeconds + "\n", std::move(env));
    }
    // The fake runs `body` (a shell script) after recording its arguments.
    void startWithSystemctlDoing(const std::string& body, Gateway::Env env = {}) {
        std::filesystem::create_directories(pathDir_.path + "/bin");
        writeFile(pathDir_.path + "/bin/systemctl",
                  "#!/bin/sh\necho \"$@\" >> " + pathDir_.path + "/systemctl-calls\n" + body);
        ::chmod((pathDir_.path + "/bin/systemctl").c_str(), 0755);
        const char* path = std::getenv("PATH");
        env["PATH"] = pathDir_.path + "/bin:" + (path ? path : "/usr/bin:/bin");
        start(std::move(env));
    }
    std::string calls() { return readFile(pathDir_.path + "/systemctl-calls"); }

    TempDir pathDir_;
};

TEST_F(WebHostileCommands, ASlowServiceCommandDoesNotHoldUpTheConsole) {
    startWithSystemctl("3");
    const std::string token = gw_->login();
    auto sshd = std::async(std::launch::async, [&] { return gw_->rpc("sshd/start", Json{{"auth", token}}); });
    // /health is answered again and again while the two commands (3 s each) run; with the web
    // thread held up by them it would be answered once or twice.
    int answered = 0;
    while (sshd.wait_for(0s) != std::future_status::ready) {
        HttpReply health = httpExchange(gw_->port, "GET /health HTTP/1.1\r\nHost: t\r\n\r\n", 10s);
        EXPECT_EQ(health.status, 200);
        ++answered;
        std::this_thread::sleep_for(200ms);  // the requests are spread over the commands' run
    }
    EXPECT_GE(answered, 5);
    HttpReply reply = sshd.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"output":{}})");
    EXPECT_EQ(calls(), "start ssh\nenable ssh\n");
}

// The time limit (30 s) lowered to 3 s through its environment variable.
TEST_F(WebHostileCommands, AServiceCommandStillRunningAtTheTimeLimitIsKilled) {
    startWithSystemctl("120", {{"TAVRIN_COMMAND_TIME_LIMIT_MS", "3000"}});
    const std::string token = gw_->login();
    auto before = Clock::now();
    HttpReply reply = gw_->rpc("sshd/stop", Json{{"auth", token}});
    EXPECT_GE(Clock::now() - before, 2900ms);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":{"code":10000,"message":"systemctl stop ssh failed with exit status 137"}})");
    EXPECT_TRUE(gw_->process->waitForOutput(
        "command still running after 3 s, killed: systemctl stop ssh\nsystemctl stop ssh failed with exit status 137\n"));
    EXPECT_EQ(calls(), "stop ssh\n");  // the disable command was not run
    EXPECT_TRUE(alive());
}

// What the service manager says on its standard error reaches the answer and the log line, with
// the command and its status; a flood of it is cut at the bound and holds nothing up. One gateway
// for the table: the fake does what the file "act" of its folder says.
TEST_F(WebHostileCommands, AFailedServiceCommandSaysWhyInItsOwnWords) {
    const std::string act = pathDir_.path + "/act";
    startWithSystemctlDoing(". " + act + "\n");
    const std::string token = gw_->login();
    struct Case {
        std::string act;
        std::string route;
        std::string cause;  // the answer's message and the log line
    };
    const std::string cut = std::string(tavrin::web::kCommandErrorTextLimit, 'x') + " [" +
                            std::to_string(500000 - tavrin::web::kCommandErrorTextLimit) + " more bytes not shown]";
    const Case cases[] = {
        {"echo 'Failed to stop ssh.service: Unit ssh.service not loaded.' >&2\nexit 5\n", "sshd/stop",
         "systemctl stop ssh failed with exit status 5: Failed to stop ssh.service: Unit ssh.service not loaded."},
        {"echo 'Job for ssh.service failed.' >&2\necho 'See \"journalctl -xeu ssh.service\" for details.' >&2\nexit 1\n",
         "sshd/start",
         "systemctl start ssh failed with exit status 1: Job for ssh.service failed.; "
         "See \"journalctl -xeu ssh.service\" for details."},
        {"head -c 500000 /dev/zero | tr '\\0' x >&2\nexit 1\n", "sshd/start",
         "systemctl start ssh failed with exit status 1: " + cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.act);
        writeFile(act, c.act);
        HttpReply reply = gw_->rpc(c.route, Json{{"auth", token}});
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.json(), (Json{{"error", {{"code", 10000}, {"message", c.cause}}}}));
        EXPECT_TRUE(gw_->process->waitForOutput("\n" + c.cause + "\n"));
    }
    EXPECT_EQ(countOf(gw_->process->out(), "Non-zero exit code"), 0u);
    EXPECT_TRUE(alive());
}

TEST_F(WebHostileCommands, OneCommandMoreThanTheLimitIsRefusedAtOnce) {
    startWithSystemctl("3");
    const std::string token = gw_->login();
    std::vector<std::future<HttpReply>> replies;
    for (std::size_t i = 0; i < 5; ++i) {
        replies.push_back(std::async(std::launch::async, [&] { return gw_->rpc("sshd/start", Json{{"auth", token}}); }));
        // Each started before the next: the first four run (their calls are recorded); the fifth
        // is the one too many.
        if (i < 4) {
            ASSERT_TRUE(gw_->waitUntil([&] { return countOf(calls(), "start ssh\n") == i + 1; }, 10s)) << calls();
        }
    }
    int refused = 0, done = 0;
    for (auto& r : replies) {
        HttpReply reply = r.get();
        if (reply.status == 500) ++refused;
        if (reply.status == 200) ++done;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(done, 4);
    EXPECT_TRUE(gw_->process->waitForOutput("command refused, 4 still running: systemctl start ssh\n"));
}

TEST_F(WebHostile, TheSixthWrongPasswordWithinAMinuteIsDelayed) {
    const Json wrong = {{"username", "admin"}, {"password", "guess"}};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(gw_->rpc("login/password", wrong).status, 403) << i;
    auto before = Clock::now();
    HttpReply sixth = gw_->rpc("login/password", wrong);
    EXPECT_GE(Clock::now() - before, 900ms);
    EXPECT_EQ(sixth.body, R"({"error":{"code":23009,"message":"Invalid password"}})");
    EXPECT_TRUE(gw_->process->waitForOutput("login from 127.0.0.1 throttled: 5 wrong passwords within 60 s"));
    // Another address is not held up; the right password after the delay works.
    HttpReply other = gw_->rpc("login/password", Json{{"username", "admin"}, {"password", Gateway::kPassword}}, "127.0.0.9");
    EXPECT_EQ(other.status, 200);
    EXPECT_FALSE(gw_->login().empty());
}

TEST_F(WebHostile, TheThrottleForgetsTheOldestAddressWhenFull) {
    // One wrong password from each of 4,097 loopback addresses, several at a time: beyond the
    // whole console's 10 checks a second the attempts are refused unchecked (429), which counts
    // for their addresses as well.
    const Json wrong = {{"username", "admin"}, {"password", "guess"}};
    std::atomic<int> next{0};
    std::atomic<int> notRefused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 16; ++t) {
        senders.emplace_back([&] {
            for (int i = next++; i <= 4096; i = next++) {
                std::string source = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
                // Checked and wrong, or refused unchecked beyond the whole console's checks.
                const int status = gw_->rpc("login/password", wrong, source).status;
                if (status != 403 && status != 429) ++notRefused;
            }
        });
    }
    gw_->waitUntil([&] { return next > 4096; }, 120s);
    for (auto& s : senders) s.join();
    EXPECT_EQ(notRefused, 0);
    EXPECT_TRUE(gw_->process->waitForOutput(
        "login throttle: 4096 addresses with failed passwords; forgetting the oldest\n"));
    EXPECT_TRUE(alive());
}

TEST_F(WebHostile, AnOldTokenFailsAfterAPasswordChange) {
    const std::string before = gw_->login();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(gw_->rpc("lora-session/list", Json{{"auth", before}}).status, 200);
    EXPECT_NO_THROW(WsClient(gw_->port, feedTarget(before)));
    HttpReply changed = gw_->rpc("password/update", Json{{"auth", before},
                                                         {"input", {{"currentPassword", Gateway::kPassword},
                                                                    {"newPassword", "another"}}}});
    ASSERT_EQ(changed.status, 200);
    HttpReply old = gw_->rpc("lora-session/list", Json{{"auth", before}});
    EXPECT_EQ(old.status, 403);
    EXPECT_EQ(old.body,
              R"({"error":{"code":23010,"message":"Invalid auth token: the password was changed after this login"}})");
    EXPECT_THROW(WsClient(gw_->port, feedTarget(before)), std::runtime_error);
    const std::string after = gw_->login("another");
    EXPECT_EQ(gw_->rpc("lora-session/list", Json{{"auth", after}}).status, 200);
}

TEST_F(WebHostile, FailedFeedHandshakesAreAnsweredByTheErrorHook) {
    const std::string token = gw_->login();
    const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    struct Case {
        std::string headers;
        const char* logged;
    };
    const Case cases[] = {
        {upgrade + "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
         "\nUnsupported Sec-WebSocket-Version\n"},
        {upgrade + "Sec-WebSocket-Version: 13\r\n", "\nMissing or invalid Sec-WebSocket-Key\n"},
    };
    for (const Case& c : cases) {
        HttpReply r = gw_->get(feedTarget(token), c.headers);
        EXPECT_EQ(r.head, "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 54");
        EXPECT_EQ(r.body, R"({"error":{"code":10000,"message":"Unspecified error"}})");
        EXPECT_TRUE(gw_->process->waitForOutput(c.logged)) << c.logged;
    }
}

TEST_F(WebHostile, TheAccountDatabaseIsForTheOwnerOnly) {
    // A password change writes through a journal beside the database.
    const std::string token = gw_->login();
    ASSERT_EQ(gw_->rpc("password/update", Json{{"auth", token},
                                              {"input", {{"currentPassword", Gateway::kPassword}, {"newPassword", "x"}}}})
                  .status,
              200);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(gw_->dir.path)) {
        if (entry.path().filename().string().rfind("tavrin.sqlite3", 0) != 0) continue;
        struct stat info {};
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 1u);
}

}  // namespace
