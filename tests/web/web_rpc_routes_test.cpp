// The RPC routes on a running HTTP server on the web thread's event loop, with a real account
// database and configuration file in a temporary folder, fake "worker" and "lora" threads on the
// real message bus and a recording service-command runner.
#include "support/http_client.h"
#include "support/net_capture.h"
#include "support/thread_bus.h"

#include "quillserver/http_error.h"
#include "quillutils/chachapoly.h"
#include "support/process.h"
#include "support/stdout_capture.h"
#include "utils/json_merge.h"
#include "web/auth.h"
#include "web/ctx.h"
#include "web/model/account_model.h"
#include "web/rpc_routes.h"
#include "web/service_control.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace tavrin::threadproxy;
using namespace tavrin::utils;
using namespace tavrin::web;
using namespace testsupport;
using quillserver::HttpErrorCode;
using quillserver::HttpSession;

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// Lines written by the fake threads, the error hook and the command runner, in the order they
// happened.
struct Journal {
    // Guards every member below; the fake threads and the command runner take it whenever they
    // read or append.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Filled only by the error hook, for exceptions that are neither HTTP errors nor account
    // errors, so an empty list means nothing unexpected reached the default 500 handler.
    std::vector<std::string> errors;    // messages the error hook would log
    std::vector<std::string> commands;  // service commands
    // When set, every worker action still logs its line first and then throws a ValueError.
    bool workerFails = false;
    // When set, a "restart" still takes one queued reply and then throws instead of returning it.
    bool restartFails = false;
    // The replies of the next "restart" requests, in turn; {"state":"running"} once they are used up.
    std::deque<Json> restartReplies;
    // While set, a "restart" waits before it replies.
    bool holdRestart = false;
    // Compared with the whole command text, so only an exact match fails, for example "systemctl
    // enable ssh".
    std::string failingCommand;  // a command whose status is 1, with a line on its standard error
    // Returned as is by the worker's "listSession".
    Json sessions = Json::array();

    // Appends under the mutex, so lines from several threads keep the order they arrived in.
    void add(std::vector<std::string>& to, std::string line) {
        std::lock_guard lock(mutex);
        to.push_back(std::move(line));
    }
    // Returns a copy taken under the mutex, so callers can inspect it while the threads go on
    // writing.
    std::vector<std::string> get(std::vector<std::string>& from) {
        std::lock_guard lock(mutex);
        return from;
    }
};

// Stands in for the worker thread: it logs "worker <action> <data as JSON>" before anything else,
// so even a failing call leaves a line, then answers from the journal's settings.
asio::awaitable<Json> workerAction(std::shared_ptr<Journal> journal, std::string action, Json data) {
    journal->add(journal->lines, "worker " + action + " " + data.dump());
    bool fail;
    Json sessions;
    {
        std::lock_guard lock(journal->mutex);
        // Both settings are read under the lock, then the lock is dropped before the reply is
        // produced.
        fail = journal->workerFails;
        sessions = journal->sessions;
    }
    if (fail) throw ValueError("worker is broken");
    if (action == "listSession") co_return sessions;
    // Only an object whose devAddr is "01020304" is accepted; anything else, null input included,
    // answers false, which the add route turns into "Invalid format".
    if (action == "addSession") co_return Json(data.is_object() && data.value("devAddr", "") == "01020304");
    co_return Json();
}

// Stands in for the LoRa thread: "reload" only logs, while "restart" can be held back and answers
// with a queued reply or {"state":"running"}.
asio::awaitable<Json> loraAction(std::shared_ptr<Journal> journal, std::string action, Json data) {
    journal->add(journal->lines, "lora " + action + " " + data.dump());
    if (action != "restart") co_return Json();
    // While holdRestart is set, the coroutine polls it every 5 ms on the thread's own executor
    // instead of blocking, so the thread's event loop keeps running meanwhile.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(journal->mutex);
            if (!journal->holdRestart) break;
        }
        wait.expires_after(5ms);
        co_await wait.async_wait(asio::use_awaitable);
    }
    Json reply = {{"state", "running"}};
    bool fail;
    {
        std::lock_guard lock(journal->mutex);
        fail = journal->restartFails;
        // Each restart consumes at most one queued reply, in order, even when restartFails then
        // makes it throw.
        if (!journal->restartReplies.empty()) {
            reply = journal->restartReplies.front();
            journal->restartReplies.pop_front();
        }
    }
    if (fail) throw ValueError("concentrator did not start");
    co_return reply;
}

// The web thread's error hook: HttpExceptions with their own status, account errors as 400/24004,
// everything else 500/10000 with its message noted.
asio::awaitable<void> errorHook(std::shared_ptr<Journal> journal, HttpSession& session, std::exception_ptr error) {
    // Rethrows to sort the error by type: HTTP exceptions go to the default handler unnoted, the
    // two account errors get a 400 with the password-mismatch body, and any other std::exception
    // is noted before the default handler answers it.
    bool account = false;
    try {
        std::rethrow_exception(error);
    } catch (const quillserver::HttpException&) {
    } catch (const UserNotFoundError&) {
        account = true;
    } catch (const HashNotMatchError&) {
        account = true;
    } catch (const std::exception& e) {
        journal->add(journal->errors, e.what());
    }
    if (account) {
        Json body = quillserver::newJsonError(HttpErrorCode::PasswordMismatch);
        co_await quillserver::respond(session, 400, body);
        co_return;
    }
    // The default handler gets the original exception pointer, so it sees the same exception that
    // was sorted above.
    co_await quillserver::defaultOnError(session, error);
}

// The raw reply is kept beside the parsed status and body, for tests that read headers such as
// Retry-After and Set-Cookie.
struct Reply {
    int status = 0;
    Json body;
    HttpReply raw;
};

// Holds a // comment, so the file is not plain JSON; tests compare the file byte for byte with
// this text to show that it was not rewritten, or was put back exactly.
const char* kConf = R"({
  // comment
  "SX1301_conf": {"clksrc": 1, "radio_0": {"enable": false}, "radio_1": {"enable": false}, "tx_lut_0": {"dac_gain": 3}},
  "gateway_conf": {"gateway_ID": "AA555A0000000000", "port": 9992},
  "lorawan_conf": {"region": "AS_923_925", "otaa": [], "abp": []}
})";

