// The account store on a real SQLite file in a temporary folder.
#include "support/error_text.h"
#include "web/model/account_model.h"

#include "quillutils/buffer.h"
#include "support/process.h"
#include "web/model/sqlite_binding.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using namespace tavrin::web;
using namespace testsupport;

namespace {

using testsupport::messageOf;

// Runs SQL written by the test itself (no outside values) and returns the rows as texts.
std::vector<std::vector<std::string>> query(sqlite3* db, const std::string& sql) {
    // Prepares the text as a single statement, steps it to the end and returns every column of
    // every row as text, giving a NULL column as "NULL". Statements without rows, such as update,
    // delete, begin and rollback, run the same way and return an empty result.
    const SqliteApi& sq = sqlite();
    sqlite3_stmt* stmt = nullptr;
    // The length -1 reads the text up to its terminating NUL. If preparing fails, the expectation
    // reports SQLite's message and stmt stays null, so the loop and the finalize are skipped and
    // no rows come back.
    EXPECT_EQ(sq.sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sq.sqlite3_errmsg(db);
    std::vector<std::vector<std::string>> rows;
    while (stmt && sq.sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sq.sqlite3_column_count(stmt); ++c) {
            auto* text = reinterpret_cast<const char*>(sq.sqlite3_column_text(stmt, c));
            // The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so
            // text holding NUL bytes is copied whole.
            row.emplace_back(text ? std::string(text, static_cast<std::size_t>(sq.sqlite3_column_bytes(stmt, c))) : "NULL");
        }
        rows.push_back(row);
    }
    if (stmt) sq.sqlite3_finalize(stmt);
    return rows;
}

std::vector<std::string> usernames(sqlite3* db) {
    std::vector<std::string> names;
    for (auto& row : query(db, "select username from account order by id")) names.push_back(row[0]);
    return names;
}

// Every test gets its own fresh folder, removed with its contents when the fixture is destroyed.
// The database file does not exist until a connection opens it.
struct AccountStore : ::testing::Test {
    std::string dir = makeTempDir();
    std::string path = dir + "/tavrin.sqlite3";
    ~AccountStore() override { removeTree(dir); }
};

// Sets (or clears) the initial-password variable for one test.
struct InitialPasswordEnv {
    // A null value removes the variable, so the built-in default password applies. The destructor
    // always removes it, so no value reaches the next test.
    explicit InitialPasswordEnv(const char* value) {
        if (value) {
            setenv("TAVRIN_INITIAL_PASSWORD", value, 1);
        } else {
            unsetenv("TAVRIN_INITIAL_PASSWORD");
        }
    }
    ~InitialPasswordEnv() { unsetenv("TAVRIN_INITIAL_PASSWORD"); }
};

// The stored hash is 32 uppercase hexadecimal digits and the salt 24.
const std::regex hex32("[0-9A-F]{32}");
const std::regex hex24("[0-9A-F]{24}");

}  // namespace

// ensureAccountTable returns true only when it inserted "admin", which happens only into an empty
// table. With no variable set, the password is "quolt".
TEST_F(AccountStore, FirstInitCreatesAdminOnceAndOnlyIntoAnEmptyTable) {
    InitialPasswordEnv env(nullptr);
    ASSERT_FALSE(std::filesystem::exists(path));
    {
        SqliteConnection db(path);
        EXPECT_TRUE(ensureAccountTable(db));
        EXPECT_TRUE(std::filesystem::exists(path));
        Account admin = getAccount(db, "admin");
        EXPECT_EQ(admin.id, 1);
        EXPECT_EQ(admin.username, "admin");
        EXPECT_TRUE(std::regex_match(admin.password_hash, hex32)) << admin.password_hash;
        EXPECT_TRUE(std::regex_match(admin.password_salt, hex24)) << admin.password_salt;
        EXPECT_TRUE(checkAccountPassword(db, "admin", "quolt"));
        // Nothing is trimmed: a trailing space makes another password.
        EXPECT_FALSE(checkAccountPassword(db, "admin", "quolt "));
    }
    {
        // A later start with the row present adds nothing and keeps the row.
        SqliteConnection db(path);
        Account before = getAccount(db, "admin");
        // The table already holds a row, so false comes back and the stored hash and salt are left
        // as they were.
        EXPECT_FALSE(ensureAccountTable(db));
        EXPECT_EQ(usernames(db), std::vector<std::string>{"admin"});
        Account after = getAccount(db, "admin");
        EXPECT_EQ(after.password_hash, before.password_hash);
        EXPECT_EQ(after.password_salt, before.password_salt);

        // After every row was deleted, "admin" comes back.
        query(db, "delete from account");
        EXPECT_TRUE(ensureAccountTable(db));
        EXPECT_EQ(usernames(db), std::vector<std::string>{"admin"});
        EXPECT_TRUE(checkAccountPassword(db, "admin", "quolt"));

        // A table holding only another account gets no "admin".
        query(db, "delete from account");
        createAccount(db, "bob", "b");
        EXPECT_FALSE(ensureAccountTable(db));
        EXPECT_EQ(usernames(db), std::vector<std::string>{"bob"});
    }
}

