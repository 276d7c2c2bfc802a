/*
 * newContext draws a new token key with genChachapolyKey and builds the Context, whose database
 * connection opens on its stored path; init then prepares the account table.
 */
#include "web/ctx.h"

#include "quillutils/chachapoly.h"

#include <utility>

using tavrin::threadproxy::ThreadProxy;

namespace tavrin::web {

// db reads the member this->dbPath, already moved into, not the moved-from parameter; that works
// because dbPath is declared before db.
Context::Context(std::string dbPath, std::string configPath, quillutils::Buffer tokenKey, ThreadProxy& proxy,
                 std::shared_ptr<WsManager> wsManager)
    : dbPath(std::move(dbPath)),
      configPath(std::move(configPath)),
      tokenKey(std::move(tokenKey)),
      db(this->dbPath),
      proxy(&proxy),
      wsManager(std::move(wsManager)) {}

std::shared_ptr<Context> newContext(ThreadProxy& proxy, const std::string& dbPath, const std::string& configPath,
                                    std::shared_ptr<WsManager> wsManager) {
    quillutils::Buffer key = quillutils::genChachapolyKey();
    return std::make_shared<Context>(dbPath, configPath, std::move(key), proxy, std::move(wsManager));
}

bool init(Context& ctx) { return ensureAccountTable(ctx.db.get()); }

}  // namespace tavrin::web
