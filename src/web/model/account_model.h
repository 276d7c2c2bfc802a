// The web console's account store: the SQLite table `account` (user name, salted BLAKE2b password
// hash, salt, both as uppercase hexadecimal). Every value reaches SQLite as a bound text
// parameter. The functions run synchronously on the caller's thread.
#pragma once

#include "utils/errors.h"

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

namespace tavrin::web {

// A failure of the database itself (open, prepare, step); the message is SQLite's own text.
TAVRIN_ERROR_KIND(DatabaseError, tavrin::utils::CatchableError);
// "cannot find user <username>"
TAVRIN_ERROR_KIND(UserNotFoundError, tavrin::utils::CatchableError);
// "old password hashes do not match"
TAVRIN_ERROR_KIND(HashNotMatchError, tavrin::utils::CatchableError);

// One row of the table, in column order.
struct Account {
    std::int64_t id = 0;
    std::string username;
    std::string password_hash;
    std::string password_salt;
};

// An open SQLite connection, closed when the last owner lets go.
class SqliteConnection {
public:
    // Opens (creating when missing) the database file; DatabaseError with SQLite's text otherwise.
    explicit SqliteConnection(const std::string& path);
    sqlite3* get() const { return db_.get(); }
    operator sqlite3*() const { return db_.get(); }

private:
    std::shared_ptr<sqlite3> db_;
};

// The password of the first account "admin": the environment variable TAVRIN_INITIAL_PASSWORD
// when it is set and not empty, else "quolt".
std::string initialAccountPassword();

// Makes the table when it does not exist; when the table has no row at all (a new database, or
// one whose accounts were all removed), creates the account "admin" with `initialPassword` and
// returns true.
bool ensureAccountTable(sqlite3* db, const std::string& initialPassword);
// The same with initialAccountPassword().
bool ensureAccountTable(sqlite3* db);

// A new account with a fresh salt; an existing name makes SQLite refuse the row (DatabaseError).
void createAccount(sqlite3* db, const std::string& username, const std::string& password);
// UserNotFoundError when there is no such account.
Account getAccount(sqlite3* db, const std::string& username);
// True when the password belongs to the account (hashes compared in constant time).
bool checkAccountPassword(sqlite3* db, const std::string& username, const std::string& password);
// HashNotMatchError when currentPassword is wrong; otherwise stores the new hash with a new salt.
void updateAccountPassword(sqlite3* db, const std::string& username, const std::string& currentPassword,
                           const std::string& newPassword);

}  // namespace tavrin::web