// The variable sets the first password, and an empty value counts as unset, giving "quolt". A
// password passed to ensureAccountTable is used directly. Here the variable was already removed by
// the destructors of both scopes.
TEST_F(AccountStore, InitialPasswordComesFromTheEnvironment) {
    {
        InitialPasswordEnv env("s3cret pass");
        EXPECT_EQ(initialAccountPassword(), "s3cret pass");
        SqliteConnection db(path);
        ensureAccountTable(db);
        EXPECT_TRUE(checkAccountPassword(db, "admin", "s3cret pass"));
        EXPECT_FALSE(checkAccountPassword(db, "admin", "quolt"));
    }
    {
        InitialPasswordEnv env("");
        EXPECT_EQ(initialAccountPassword(), "quolt");
    }
    SqliteConnection other(dir + "/other.sqlite3");
    ensureAccountTable(other, "given");
    EXPECT_TRUE(checkAccountPassword(other, "admin", "given"));
}

TEST_F(AccountStore, UnknownUser) {
    SqliteConnection db(path);
    ensureAccountTable(db, "x");
    // The three calls that look a user up by name all throw UserNotFoundError with the same text
    // naming the user.
    EXPECT_EQ(messageOf<UserNotFoundError>([&] { getAccount(db, "bob"); }), "cannot find user bob");
    EXPECT_EQ(messageOf<UserNotFoundError>([&] { checkAccountPassword(db, "bob", "x"); }), "cannot find user bob");
    EXPECT_EQ(messageOf<UserNotFoundError>([&] { updateAccountPassword(db, "bob", "x", "y"); }), "cannot find user bob");
    // Names are compared exactly.
    EXPECT_THROW(getAccount(db, "Admin"), UserNotFoundError);
    EXPECT_THROW(getAccount(db, "admin "), UserNotFoundError);
}

TEST_F(AccountStore, PasswordChange) {
    SqliteConnection db(path);
    ensureAccountTable(db, "first");
    Account before = getAccount(db, "admin");

    // A wrong old password throws HashNotMatchError before anything is written, so hash and salt
    // stay as they were.
    EXPECT_EQ(messageOf<HashNotMatchError>([&] { updateAccountPassword(db, "admin", "wrong", "second"); }),
              "old password hashes do not match");
    Account unchanged = getAccount(db, "admin");
    EXPECT_EQ(unchanged.password_hash, before.password_hash);
    EXPECT_EQ(unchanged.password_salt, before.password_salt);

    updateAccountPassword(db, "admin", "first", "second");
    Account after = getAccount(db, "admin");
    // Each change stores a new salt as well as a new hash.
    EXPECT_NE(after.password_salt, before.password_salt);
    EXPECT_NE(after.password_hash, before.password_hash);
    EXPECT_FALSE(checkAccountPassword(db, "admin", "first"));
    EXPECT_TRUE(checkAccountPassword(db, "admin", "second"));

    // The empty password is accepted.
    updateAccountPassword(db, "admin", "second", "");
    EXPECT_TRUE(checkAccountPassword(db, "admin", ""));
    EXPECT_FALSE(checkAccountPassword(db, "admin", "second"));
}

// The second insert of "carol" throws DatabaseError with SQLite's own constraint text. The rows,
// compared column by column, are unchanged, so the first password still works.
TEST_F(AccountStore, DuplicateNameIsRefusedWithSqliteText) {
    SqliteConnection db(path);
    ensureAccountTable(db, "a");
    createAccount(db, "carol", "one");
    auto before = query(db, "select * from account order by id");
    EXPECT_EQ(messageOf<DatabaseError>([&] { createAccount(db, "carol", "two"); }),
              "UNIQUE constraint failed: account.username");
    EXPECT_EQ(query(db, "select * from account order by id"), before);
    EXPECT_TRUE(checkAccountPassword(db, "carol", "one"));
}

// Both accounts have the password "same", yet their salts, and so their hashes, differ. "dave"
// gets id 2 after "admin" took 1.
TEST_F(AccountStore, SameAccountPasswordsGetDifferentSalts) {
    SqliteConnection db(path);
    ensureAccountTable(db, "same");
    createAccount(db, "dave", "same");
    Account a = getAccount(db, "admin");
    Account d = getAccount(db, "dave");
    EXPECT_EQ(d.id, 2);
    EXPECT_NE(a.password_salt, d.password_salt);
    EXPECT_NE(a.password_hash, d.password_hash);
}

