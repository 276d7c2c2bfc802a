// The console's account on the real gateway process: a new password must be a non-empty text,
// a password change closes the packet feeds opened under the old password, and a start that finds
// the account table empty (a new or removed database) says that the initial password opens it.
#include "support/gateway.h"
#include "support/process.h"
#include "support/text.h"
#include "support/ws_client.h"
#include "utils/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

using namespace tavrin::utils;
using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kCreatedLine = " had no account: admin created with the initial password\n";

}  // namespace

TEST(ConsoleAccountProcess, ANewPasswordThatIsMissingOrEmptyIsRefusedAndTheOldOneStillWorks) {
    Gateway gw;
    ASSERT_TRUE(gw.waitServing()) << gw.out() << gw.err();
    ASSERT_FALSE(gw.login().empty());
    struct Case {
        Json body;
        Json error;
    };
    const Case cases[] = {
        {Json::object(), rpcError(21031, "Missing field newPassword")},
        {{{"input", {{"currentPassword", Gateway::kPassword}}}}, rpcError(21031, "Missing field newPassword")},
        {{{"input", {{"currentPassword", Gateway::kPassword}, {"newPassword", ""}}}}, rpcError(23001, "Field newPassword is empty")},
        {{{"input", {{"currentPassword", Gateway::kPassword}, {"newPassword", 1234}}}},
         rpcError(23001, "Field newPassword is not a string")},
    };
    for (const Case& c : cases) {
        HttpReply r = gw.call("password/update", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.json(), c.error) << c.body;
    }
    // Nothing changed: the empty text opens nothing, the password does.
    HttpReply empty = gw.rpc("login/password", Json{{"username", "admin"}, {"password", ""}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.json(), rpcError(23001, "Field password is empty"));
    EXPECT_FALSE(gw.login().empty());
}

TEST(ConsoleAccountProcess, APasswordChangeClosesEveryFeedOfTheOldPassword) {
    Gateway gw;
    ASSERT_TRUE(gw.ready()) << gw.out() << gw.err();
    const std::string first = gw.login();
    const std::string second = gw.login();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    WsClient a(static_cast<std::uint16_t>(gw.port), Gateway::feedTarget(first));
    WsClient b(static_cast<std::uint16_t>(gw.port), Gateway::feedTarget(second));

    HttpReply changed = gw.rpc("password/update", Json{{"auth", first},
                                                       {"input", {{"currentPassword", Gateway::kPassword},
                                                                  {"newPassword", "another one"}}}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    for (WsClient* feed : {&a, &b}) {
        EXPECT_TRUE(feed->waitClosed(10s));
        EXPECT_TRUE(feed->gotCloseFrame());
        EXPECT_EQ(feed->closeCode(), 1008);
    }
    EXPECT_TRUE(gw.waitFor("password changed: closed 2 packet feeds opened with a token of the old password\n"));

    // A feed of the new password gets frames; the old token opens none.
    const std::string fresh = gw.login("another one");
    ASSERT_FALSE(fresh.empty());
    FeedReader c(static_cast<std::uint16_t>(gw.port), Gateway::feedTarget(fresh));
    EXPECT_THROW(WsClient(static_cast<std::uint16_t>(gw.port), Gateway::feedTarget(first)), std::runtime_error);
    gw.inject(Json{{"payload", "40F17DBE4900020001954378762B11FF0D"}});
    EXPECT_TRUE(c.waitFor(1));
    EXPECT_EQ(countOf(gw.out(), "password changed: closed"), 1u);
    gw.expectHealthy();
}

TEST(ConsoleAccountProcess, AStartThatFindsNoAccountSaysSo) {
    Gateway first;
    ASSERT_TRUE(first.waitServing()) << first.out() << first.err();
    const std::string database = fs::canonical(first.dir.path).string() + "/tavrin.sqlite3";
    EXPECT_TRUE(first.waitFor("account database " + database + kCreatedLine)) << first.out();
    ASSERT_FALSE(first.login().empty());
    ASSERT_EQ(first.call("password/update", Json{{"input", {{"currentPassword", Gateway::kPassword}, {"newPassword", "kept"}}}})
                  .status,
              200);
    first.process->stop();

    // The same database at the next start: nothing to say, and the changed password holds.
    Gateway again(quietConf(), {}, {.prepare = [&](const std::string& dir) {
                                        fs::copy_file(database, dir + "/tavrin.sqlite3");
                                    }});
    ASSERT_TRUE(again.waitServing()) << again.out() << again.err();
    EXPECT_FALSE(again.login("kept").empty());
    EXPECT_EQ(again.out().find(kCreatedLine), std::string::npos) << again.out();
}
