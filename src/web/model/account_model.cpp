#include "web/model/account_model.h"

#include "quillutils/blake2.h"
#include "quillutils/buffer.h"
#include "quillutils/libsodium.h"
#include "web/model/sqlite_binding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace tavrin::web {

namespace {

using Row = std::vector<std::string>;

constexpr const char* createTableSql =
    "create table if not exists account("
    "id integer primary key autoincrement, "
    "username varchar(64) not null, "
    "password_hash varchar(32) not null, "
    "password_salt varchar(32) not null, "
    "unique(username))";
constexpr const char* selectAnySql = "select * from account limit 1";
constexpr const char* insertSql = "insert into account(username, password_hash, password_salt) values (?, ?, ?)";
constexpr const char* selectAccountSql =
    "select id, username, password_hash, password_salt from account where username = ?";
constexpr const char* updateSql = "update account set password_hash = ?, password_salt = ? where username = ?";

[[noreturn]] void raiseDb(sqlite3* db) { throw DatabaseError(sqlite().sqlite3_errmsg(db)); }

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() {
        if (stmt) sqlite().sqlite3_finalize(stmt);
    }
};

// Prepares the statement, binds the values as text parameters 1, 2, ... and steps it to the end;
// returns every result row, each column read as text with its byte length.
std::vector<Row> run(sqlite3* db, const char* sql, std::initializer_list<std::string_view> values = {}) {
    const SqliteApi& sq = sqlite();
    Statement s;
    if (sq.sqlite3_prepare_v2(db, sql, -1, &s.stmt, nullptr) != SQLITE_OK) raiseDb(db);
    int index = 1;
    for (std::string_view v : values) {
        if (v.size() > static_cast<std::size_t>(INT_MAX)) throw DatabaseError("string or blob too big");
        if (sq.sqlite3_bind_text(s.stmt, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
            raiseDb(db);
        }
        ++index;
    }
    std::vector<Row> rows;
    for (;;) {
        int rc = sq.sqlite3_step(s.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) raiseDb(db);
        int columns = sq.sqlite3_column_count(s.stmt);
        Row row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            const unsigned char* text = sq.sqlite3_column_text(s.stmt, c);
            int bytes = sq.sqlite3_column_bytes(s.stmt, c);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "", text ? static_cast<std::size_t>(bytes) : 0);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The hash of a password under a salt, as stored: uppercase hexadecimal.
std::string passwordHash(const std::string& password, const quillutils::Buffer& salt) {
    return quillutils::hex(quillutils::blake2b(quillutils::newBuffer(password), salt));
}

// The database and the files SQLite keeps beside it (which take the database's permission bits
// when SQLite creates them) are for the owner only: they hold the password hashes. A database
// file is made with mode 0600 before SQLite opens it, and one left readable by others by an older
// start is narrowed. Special names (":memory:", "", URIs) and paths that cannot be opened are left
// to SQLite, which reports them.
void restrictDatabaseFiles(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) ::fchmod(fd, 0600);
    ::close(fd);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        std::string side = path + suffix;
        if (::stat(side.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
            ::chmod(side.c_str(), 0600);
        }
    }
}

}  // namespace

SqliteConnection::SqliteConnection(const std::string& path) {
    const SqliteApi& sq = sqlite();
    restrictDatabaseFiles(path);
    sqlite3* raw = nullptr;
    int rc = sq.sqlite3_open(path.c_str(), &raw);
    // The handle exists (and must be closed) even when opening failed, unless memory ran out.
    std::shared_ptr<sqlite3> handle(raw, [](sqlite3* db) {
        if (db) sqlite().sqlite3_close(db);
    });
    if (rc != SQLITE_OK) {
        throw DatabaseError(raw ? sq.sqlite3_errmsg(raw) : "out of memory");
    }
    db_ = std::move(handle);
}

std::string initialAccountPassword() {
    const char* value = std::getenv("TAVRIN_INITIAL_PASSWORD");
    if (value && *value) return value;
    return "quolt";
}

bool ensureAccountTable(sqlite3* db, const std::string& initialPassword) {
    run(db, createTableSql);
    if (!run(db, selectAnySql).empty()) return false;
    createAccount(db, "admin", initialPassword);
    return true;
}

bool ensureAccountTable(sqlite3* db) { return ensureAccountTable(db, initialAccountPassword()); }

void createAccount(sqlite3* db, const std::string& username, const std::string& password) {
    quillutils::Buffer salt = quillutils::genBlake2bSalt();
    std::string hash = passwordHash(password, salt);
    run(db, insertSql, {username, hash, quillutils::hex(salt)});
}

Account getAccount(sqlite3* db, const std::string& username) {
    std::vector<Row> rows = run(db, selectAccountSql, {username});
    if (rows.empty()) throw UserNotFoundError("cannot find user " + username);
    const Row& row = rows.front();
    Account account;
    const std::string& idText = row.at(0);
    auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), account.id);
    if (ec != std::errc() || end != idText.data() + idText.size()) {
        throw DatabaseError("account id is not an integer: " + idText);
    }
    account.username = row.at(1);
    account.password_hash = row.at(2);
    account.password_salt = row.at(3);
    return account;
}

bool checkAccountPassword(sqlite3* db, const std::string& username, const std::string& password) {
    Account account = getAccount(db, username);
    quillutils::Buffer salt = quillutils::decodeHex(account.password_salt);
    std::string hash = passwordHash(password, salt);
    if (hash.size() != account.password_hash.size()) return false;
    // Constant time: how far a guess matches the stored hash must not show in the timing.
    return quillutils::sodium().sodium_memcmp(hash.data(), account.password_hash.data(), hash.size()) == 0;
}

void updateAccountPassword(sqlite3* db, const std::string& username, const std::string& currentPassword,
                           const std::string& newPassword) {
    if (!checkAccountPassword(db, username, currentPassword)) {
        throw HashNotMatchError("old password hashes do not match");
    }
    quillutils::Buffer salt = quillutils::genBlake2bSalt();
    std::string hash = passwordHash(newPassword, salt);
    run(db, updateSql, {hash, quillutils::hex(salt), username});
}

}  // namespace tavrin::web