// The gateway's threads with the web routes served on an ephemeral loopback port.
class Console {
public:
    // The order matters: the configuration file and the command runner are in place before the
    // threads start, and the constructor returns only once the web thread has reported its port
    // and context.
    explicit Console(bool withWorker = true) : dir_(makeTempDir()), journal_(std::make_shared<Journal>()) {
        confPath_ = dir_ + "/global_conf.json";
        writeFile(confPath_, kConf);
        auto journal = journal_;
        // The recording runner is installed for the Console's lifetime; the one it replaces is
        // kept and put back in the destructor.
        previousRunner_ = api::setCommandRunner([journal](const std::string& command) -> asio::awaitable<CommandResult> {
            journal->add(journal->commands, command);
            std::lock_guard lock(journal->mutex);
            if (command != journal->failingCommand) co_return CommandResult{.status = 0};
            // An exit status of 1 is carried as a wait status, 1 << 8. substr(10) drops "systemctl
            // ", so "systemctl start ssh" yields "Failed to start ssh.service: Unit not
            // loaded.\n".
            co_return CommandResult{.status = 1 << 8, .errorText = "Failed to " + command.substr(10) + ".service: Unit not loaded.\n"};
        });
        bus_.emplace();
        // Without the worker thread, routes that need it get "Cannot find worker" from the bus.
        if (withWorker)
            bus_->addThread("worker", [journal](ThreadProxy& p) {
                for (const char* action : {"listSession", "addSession", "deleteSession", "sendpkt", "reload"})
                    p.on(action, [journal, action = std::string(action)](Json d) {
                        return workerAction(journal, action, std::move(d));
                    });
            });
        bus_->addThread("lora", [journal](ThreadProxy& p) {
            for (const char* action : {"reload", "restart"})
                p.on(action, [journal, action = std::string(action)](Json d) {
                    return loraAction(journal, action, std::move(d));
                });
        });
        // Carries the listening port and the context from the web thread back to the constructor,
        // which blocks on the future.
        auto ready = std::make_shared<std::promise<std::pair<std::uint16_t, std::shared_ptr<Context>>>>();
        auto started = ready->get_future();
        std::string db = dir_ + "/tavrin.sqlite3", conf = confPath_;
        bus_->addThread("web", [ready, journal, db, conf](ThreadProxy& p) {
            // The web thread builds its context on its own proxy and initialises it, so the admin
            // account exists before any request can arrive.
            auto ctx = newContext(p, db, conf);
            init(*ctx);
            auto server = quillserver::newHttpServer(4096);
            setupJsonApiRoute(*server);
            quillserver::catchErrors(*server, [journal](HttpSession& s, std::exception_ptr e) {
                return errorHook(journal, s, e);
            });
            // Port 0 lets the system pick a free port on the loopback address; the real port is
            // read back from the listener.
            auto listener = quillserver::listenOn(p.executor(), 0, "127.0.0.1");
            // Every session is handed the same context as its opaque state.
            spawnDetached(p.io(), quillserver::serveOn(server, [ctx] { return std::shared_ptr<void>(ctx); }, listener));
            // Set only once the server is listening, so the first request of a test cannot race
            // the start.
            ready->set_value({quillserver::listenerPort(*listener), ctx});
        });
        bus_->start();
        // Blocks until the web thread has set the promise.
        auto [port, ctx] = started.get();
        port_ = port;
        ctx_ = ctx;
    }
    // The test's hold on the context goes first and the threads are stopped and joined next; only
    // then is the runner put back and the folder with the database removed.
    ~Console() {
        ctx_.reset();
        bus_.reset();  // stops and joins every thread first
        api::setCommandRunner(previousRunner_);
        removeTree(dir_);
    }

    Reply post(const std::string& target, const Json& body) { return postFrom({}, target, body); }
    // A request from a chosen loopback address (the server listens on 127.0.0.1), with header
    // lines of its own ("Name: value\r\n" each).
    Reply postFrom(const std::string& source, const std::string& target, const Json& body,
                   const std::string& headers = {}) {
        // An empty source sends from the client's default local address; a request may wait up to
        // 90 seconds, long enough for throttling delays.
        HttpReply r = httpExchange(port_, postRequest(target, body.dump(), headers), std::chrono::seconds(90), source);
        return Reply{r.status, r.json(), r};
    }
    // A route call with a valid token for admin.
    Reply call(const std::string& route, Json body = Json::object()) {
        // Overwrites any "auth" the body already has.
        body["auth"] = token();
        return post("/rpc/" + route, body);
    }
    // A token as a login issues it; for a name without an account, one with the name alone.
    std::string token(const std::string& username = "admin") {
        Json payload = Json{{"username", username}};
        try {
            payload = loginTokenPayload(ctx_->db.get(), username);
        } catch (const UserNotFoundError&) {
        }
        return encodeAuthToken(ctx_->tokenKey, payload);
    }
    std::uint16_t port() const { return port_; }

