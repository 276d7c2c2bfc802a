// Run-time binding of SQLite ("libsqlite3.so", else "libsqlite3.so.0"). Call sites read
// `sqlite().sqlite3_step(...)`; the library is opened on first use; the process opens it at start.
#pragma once

#include <sqlite3.h>

namespace tavrin::web {

struct SqliteApi {
    decltype(&::sqlite3_open) sqlite3_open;
    decltype(&::sqlite3_prepare_v2) sqlite3_prepare_v2;
    decltype(&::sqlite3_bind_text) sqlite3_bind_text;
    decltype(&::sqlite3_step) sqlite3_step;
    decltype(&::sqlite3_column_count) sqlite3_column_count;
    decltype(&::sqlite3_column_text) sqlite3_column_text;
    decltype(&::sqlite3_column_bytes) sqlite3_column_bytes;
    decltype(&::sqlite3_finalize) sqlite3_finalize;
    decltype(&::sqlite3_errmsg) sqlite3_errmsg;
    decltype(&::sqlite3_close) sqlite3_close;
};

const SqliteApi& sqlite();

}  // namespace tavrin::web