TEST_F(AccountStore, AwkwardNamesAndPasswordsAreStoredExactly) {
    SqliteConnection db(path);
    ensureAccountTable(db, "a");
    struct Case {
        std::string name;
        std::string password;
    };
    // Names and passwords with quotes, backslashes, SQL text, UTF-8, bytes that are not UTF-8, an
    // embedded NUL and outer spaces. The NUL cases give their length explicitly, since a string
    // built from the literal alone would stop at the NUL.
    std::vector<Case> cases = {
        {"o'brien", "it's \"quoted\""},
        {"back\\slash", "pa\\ss\\"},
        {"x'); drop table account; --", "' or '1'='1"},
        {"j\xc3\xbcrgen", "p\xc3\xa4ss\xe2\x82\xac"},
        {"raw\xff\xfe", "\x80\x81\xff"},
        {std::string("nul\0inside", 10), std::string("pw\0tail", 7)},
        {"  spaced  ", " trailing "},
    };
    for (const Case& c : cases) createAccount(db, c.name, c.password);
    for (const Case& c : cases) {
        Account a = getAccount(db, c.name);
        EXPECT_EQ(a.username, c.name);
        EXPECT_TRUE(checkAccountPassword(db, c.name, c.password)) << c.name;
        // One byte more and one byte fewer both fail, so the whole password is compared. None of
        // these passwords is empty, so substr drops a real byte.
        EXPECT_FALSE(checkAccountPassword(db, c.name, c.password + "x")) << c.name;
        EXPECT_FALSE(checkAccountPassword(db, c.name, c.password.substr(0, c.password.size() - 1))) << c.name;
    }
    // The table survived the name that looks like SQL.
    EXPECT_EQ(usernames(db).size(), cases.size() + 1);
    // A name that only shares a prefix with the embedded-NUL name is another name.
    EXPECT_THROW(getAccount(db, "nul"), UserNotFoundError);

    // Changing the password of such an account touches only that row.
    updateAccountPassword(db, "o'brien", "it's \"quoted\"", "new'one");
    EXPECT_TRUE(checkAccountPassword(db, "o'brien", "new'one"));
    // The change reached no other row: this account still has its first password.
    EXPECT_TRUE(checkAccountPassword(db, "back\\slash", "pa\\ss\\"));
}

TEST_F(AccountStore, StoredHashIsComparedExactly) {
    SqliteConnection db(path);
    ensureAccountTable(db, "pw");
    // A hash stored in lowercase does not match, nor does a shortened one.
    query(db, "update account set password_hash = lower(password_hash)");
    EXPECT_FALSE(checkAccountPassword(db, "admin", "pw"));
    // upper restores the case before substr, so only the length of 31 digits keeps this from
    // matching.
    query(db, "update account set password_hash = substr(upper(password_hash), 1, 31)");
    EXPECT_FALSE(checkAccountPassword(db, "admin", "pw"));
    // A salt that is not hexadecimal makes the check fail with the decoder's error.
    query(db, "update account set password_salt = 'ABC'");
    // The error is thrown rather than turned into a false result. A caller of checkAccountPassword
    // must therefore expect it besides UserNotFoundError.
    EXPECT_THROW(checkAccountPassword(db, "admin", "pw"), quillutils::BufferValueError);
}

// A file in a folder that does not exist makes the constructor itself throw DatabaseError with
// SQLite's open text.
TEST_F(AccountStore, UnopenableDatabase) {
    EXPECT_EQ(messageOf<DatabaseError>([&] { SqliteConnection db(dir + "/missing/folder/x.sqlite3"); }),
              "unable to open database file");
    // A file that is not a database fails on the first statement with SQLite's text.
    writeFile(dir + "/junk.sqlite3", std::string(4096, 'j'));
    SqliteConnection junk(dir + "/junk.sqlite3");
    EXPECT_EQ(messageOf<DatabaseError>([&] { ensureAccountTable(junk, "x"); }), "file is not a database");
}

namespace {

// Keeps the permission, set-id and sticky bits and drops the file type, so results compare with
// plain octal modes.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// begin followed by an update holds a write transaction open, so the journal exists while it is
// checked. The rollback then undoes the rename.
TEST_F(AccountStore, DatabaseFilesAreForTheOwnerOnly) {
    // A new database, and the journal SQLite makes beside it during a change.
    {
        SqliteConnection db(path);
        ensureAccountTable(db, "pw");
        EXPECT_EQ(modeOf(path), 0600u);
        query(db, "begin");
        query(db, "update account set username = 'changing'");
        ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
        EXPECT_EQ(modeOf(path + "-journal"), 0600u);
        query(db, "rollback");
    }
    // Files an earlier start left readable by everybody are narrowed when the database is opened.
    ::chmod(path.c_str(), 0644);
    // The -wal file is written by the test, not by SQLite, and it too is narrowed to 0600 when the
    // database is opened.
    writeFile(path + "-wal", "");
    ::chmod((path + "-wal").c_str(), 0666);
    {
        SqliteConnection db(path);
        EXPECT_EQ(usernames(db), std::vector<std::string>{"admin"});
    }
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path + "-wal"), 0600u);
}

}  // namespace