    Context& ctx() { return *ctx_; }
    Journal& journal() { return *journal_; }
    std::vector<std::string> lines() { return journal_->get(journal_->lines); }
    std::vector<std::string> errors() { return journal_->get(journal_->errors); }
    std::vector<std::string> commands() { return journal_->get(journal_->commands); }
    const std::string& confPath() const { return confPath_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_, confPath_;
    std::shared_ptr<Journal> journal_;
    api::CommandRunner previousRunner_;
    std::optional<tp_test::Bus> bus_;
    std::uint16_t port_ = 0;
    std::shared_ptr<Context> ctx_;
};

// A 429 for an attempt whose password was not checked: Retry-After in whole seconds, from 1 to
// the longest delay, and the same number in the message.
void expectRefusedUnchecked(const Reply& r, const std::string& what) {
    EXPECT_EQ(r.status, 429);
    const std::vector<std::string> after = r.raw.header("Retry-After");
    ASSERT_EQ(after.size(), 1u) << r.raw.head;
    ASSERT_TRUE(std::regex_match(after[0], std::regex("[1-9][0-9]?"))) << after[0];
    EXPECT_LE(std::stoi(after[0]), 60);
    EXPECT_EQ(r.body, rpcError(25000, "too many " + what + " attempts: try again in " + after[0] + " s"));
}

// The device cookie a reply sets ("" when none), as a client sends it back: name=value.
std::string deviceCookie(const Reply& r) {
    const std::vector<std::string> set = r.raw.header("Set-Cookie");
    if (set.empty()) return {};
    return set.front().substr(0, set.front().find(';'));
}

// The routes that need a valid token; GuardRefusals runs every bad-token case against each one.
const std::vector<std::string> kGuardedRoutes = {
    "forwarder-config/get", "forwarder-config/patch", "password/update", "sshd/start", "sshd/stop",
    "lora/send",            "lora-session/list",      "lora-session/delete", "lora-session/add"};

// Cases run in order against one console, so any case after the first that sees 200 depends on the
// earlier ones having left the account unchanged.
TEST(WebRoutes, Login) {
    Console gw;
    const std::string password = initialAccountPassword();
    struct Case {
        const char* name;
        Json body;
        int status;
        Json error;  // null: success
    };
    const Case cases[] = {
        {"right password", {{"username", "admin"}, {"password", password}}, 200, nullptr},
        {"wrong password", {{"username", "admin"}, {"password", password + "x"}}, 403, rpcError(23009, "Invalid password")},
        {"no such user", {{"username", "bob"}, {"password", password}}, 400, rpcError(24004, "Password mismatch")},
        {"auth but no username", {{"auth", "x"}}, 400, rpcError(21031, "Missing field username")},
        {"no password", {{"username", "admin"}}, 400, rpcError(21031, "Missing field password")},
        {"username not a text", {{"username", 1}, {"password", password}}, 400,
         rpcError(23001, "Field username is not a string")},
        {"password not a text", {{"username", "admin"}, {"password", nullptr}}, 400,
         rpcError(23001, "Field password is not a string")},
        {"empty username", {{"username", ""}, {"password", password}}, 400, rpcError(23001, "Field username is empty")},
        {"empty password", {{"username", "admin"}, {"password", ""}}, 400, rpcError(23001, "Field password is empty")},
    };
    for (const auto& c : cases) {
        Reply r = gw.post("/rpc/login/password", c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.error.is_null()) {
            ASSERT_TRUE(r.body["output"]["auth"].is_string()) << r.body.dump();
            // A successful login answers only the token, whose payload is the name and the
            // account's current password salt as its stamp.
            EXPECT_EQ(r.body["output"].size(), 1u);
            Json payload = decodeAuthToken(gw.ctx().tokenKey, r.body["output"]["auth"].get<std::string>());
            EXPECT_EQ(payload, (Json{{"username", "admin"}, {"stamp", getAccount(gw.ctx().db.get(), "admin").password_salt}}));
            // The issued token opens the guarded routes.
            EXPECT_EQ(gw.post("/rpc/lora-session/list", Json{{"auth", r.body["output"]["auth"]}}).status, 200);
        } else {
            EXPECT_EQ(r.body, c.error) << c.name;
        }
    }
}

TEST(WebRoutes, GuardRefusals) {
    Console gw;
    // A valid token sealed with a freshly drawn key, as one from an earlier run would be.
    std::string otherKeyToken = encodeAuthToken(quillutils::genChachapolyKey(), Json{{"username", "admin"}});
    // Sealed with the right key, but the payload names the user under "user", not "username".
    std::string noUsername = encodeAuthToken(gw.ctx().tokenKey, Json{{"user", "admin"}});
    std::string notObject = encodeAuthToken(gw.ctx().tokenKey, Json::array({"username"}));
    struct Case {
        const char* name;
        Json auth;  // absent when discarded
        int status;
        Json error;
    };
    const Case cases[] = {
        {"no auth", Json::value_t::discarded, 400, rpcError(21031, "Missing field auth")},
        {"auth a number", 5, 400, rpcError(23001, "Field auth is not a string")},
        {"empty token", "", 403, rpcError(23010, "Invalid auth token")},
        {"token of an earlier run", otherKeyToken, 403, rpcError(23010, "Invalid auth token")},
        {"not base64", "!!not base64!!", 403, rpcError(28002, "Insufficient access right")},
        {"no username inside", noUsername, 403, rpcError(28002, "Insufficient access right")},
        {"not an object inside", notObject, 403, rpcError(28002, "Insufficient access right")},
    };
    // Every body carries an empty "input", so only the token decides the answer.
    for (const auto& route : kGuardedRoutes) {
        for (const auto& c : cases) {
            Json body = Json{{"input", Json::object()}};
            if (!c.auth.is_discarded()) body["auth"] = c.auth;
            Reply r = gw.post("/rpc/" + route, body);
            EXPECT_EQ(r.status, c.status) << route << ": " << c.name;
            EXPECT_EQ(r.body, c.error) << route << ": " << c.name;
        }
    }
    // Nothing behind the guard ran.
    EXPECT_TRUE(gw.lines().empty());
    EXPECT_TRUE(gw.commands().empty());
    EXPECT_EQ(readFile(gw.confPath()), kConf);
}

TEST(WebRoutes, TokenOfAnyNamePassesTheGuard) {
    Console gw;
    // A name without an account gets a stampless token from token(), and the guard lets it
    // through, while a stampless token for admin is refused in
    // TokensIssuedBeforeAPasswordChangeAreRefused.
    Reply r = gw.post("/rpc/lora-session/list", Json{{"auth", gw.token("someone-deleted")}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.dump(), R"({"output":{"items":[]}})");
}

TEST(WebRoutes, SameAnswerUnderBothMountsAndByBodyPath) {
    Console gw;
    gw.journal().sessions = Json::parse(R"([{"netId":"000013","devAddr":"01020304","fCntUp":3,"fCntDn":1}])");
    Json expected = Json::parse(R"({"output":{"items":[{"netId":"000013","devAddr":"01020304","fCntUp":3,"fCntDn":1}]}})");
    Json body = {{"auth", gw.token()}};
    // The route is found with or without the /v1 prefix, and anything after the route name is
    // ignored.
    for (const char* target : {"/rpc/lora-session/list", "/rpc/v1/lora-session/list", "/rpc/v1/lora-session/list/extra"}) {
        Reply r = gw.post(target, body);
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, expected) << target;
    }
    Json withPath = body;
    withPath["path"] = "lora-session/list";
    // With only "/rpc" or "/rpc/v1" as target, the route comes from the body's "path" member.
    EXPECT_EQ(gw.post("/rpc", withPath).body, expected);
    EXPECT_EQ(gw.post("/rpc/v1", withPath).body, expected);
    // Three targets plus two body paths make five calls; with no "input", the worker gets null
    // each time.
    EXPECT_EQ(gw.lines(), std::vector<std::string>(5, "worker listSession null"));
}

TEST(WebRoutes, PasswordUpdateChangesAdminOnlyWithTheRightCurrentPassword) {
    Console gw;
    const std::string initial = initialAccountPassword();
    auto login = [&](const std::string& password) {
        return gw.post("/rpc/login/password", Json{{"username", "admin"}, {"password", password}}).status;
    };
    // The token names an account that does not exist, yet the change below still applies to admin.
    std::string anyUser = gw.token("bob");
    auto update = [&](Json input) {
        Json body = {{"auth", anyUser}};
        if (!input.is_discarded()) body["input"] = input;
        return gw.post("/rpc/password/update", body);
    };

    // A wrong current password gets the same 400/24004 as an unknown user at login.
    Reply wrong = update(Json{{"currentPassword", initial + "?"}, {"newPassword", "n1"}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body, rpcError(24004, "Password mismatch"));
    Reply notTexts = update(Json{{"currentPassword", 1}, {"newPassword", "n1"}});
    EXPECT_EQ(notTexts.status, 400);
    // The initial password still works, so neither refused update changed anything.
    EXPECT_EQ(login(initial), 200);

    // A new password that is missing, not a text or empty is refused, whatever the current one.
    struct Case {
        const char* name;
        Json input;  // discarded: no "input" at all
        Json error;
    };
    // Each refusal names newPassword, even where the current password is right, so the new
    // password is validated before anything is changed.
    const Case refusals[] = {
        {"no input", Json::value_t::discarded, rpcError(21031, "Missing field newPassword")},
        {"input not an object", "n1", rpcError(21031, "Missing field newPassword")},
        {"no newPassword", {{"currentPassword", initial}}, rpcError(21031, "Missing field newPassword")},
        {"newPassword not a text", {{"currentPassword", initial}, {"newPassword", 5}},
         rpcError(23001, "Field newPassword is not a string")},
        {"newPassword null", {{"currentPassword", initial}, {"newPassword", nullptr}},
         rpcError(23001, "Field newPassword is not a string")},
        {"empty newPassword", {{"currentPassword", initial}, {"newPassword", ""}}, rpcError(23001, "Field newPassword is empty")},
    };
    for (const Case& c : refusals) {
        Reply r = update(c.input);
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_EQ(r.body, c.error) << c.name;
    }
    // An empty password at login is refused as a bad field (400), not checked against the account.
    EXPECT_EQ(login(""), 400);
    EXPECT_EQ(login(initial), 200);

    Reply ok = update(Json{{"currentPassword", initial}, {"newPassword", "n1"}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body.dump(), R"({"output":{}})");
    // After the change, the old password is refused as wrong (403) and the new one works.
    EXPECT_EQ(login(initial), 403);
    EXPECT_EQ(login("n1"), 200);
}

TEST(WebRoutes, SessionRoutesAskTheWorker) {
    Console gw;
    struct Case {
        const char* route;
        Json input;  // discarded: no "input"
        const char* expectedReply;
        const char* expectedLine;
    };
    // Expected forwarding: list always sends null; add sends the input unchanged; delete sends
    // only devAddr, defaulting to "" when it is absent or not a string; send sends the input
    // unchanged.
    const Case cases[] = {
        {"lora-session/list", Json::value_t::discarded, R"({"output":{"items":[]}})", "worker listSession null"},
        {"lora-session/list", Json{{"ignored", 1}}, R"({"output":{"items":[]}})", "worker listSession null"},
        {"lora-session/add", Json{{"region", "AS923"}, {"devAddr", "01020304"}, {"netId", "000013"}},
         R"({"output":{}})", R"(worker addSession {"region":"AS923","devAddr":"01020304","netId":"000013"})"},
        {"lora-session/add", Json{{"devAddr", "zz"}}, R"({"error":{"code":23001,"message":"Invalid format"}})",
         R"(worker addSession {"devAddr":"zz"})"},
        {"lora-session/add", Json::value_t::discarded, R"({"error":{"code":23001,"message":"Invalid format"}})",
         "worker addSession null"},
        {"lora-session/delete", Json{{"devAddr", "01020304"}, {"other", 1}}, R"({"output":{}})",
         R"(worker deleteSession {"devAddr":"01020304"})"},
        {"lora-session/delete", Json::value_t::discarded, R"({"output":{}})", R"(worker deleteSession {"devAddr":""})"},
        {"lora-session/delete", Json{{"devAddr", 5}}, R"({"output":{}})", R"(worker deleteSession {"devAddr":""})"},
        {"lora/send", Json{{"devAddr", "01020304"}, {"data", "AQI="}}, R"({"output":{}})",
         R"(worker sendpkt {"devAddr":"01020304","data":"AQI="})"},
        {"lora/send", Json::value_t::discarded, R"({"output":{}})", "worker sendpkt null"},
    };
    for (const auto& c : cases) {
        Json body = Json::object();
        if (!c.input.is_discarded()) body["input"] = c.input;
        Reply r = gw.call(c.route, body);
        EXPECT_EQ(r.status, 200) << c.route;
        EXPECT_EQ(r.body.dump(), c.expectedReply) << c.route;
        auto lines = gw.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.expectedLine) << c.route;
    }
    // One worker line per case: each route makes exactly one worker call.
    EXPECT_EQ(gw.lines().size(), std::size(cases));
}

// With a broken worker, the reply is 200 with code 22000 and the thrown message; with no worker
// thread, the bus's "Cannot find worker" takes its place, and the error hook notes nothing.
TEST(WebRoutes, WorkerFailuresAreAnsweredAsNormalRepliesWithCodeUnknownAndTheirCause) {
    const char* routes[] = {"lora/send", "lora-session/list", "lora-session/delete", "lora-session/add"};
    {
        Console gw;
        gw.journal().workerFails = true;
        for (const char* route : routes) {
            Reply r = gw.call(route, Json{{"input", {{"devAddr", "01020304"}}}});
            EXPECT_EQ(r.status, 200) << route;
            EXPECT_EQ(r.body, rpcError(22000, "worker is broken")) << route;
        }
        // The fake worker logs before it throws, so the four failed calls still leave four lines.
        EXPECT_EQ(gw.lines().size(), 4u);
    }
    {
        Console gw(/*withWorker=*/false);
        for (const char* route : routes) {
            Reply r = gw.call(route, Json{{"input", {{"devAddr", "01020304"}}}});
            EXPECT_EQ(r.status, 200) << route;
            EXPECT_EQ(r.body, rpcError(22000, "Cannot find worker")) << route;
        }
        EXPECT_TRUE(gw.errors().empty());
    }
}

TEST(WebRoutes, ConfigurationRead) {
    Console gw;
    Reply r = gw.call("forwarder-config/get");
    EXPECT_EQ(r.status, 200);
    // The file's comment is gone and members keep their file order in the compact answer.
    EXPECT_EQ(r.body.dump(),
              R"({"output":{"SX1301_conf":{"clksrc":1,"radio_0":{"enable":false},"radio_1":{"enable":false},"tx_lut_0":{"dac_gain":3}},)"
              R"("gateway_conf":{"gateway_ID":"AA555A0000000000","port":9992},)"
              R"("lorawan_conf":{"region":"AS_923_925","otaa":[],"abp":[]}}})");

    // Failures keep their status and code, carry their cause and log it as the error hook would.
    struct Case {
        const char* content;  // null: no file
        std::string message;
    };
    const Case cases[] = {
        {nullptr, "No such file or directory"},
        {"{\"a\": ", "invalid JSON format at " + gw.confPath() + ":1:7: syntax error while parsing value - unexpected "
                     "end of input; expected '[', '{', or a literal"},
    };
    for (const Case& c : cases) {
        // Each case starts without the file; the second then writes the broken text.
        std::remove(gw.confPath().c_str());
        if (c.content) writeFile(gw.confPath(), c.content);
        testing::internal::CaptureStdout();
        Reply failed = gw.call("forwarder-config/get");
        // Each failure prints its message once on standard output and answers it as a 500 with
        // code 10000.
        EXPECT_EQ(testsupport::capturedStdout(), c.message + "\n");
        EXPECT_EQ(failed.status, 500);
        EXPECT_EQ(failed.body, rpcError(10000, c.message));
    }
}

TEST(WebRoutes, ConfigurationPatchRewritesThenReloadsAndRestarts) {
    Console gw;
    Reply r = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"gateway_ID", "0102030405060708"}}}}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.dump(), R"({"output":{}})");
    // The patched member moves to the end of the document, and inside it the patched key follows
    // the kept ones: gateway_conf now comes last, with gateway_ID after port.
    std::string merged =
        R"({"SX1301_conf":{"clksrc":1,"radio_0":{"enable":false},"radio_1":{"enable":false},"tx_lut_0":{"dac_gain":3}},)"
        R"("lorawan_conf":{"region":"AS_923_925","otaa":[],"abp":[]},)"
        R"("gateway_conf":{"port":9992,"gateway_ID":"0102030405060708"}})";
    EXPECT_EQ(Json::parse(readFile(gw.confPath())).dump(), merged);
    // The file is rewritten as the merged document with two-space indentation, so its comment is
    // gone.
    EXPECT_EQ(readFile(gw.confPath()), Json::parse(merged).dump(2));
    // The merged document goes to the worker's reload, then to the LoRa reload, and only then does
    // the concentrator restart.
    EXPECT_EQ(gw.lines(), (std::vector<std::string>{"worker reload " + merged, "lora reload " + merged,
                                                    "lora restart null"}));

    // The empty patch keeps the configuration and runs the same sequence.
    Reply same = gw.call("forwarder-config/patch", Json{{"input", Json::object()}});
    EXPECT_EQ(same.body.dump(), R"({"output":{}})");
    // Three more lines, the same reload, reload and restart sequence.
    EXPECT_EQ(gw.lines().size(), 6u);
    EXPECT_EQ(Json::parse(readFile(gw.confPath())).dump(), merged);
}

