/*
 * Loads the SQLite library at run time and fills one table of its function pointers, which the
 * account store calls through; the table is built on the first call of sqlite() and kept for the
 * process.
 */
#include "web/model/sqlite_binding.h"

#include "dynlib/dynlib.h"

namespace tavrin::web {

const SqliteApi& sqlite() {
    // A function-local static: the lambda runs once, concurrent first callers wait for it, and
    // every later call returns the same table.
    static const SqliteApi api = [] {
        void* lib = dynlib::openFirst({"libsqlite3.so", "libsqlite3.so.0"}, "libsqlite3.so(|.0)");
        // Value-initialized, so the pointers start out null before each import sets one.
        SqliteApi a{};
        dynlib::import(lib, a.sqlite3_open, "sqlite3_open");
        dynlib::import(lib, a.sqlite3_prepare_v2, "sqlite3_prepare_v2");
        dynlib::import(lib, a.sqlite3_bind_text, "sqlite3_bind_text");
        dynlib::import(lib, a.sqlite3_step, "sqlite3_step");
        dynlib::import(lib, a.sqlite3_column_count, "sqlite3_column_count");
        dynlib::import(lib, a.sqlite3_column_text, "sqlite3_column_text");
        dynlib::import(lib, a.sqlite3_column_bytes, "sqlite3_column_bytes");
        dynlib::import(lib, a.sqlite3_finalize, "sqlite3_finalize");
        dynlib::import(lib, a.sqlite3_errmsg, "sqlite3_errmsg");
        dynlib::import(lib, a.sqlite3_close, "sqlite3_close");
        return a;
    }();
    return api;
}

}  // namespace tavrin::web
