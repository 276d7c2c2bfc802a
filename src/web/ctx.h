// The web context: the state every request of the web thread shares (database, configuration
// file path, token key, the thread's proxy and the WebSocket manager). One per process, made by
// the web thread at start and handed to every request as the HttpSession's appContext.
#pragma once

#include "quillutils/buffer.h"
#include "web/console_address.h"
#include "web/login_throttle.h"
#include "web/model/account_model.h"

#include <memory>
#include <optional>
#include <string>

namespace tavrin::threadproxy {
class ThreadProxy;
}  // namespace tavrin::threadproxy

namespace tavrin::web {

class WsManager;
class ConfigChangeTurns;

struct Context {
    std::string dbPath;               // the SQLite account database
    std::string configPath;           // the configuration file the configuration routes read and rewrite
    quillutils::Buffer tokenKey;      // 32-byte key of the login tokens; made at every start, never stored
    SqliteConnection db;              // open for the life of the context
    tavrin::threadproxy::ThreadProxy* proxy = nullptr;     // the web thread's proxy; it outlives everything on its loop
    std::shared_ptr<WsManager> wsManager;  // registry of the open WebSocket connections
    LoginThrottle loginThrottle;      // wrong passwords per remote address and for the whole console
    std::optional<ConsoleAddress> serving;  // where the console's server is bound, once it is
    std::shared_ptr<ConfigChangeTurns> configTurns;  // whose turn it is to change the configuration

    Context(std::string dbPath, std::string configPath, quillutils::Buffer tokenKey, tavrin::threadproxy::ThreadProxy& proxy,
            std::shared_ptr<WsManager> wsManager);
};

// The account database's file, in the working folder.
inline constexpr const char* kAccountDatabaseFile = "tavrin.sqlite3";

// Stores the paths, draws a fresh token key, opens (creating when missing) the database and keeps
// the proxy and the WebSocket manager. The web thread passes `newWsManager()`; tests may pass none.
// Database failures raise DatabaseError with SQLite's text.
std::shared_ptr<Context> newContext(tavrin::threadproxy::ThreadProxy& proxy, const std::string& dbPath, const std::string& configPath,
                                    std::shared_ptr<WsManager> wsManager = nullptr);

// Makes the account table and the first account "admin" when the table is empty; true when it
// made the account.
bool init(Context& ctx);

}  // namespace tavrin::web