TEST(WebRoutes, ConfigurationPatchFailures) {
    Console gw;
    // No "input": the key error, logged, file and threads untouched.
    testing::internal::CaptureStdout();
    // Without "input", a lookup error escapes as a 500 before anything is written or reloaded.
    Reply noInput = gw.call("forwarder-config/patch");
    EXPECT_EQ(testsupport::capturedStdout(), "key not found: input\n");
    EXPECT_EQ(noInput.status, 500);
    EXPECT_EQ(noInput.body, rpcError(10000, "key not found: input"));
    EXPECT_EQ(readFile(gw.confPath()), kConf);
    EXPECT_TRUE(gw.lines().empty());

    // A restart that fails: 500 with the LoRa thread's reason, the file stays rewritten.
    gw.journal().restartFails = true;
    testing::internal::CaptureStdout();
    Reply failed = gw.call("forwarder-config/patch", Json{{"input", {{"x", 1}}}});
    // A failing restart prints "Failure response" but answers with the LoRa thread's own reason.
    EXPECT_EQ(testsupport::capturedStdout(), "Failure response\n");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, rpcError(10000, "concentrator did not start"));
    // The file keeps the patch: a failed restart does not undo it.
    EXPECT_EQ(Json::parse(readFile(gw.confPath()))["x"], 1);
    EXPECT_EQ(gw.lines().size(), 3u);
}

