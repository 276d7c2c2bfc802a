// The web context: paths, a fresh token key per context, the database opened and initialised.
#include "web/ctx.h"

#include "support/process.h"
#include "threadproxy/thread_proxy.h"
#include "web/auth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace tavrin::threadproxy;
using namespace tavrin::utils;
using namespace tavrin::web;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder, removed again in TearDown, and a main-thread proxy that
// every context in the test is built on.
class WebContext : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir(); }
    void TearDown() override { removeTree(dir_); }

    std::shared_ptr<MainThreadProxy> proxy_ = newMainThreadProxy("main", 0);
    std::string dir_;
};

TEST_F(WebContext, NewContextOpensTheDatabaseAndInitMakesTheFirstAccount) {
    std::string db = dir_ + "/tavrin.sqlite3";
    auto ctx = newContext(*proxy_, db, dir_ + "/conf.json");
    EXPECT_EQ(ctx->dbPath, db);
    EXPECT_EQ(ctx->configPath, dir_ + "/conf.json");
    // The context keeps the proxy by address: it must be the very object passed in, not a copy.
    EXPECT_EQ(ctx->proxy, proxy_.get());
    EXPECT_EQ(ctx->tokenKey.len(), 32);
    EXPECT_TRUE(fs::exists(db));

    // The database file exists before init, but it is init that creates the admin account with the
    // initial password.
    init(*ctx);
    EXPECT_TRUE(checkAccountPassword(ctx->db.get(), "admin", initialAccountPassword()));
    Account before = getAccount(ctx->db.get(), "admin");

    // A second start on the same file keeps the account and draws another key.
    auto again = newContext(*proxy_, db, dir_ + "/conf.json");
    // An equal salt shows that init on an already initialised database kept the existing account
    // instead of creating it again.
    init(*again);
    EXPECT_EQ(getAccount(again->db.get(), "admin").password_salt, before.password_salt);
    std::string token = encodeAuthToken(ctx->tokenKey, Json{{"username", "admin"}});
    // A token sealed with the first context's key does not open under the second's, so each
    // context draws its own key.
    EXPECT_THROW(decodeAuthToken(again->tokenKey, token), InvalidTokenError);
    EXPECT_EQ(decodeAuthToken(ctx->tokenKey, token)["username"], "admin");
}

TEST_F(WebContext, UnopenableDatabaseRaisesTheDatabaseError) {
    // The database's folder does not exist, so opening the file fails during newContext.
    EXPECT_THROW(newContext(*proxy_, dir_ + "/no/such/folder/db.sqlite3", "c.json"), DatabaseError);
}

}  // namespace