// The answer says what became of the settings at the restart: running with them; saved but not
// started (the start goes on being retried); refused by the concentrator library, in which case
// the file is put back byte for byte (its comments too) and both threads reload it and restart
// with it, and the answer says how the concentrator stands with the previous settings.
TEST(WebRoutes, ConfigurationPatchTellsWhatTheRadioDidWithIt) {
    Console gw;
    const Json refused = {{"state", "refused"}, {"reason", "invalid configuration for radio 0"}};
    const Json notStarted = {{"state", "not started"}, {"reason", "lgw_start returned -1"}};
    const std::string back =
        "SX1301_conf: the concentrator refused the new settings (invalid configuration for radio 0); the previous "
        "configuration is back in the file and ";
    struct Case {
        const char* name;
        std::vector<Json> replies;
        int status;
        Json body;
        bool undone;
    };
    const Case cases[] = {
        {"running", {}, 200, Json{{"output", Json::object()}}, false},
        {"not started", {notStarted}, 503,
         rpcError(10000, "the settings were saved, but the concentrator did not start with them (lgw_start returned -1); "
                         "the start is retried every 3 s"),
         false},
        {"refused, the previous settings run", {refused, Json{{"state", "running"}}}, 400,
         rpcError(23001, back + "the concentrator runs with it"), true},
        {"refused, the previous settings do not start", {refused, notStarted}, 400,
         rpcError(23001, back + "the concentrator did not start with it either (lgw_start returned -1); the start is "
                                "retried every 3 s"),
         true},
        {"refused, the previous settings refused too",
         {refused, Json{{"state", "refused"}, {"reason", "invalid configuration for radio 1"}}}, 400,
         rpcError(23001, back + "it is refused too (invalid configuration for radio 1): the concentrator is stopped"),
         true},
    };
    // parseJson accepts the commented text; dump() of this value is what the threads get when the
    // change is undone.
    const Json previous = parseJson(kConf);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same original file, since the earlier cases rewrote it.
        writeFile(gw.confPath(), kConf);
        // The first queued reply answers the restart with the new settings; the second, where
        // given, answers the restart after the undo.
        gw.journal().restartReplies.assign(c.replies.begin(), c.replies.end());
        // Only the lines added by this case are compared at the end.
        const std::size_t before = gw.lines().size();
        testing::internal::CaptureStdout();
        const Json patch = {{"SX1301_conf", {{"clksrc", 0}}}};
        Reply r = gw.call("forwarder-config/patch", Json{{"input", patch}});
        const std::string out = testsupport::capturedStdout();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        const Json merged = merge(previous, patch);
        std::vector<std::string> expected = {"worker reload " + merged.dump(), "lora reload " + merged.dump(),
                                             "lora restart null"};
        // An undo puts kConf back unchanged, comment included, prints one line and sends the
        // previous document through the same reload, reload and restart sequence.
        if (c.undone) {
            EXPECT_EQ(readFile(gw.confPath()), kConf);
            EXPECT_EQ(out, "configuration change undone: the concentrator refused it (invalid configuration for radio 0)\n");
            for (const char* line : {"worker reload ", "lora reload "}) expected.push_back(line + previous.dump());
            expected.push_back("lora restart null");
        } else {
            EXPECT_EQ(parseJson(readFile(gw.confPath())), merged);
            EXPECT_EQ(out, "");
        }
        const std::vector<std::string> lines = gw.lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), expected);
    }
}

// A patch that comes while another waits for the concentrator waits for its turn: it is checked
// against the file the first one wrote, and its reloads and restart follow the first one's.
TEST(WebRoutes, ConfigurationPatchesApplyOneAtATime) {
    Console gw;
    {
        std::lock_guard lock(gw.journal().mutex);
        // The first patch's restart will poll until this is cleared, so the patch stays in
        // progress.
        gw.journal().holdRestart = true;
    }
    auto first = std::async(std::launch::async, [&] {
        return gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"gateway_ID", "0102030405060708"}}}}}});
    });
    // Three lines (both reloads and the restart request) mean the first patch now waits for its
    // restart.
    ASSERT_TRUE(testsupport::eventually([&] { return gw.lines().size() == 3; }, 20s));
    auto second = std::async(std::launch::async, [&] {
        return gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"http_method", "PUT"}}}}}});
    });
    // Nothing of the second happens while the first waits for its restart.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gw.lines().size(), 3u);
    EXPECT_EQ(parseJson(readFile(gw.confPath()))["gateway_conf"].value("http_method", ""), "");
    {
        std::lock_guard lock(gw.journal().mutex);
        gw.journal().holdRestart = false;
    }
    // Releasing the hold lets the first restart answer, and only then does the second patch go
    // ahead.
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    const std::vector<std::string> lines = gw.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "lora restart null");
    // The second patch's worker reload carries both changes, so it was merged onto the file the
    // first one wrote.
    EXPECT_NE(lines[3].find(R"("http_method":"PUT")"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find(R"("gateway_ID":"0102030405060708")"), std::string::npos) << lines[3];
    const Json file = parseJson(readFile(gw.confPath()));
    EXPECT_EQ(file["gateway_conf"]["gateway_ID"], "0102030405060708");
    EXPECT_EQ(file["gateway_conf"]["http_method"], "PUT");
}

// A patch is refused before anything is written or reloaded when it is not an object (it would
// replace the whole document) or when a thread's reader refuses the merged document.
TEST(WebRoutes, ConfigurationPatchRefusedBeforeTheFileIsTouched) {
    Console gw;
    // Holds a port open, so a patch moving the console to it fails with "Address already in use".
    HeldTcpPort busy;
    ASSERT_TRUE(busy.ok());
    struct Case {
        Json input;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, "Field input is not an object"},
        {5, "Field input is not an object"},
        {"x", "Field input is not an object"},
        {Json::array(), "Field input is not an object"},
        {Json::parse(R"({"gateway_conf":{"gateway_ID":"hello"}})"), R"(gateway_conf.gateway_ID "hello": 16 hexadecimal digits expected)"},
        {Json::parse(R"({"SX1301_conf":{"radio_0":{"enable":true,"type":"SX9"}}})"),
         R"(SX1301_conf.radio_0.type "SX9": "SX1255" or "SX1257" expected)"},
        {Json::parse(R"({"SX1301_conf":7})"), "SX1301_conf 7: an object expected"},
        {Json::parse(R"({"SX1301_conf":{"tx_lut_0":{"dac_gain":2}}})"), "SX1301_conf.tx_lut_0.dac_gain 2: 3 expected"},
        {Json::parse(R"({"SX1301_conf":{"tx_lut_0":null}})"),
         "SX1301_conf has no TX gain row: at least one of tx_lut_0 to tx_lut_15 expected"},
        {Json::parse(R"({"lorawan_conf":{"region":"AS_923_925","otaa":[],"abp":[{"devAddr":"zz"}]}})"),
         "lorawan_conf: ABP device #1: devAddr must be 8 hexadecimal digits, not \"zz\""},
        // The console's own address: a patch that would leave nothing to log in to at the next start.
        {Json::parse(R"({"gateway_conf":{"port":70000}})"), "gateway_conf: port 70000 is not an integer from 1 to 65535"},
        {Json::parse(R"({"gateway_conf":{"port":0}})"), "gateway_conf: port 0 is not an integer from 1 to 65535"},
        {Json::parse(R"({"gateway_conf":{"port":"8080"}})"), R"(gateway_conf: port "8080" is not an integer from 1 to 65535)"},
        {Json::parse(R"({"gateway_conf":{"listen":"not an address"}})"),
         R"(gateway_conf: listen "not an address" is not an IP address)"},
        {Json::parse(R"({"gateway_conf":{"listen":null}})"), "gateway_conf: listen null is not an IP address"},
        {Json::parse(R"({"gateway_conf":{"listen":"192.0.2.1"}})"),
         "gateway_conf: listen 192.0.2.1 cannot be bound: Cannot assign requested address"},
        {Json::parse(R"({"gateway_conf":{"port":)" + std::to_string(busy.port()) + "}}"),
         "gateway_conf: port " + std::to_string(busy.port()) + " cannot be bound on 127.0.0.1: Address already in use"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Reply r = gw.call("forwarder-config/patch", Json{{"input", c.input}});
        // These refusals print nothing, unlike the 500 failures above.
        EXPECT_EQ(testsupport::capturedStdout(), "") << c.input;
        EXPECT_EQ(r.status, 400) << c.input;
        EXPECT_EQ(r.body, rpcError(23001, c.message)) << c.input;
    }
    // After every refused case the file is still kConf byte for byte and no thread was asked
    // anything.
    EXPECT_EQ(readFile(gw.confPath()), kConf);
    EXPECT_TRUE(gw.lines().empty());

    // A port that is free here is taken.
    const int free = freeLoopbackPort(true);
    Reply moved = gw.call("forwarder-config/patch", Json{{"input", {{"gateway_conf", {{"port", free}}}}}});
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(parseJson(readFile(gw.confPath()))["gateway_conf"]["port"], free);
}

// Start runs start then enable; stop runs stop then disable; a failing step ends the sequence, so
// a failed start never runs enable.
TEST(WebRoutes, ServiceControl) {
    struct Case {
        const char* route;
        const char* failing;  // command that fails, or ""
        int status;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {"sshd/start", "", 200, {"systemctl start ssh", "systemctl enable ssh"}},
        {"sshd/stop", "", 200, {"systemctl stop ssh", "systemctl disable ssh"}},
        {"sshd/start", "systemctl start ssh", 500, {"systemctl start ssh"}},
        {"sshd/start", "systemctl enable ssh", 500, {"systemctl start ssh", "systemctl enable ssh"}},
        {"sshd/stop", "systemctl stop ssh", 500, {"systemctl stop ssh"}},
    };
    for (const auto& c : cases) {
        // A fresh console per case, so the recorded commands start empty.
        Console gw;
        gw.journal().failingCommand = c.failing;
        // The request's members are not read: a hostile "input" changes nothing.
        testing::internal::CaptureStdout();
        Reply r = gw.call(c.route, Json{{"input", "ssh; reboot"}});
        // The reply and the log line name the command, its status and what it said.
        const std::string failing = c.failing;
        // For "systemctl enable ssh", substr(10) gives "enable ssh", so the cause reads "systemctl
        // enable ssh failed with exit status 1: Failed to enable ssh.service: Unit not loaded.",
        // the runner's trailing newline dropped.
        const std::string cause = failing + " failed with exit status 1: Failed to " +
                                  (failing.empty() ? "" : failing.substr(10)) + ".service: Unit not loaded.";
        EXPECT_EQ(testsupport::capturedStdout(), c.status == 200 ? "" : cause + "\n");
        EXPECT_EQ(r.status, c.status) << c.route << " " << c.failing;
        EXPECT_EQ(gw.commands(), c.commands) << c.route << " " << c.failing;
        if (c.status == 200) {
            EXPECT_EQ(r.body.dump(), R"({"output":{}})");
        } else {
            EXPECT_EQ(r.body, rpcError(10000, cause));
        }
    }
}

TEST(WebRoutes, TokensIssuedBeforeAPasswordChangeAreRefused) {
    Console gw;
    const std::string initial = initialAccountPassword();
    auto login = [&](const std::string& password) {
        Reply r = gw.post("/rpc/login/password", Json{{"username", "admin"}, {"password", password}});
        return r.status == 200 ? r.body["output"]["auth"].get<std::string>() : std::string();
    };
    auto list = [&](const std::string& token) { return gw.post("/rpc/lora-session/list", Json{{"auth", token}}); };
    std::string before = login(initial);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(list(before).status, 200);

    Reply changed = gw.post("/rpc/password/update",
                            Json{{"auth", before}, {"input", {{"currentPassword", initial}, {"newPassword", "n1"}}}});
    ASSERT_EQ(changed.status, 200);
    // The token still decodes with the right key, but its stamp is the old password's salt, so it
    // is refused.
    Reply refused = list(before);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, rpcError(23010, "Invalid auth token: the password was changed after this login"));
    std::string after = login("n1");
    EXPECT_EQ(list(after).status, 200);
    // Sealed with the right key but without the password's stamp: refused as well.
    EXPECT_EQ(list(encodeAuthToken(gw.ctx().tokenKey, Json{{"username", "admin"}})).body,
              rpcError(23010, "Invalid auth token: the password was changed after this login"));
}

TEST(WebRoutes, WrongPasswordsFromOneAddressAreSlowedDown) {
    Console gw;
    const std::string right = initialAccountPassword();
    const Json wrong = {{"username", "admin"}, {"password", right + "?"}};
    const Json good = {{"username", "admin"}, {"password", right}};
    using Clock = std::chrono::steady_clock;
    auto timed = [&](const char* source, const Json& body) {
        auto start = Clock::now();
        Reply r = gw.postFrom(source, "/rpc/login/password", body);
        return std::make_pair(r, Clock::now() - start);
    };
    // The first five wrong passwords from one address are answered without delay.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(timed("127.0.0.1", wrong).first.status, 403) << i;
    // The sixth within the minute waits a second before it is checked.
    auto [sixth, sixthTook] = timed("127.0.0.1", wrong);
    EXPECT_EQ(sixth.body, rpcError(23009, "Invalid password"));
    // The sixth is still checked and answered as wrong, but only after about a one-second wait.
    EXPECT_GE(sixthTook, 900ms);
    // Another address is not held up meanwhile, and its right password works.
    EXPECT_EQ(timed("127.0.0.2", good).first.status, 200);

    // Two attempts with the right password at once: one waits out the (now two-second) delay and
    // works; the other, sent while it waits, is refused at once, right password or not.
    struct Attempt {
        Reply reply;
        Clock::duration took;
        Clock::time_point answered;
    };
    auto attempt = [&] {
        auto [reply, took] = timed("127.0.0.1", good);
        return Attempt{reply, took, Clock::now()};
    };
    // Two attempts from the throttled address at once; which one is served is not known in
    // advance, so the two are told apart by their status.
    auto one = std::async(std::launch::async, attempt);
    auto other = std::async(std::launch::async, attempt);
    const Attempt a = one.get();
    const Attempt b = other.get();
    const Attempt& after = a.reply.status == 200 ? a : b;
    const Attempt& concurrent = a.reply.status == 200 ? b : a;
    // Refused unchecked, and told so: never "Invalid password" for a password nobody checked.
    EXPECT_EQ(concurrent.reply.status, 429);
    expectRefusedUnchecked(concurrent.reply, "login");
    // The refused one is answered while the other still waits, before the other's answer.
    EXPECT_LT(concurrent.answered, after.answered);  // answered while the other waits
    EXPECT_EQ(after.reply.status, 200);
    // The delay has doubled to two seconds; 1500 ms leaves room for timing slack.
    EXPECT_GE(after.took, 1500ms);
    ASSERT_TRUE(after.reply.body["output"]["auth"].is_string());
    // The right password ended the throttling: a wrong one is answered without a wait again.
    EXPECT_EQ(timed("127.0.0.1", wrong).first.status, 403);
}

TEST(WebRoutes, ALoginSetsADeviceCookieForTheRouteItCameBy) {
    Console gw;
    const std::string password = initialAccountPassword();
    const Json right = {{"username", "admin"}, {"password", password}};
    Json byBody = right;
    byBody["path"] = "login/password";
    struct Case {
        const char* target;
        Json body;
        const char* path;  // null: no cookie
    };
    // Only successful logins set the cookie, its Path being the target the request came by: "/rpc"
    // for a route given in the body.
    const Case cases[] = {
        {"/rpc/login/password", right, "/rpc/login/password"},
        {"/rpc/v1/login/password", right, "/rpc/v1/login/password"},
        {"/rpc", byBody, "/rpc"},
        {"/rpc/v1/login/password", {{"username", "admin"}, {"password", password + "?"}}, nullptr},
        {"/rpc/v1/login/password", {{"username", "nobody"}, {"password", password}}, nullptr},
        {"/rpc/v1/login/password", {{"username", "admin"}}, nullptr},
    };
    std::vector<std::string> values;
    for (const Case& c : cases) {
        Reply r = gw.post(c.target, c.body);
        const std::vector<std::string> set = r.raw.header("Set-Cookie");
        if (!c.path) {
            EXPECT_NE(r.status, 200) << c.body;
            EXPECT_TRUE(set.empty()) << r.raw.head;
            continue;
        }
        EXPECT_EQ(r.status, 200) << c.target;
        ASSERT_EQ(set.size(), 1u) << r.raw.head;
        std::smatch m;
        // The value is two runs of 32 upper-case hex digits joined by a dot; Max-Age 31536000 is
        // 365 days of 86400 seconds.
        ASSERT_TRUE(std::regex_match(set[0], m,
                                     std::regex("tavrin_device=([0-9A-F]{32}\\.[0-9A-F]{32}); Path=([^;]*); "
                                                "Max-Age=31536000; HttpOnly; SameSite=Strict")))
            << set[0];
        EXPECT_EQ(m[2], c.path);
        values.push_back(m[1]);
    }
    // Each login draws a new one.
    ASSERT_EQ(values.size(), 3u);
    EXPECT_NE(values[0], values[1]);
    EXPECT_NE(values[1], values[2]);
}

// Whether a cookie is honoured shows in where five wrong passwords with it are counted: against
// the cookie (one line for it) or against the address (its throttle line).
TEST(WebRoutes, OnlyAGenuineCurrentDeviceCookieOfTheAccountIsHonoured) {
    Console gw;
    const std::string password = initialAccountPassword();
    // A second account, used by the case whose cookie belongs to another account.
    createAccount(gw.ctx().db.get(), "bob", "bob's");
    // A fresh cookie of the account, logged in from an address of its own.
    auto freshCookie = [&](const std::string& username = "admin", const std::string& pass = "") {
        Reply r = gw.postFrom("127.0.0.2", "/rpc/login/password",
                              Json{{"username", username}, {"password", pass.empty() ? password : pass}});
        EXPECT_EQ(r.status, 200);
        return deviceCookie(r);
    };
    // Flips one character between '0' and '1': any character other than '0' becomes '0'.
    auto altered = [](std::string cookie, std::size_t at) {
        cookie[at] = cookie[at] == '0' ? '1' : '0';
        return cookie;
    };
    // The cookie's value starts after "tavrin_device=", 14 characters in; the 32-digit id and the
    // dot come next, so idStart + 40 falls inside the second part.
    const std::size_t idStart = std::string("tavrin_device=").size();
    struct Case {
        const char* name;
        std::function<std::string()> header;  // the Cookie header's value
        bool honoured;
    };
    const Case cases[] = {
        {"as issued", [&] { return freshCookie(); }, true},
        {"among others", [&] { return "theme=dark; " + freshCookie() + "; lang=en"; }, true},
        {"in quotes", [&] { std::string c = freshCookie(); return c.insert(idStart, "\"") + "\""; }, true},
        {"after a stale one", [&] { return altered(freshCookie(), idStart) + "; " + freshCookie(); }, true},
        {"id altered", [&] { return altered(freshCookie(), idStart); }, false},
        {"signature altered", [&] { return altered(freshCookie(), idStart + 40); }, false},
        {"lower case", [&] {
             std::string c = freshCookie();
             for (std::size_t i = idStart; i < c.size(); ++i) c[i] = static_cast<char>(std::tolower(c[i]));
             return c;
         }, false},
        {"under another name", [&] { return "device" + freshCookie().substr(std::string("tavrin_device").size()); }, false},
        {"of another account", [&] { return freshCookie("bob", "bob's"); }, false},
        {"issued before a password change", [&] {
             std::string c = freshCookie();
             Reply changed = gw.call("password/update", Json{{"input", {{"currentPassword", password}, {"newPassword", "n1"}}}});
             EXPECT_EQ(changed.status, 200);
             return c;
         }, false},
    };
    int n = 10;
    for (const Case& c : cases) {
        const std::string source = "127.0.0." + std::to_string(n++);
        // The header is built once per case, so all five attempts carry the same cookie.
        const std::string header = "Cookie: " + c.header() + "\r\n";
        testing::internal::CaptureStdout();
        for (int i = 0; i < 5; ++i) {
            Reply r = gw.postFrom(source, "/rpc/login/password", Json{{"username", "admin"}, {"password", "guess"}}, header);
            EXPECT_EQ(r.body, rpcError(23009, "Invalid password")) << c.name;
            // Wrong passwords never set a cookie.
            EXPECT_TRUE(r.raw.header("Set-Cookie").empty()) << c.name;
        }
        const std::string out = testsupport::capturedStdout();
        const std::string counted = c.honoured ? "login: a trusted client gave 5 wrong passwords"
                                               : "login from " + source + " throttled: 5 wrong passwords";
        EXPECT_NE(out.find(counted), std::string::npos) << c.name << ": " << out;
        // Exactly one of the two lines must appear, so an honoured cookie is not also counted
        // against the address.
        EXPECT_EQ(out.find(c.honoured ? "throttled" : "trusted"), std::string::npos) << c.name << ": " << out;
    }
}

TEST(WebRoutes, ADeviceCookieSpentOnWrongPasswordsComesUnderItsAddressAgainUntilALogin) {
    Console gw;
    const std::string password = initialAccountPassword();
    const Json wrong = {{"username", "admin"}, {"password", "guess"}};
    const Json right = {{"username", "admin"}, {"password", password}};
    // The cookie comes from a login sent from the default source, the same address the wrong
    // guesses come from.
    const std::string cookie = deviceCookie(gw.post("/rpc/login/password", right));
    ASSERT_FALSE(cookie.empty());
    const std::string header = "Cookie: " + cookie + "\r\n";
    testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(gw.postFrom({}, "/rpc/login/password", wrong, header).status, 403) << i;
    const std::string out = testsupport::capturedStdout();
    // The first five were the cookie's, the next five the address's.
    EXPECT_NE(out.find("login: a trusted client gave 5 wrong passwords; its attempts now come under the address and "
                       "whole-console limits\nlogin from 127.0.0.1 throttled"),
              std::string::npos)
        << out;

    // Two attempts at once with the spent cookie, like any other from the address: one waits its
    // turn and gets in with a fresh cookie, the other is refused unchecked.
    auto a = std::async(std::launch::async, [&] { return gw.postFrom({}, "/rpc/login/password", right, header); });
    auto b = std::async(std::launch::async, [&] { return gw.postFrom({}, "/rpc/login/password", right, header); });
    Reply one = a.get(), other = b.get();
    const Reply& in = one.status == 200 ? one : other;
    const Reply& refused = one.status == 200 ? other : one;
    EXPECT_EQ(in.status, 200);
    // Like any attempt from the throttled address, one waits its delay and the other is refused
    // unchecked, whatever cookie it carries.
    expectRefusedUnchecked(refused, "login");
    EXPECT_TRUE(refused.raw.header("Set-Cookie").empty());
    const std::string fresh = deviceCookie(in);
    ASSERT_FALSE(fresh.empty());
    // A successful login draws a new cookie in place of the spent one, and the new one starts with
    // five wrong passwords of its own.
    EXPECT_NE(fresh, cookie);
    // The fresh cookie is honoured: five more wrong passwords are its own.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(gw.postFrom({}, "/rpc/login/password", wrong, "Cookie: " + fresh + "\r\n").status, 403) << i;
    }
    EXPECT_NE(testsupport::capturedStdout().find("login: a trusted client gave 5 wrong passwords"),
              std::string::npos);
}

TEST(WebRoutes, APasswordChangeIsThrottledByItsTokenThenItsAddressAndToldWhenRefused) {
    Console gw;
    const std::string password = initialAccountPassword();
    // The token is sent on every update, so its five wrong current passwords are counted apart
    // from the address's.
    const std::string token = gw.token();
    auto update = [&](const std::string& current) {
        return gw.post("/rpc/password/update",
                       Json{{"auth", token}, {"input", {{"currentPassword", current}, {"newPassword", "n1"}}}});
    };
    testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(update("guess").body, rpcError(24004, "Password mismatch")) << i;
    const std::string out = testsupport::capturedStdout();
    EXPECT_NE(out.find("login: a trusted client gave 5 wrong passwords; its attempts now come under the address and "
                       "whole-console limits\nlogin from 127.0.0.1 throttled"),
              std::string::npos)
        << out;
    // Two at once: one is checked after the delay, the other refused unchecked and told so.
    auto a = std::async(std::launch::async, [&] { return update("guess"); });
    auto b = std::async(std::launch::async, [&] { return update("guess"); });
    Reply one = a.get(), other = b.get();
    // The checked attempt is the one with the mismatch status 400; the other must be a 429 for a
    // "password" attempt.
    const Reply& checked = one.status == 400 ? one : other;
    const Reply& refused = one.status == 400 ? other : one;
    EXPECT_EQ(checked.body, rpcError(24004, "Password mismatch"));
    expectRefusedUnchecked(refused, "password");
    // The right one still works, after its delay.
    EXPECT_EQ(update(password).status, 200);
}

}  // namespace
