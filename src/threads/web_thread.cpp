#include "threads/web_thread.h"

#include "quillserver/http_server.h"
#include "utils/asio.h"
#include "utils/co_spawn.h"
#include "utils/json_release.h"
#include "utils/log.h"
#include "web/config_file.h"
#include "web/console_address.h"
#include "web/console_listener.h"
#include "web/console_routes.h"
#include "web/ctx.h"
#include "web/feed_message.h"
#include "web/rpc_routes.h"
#include "web/static_files.h"
#include "web/ws_manager.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

using tavrin::threadproxy::ThreadProxy;
using tavrin::utils::Json;
using tavrin::utils::currentThreadId;
using tavrin::utils::releaseJson;
using tavrin::utils::spawnDetached;
using tavrin::utils::writeLogLine;
using tavrin::web::ConsoleAddress;
using tavrin::web::Context;
using tavrin::web::WsManager;
using tavrin::web::bindConsole;
using tavrin::web::broadcast;
using tavrin::web::feedMessage;
using tavrin::web::healthCheck;
using tavrin::web::init;
using tavrin::web::kAccountDatabaseFile;
using tavrin::web::newContext;
using tavrin::web::newWsManager;
using tavrin::web::rootHandler;
using tavrin::web::serverErrorHandler;
using tavrin::web::setupJsonApiRoute;
using tavrin::web::staticFileHandler;
using tavrin::web::uiFiles;
using tavrin::web::wsv1;

namespace tavrin::threads {

namespace {

constexpr std::size_t maxRequestBody = 4096;

asio::awaitable<void> serveAndReport(std::shared_ptr<quillserver::HttpServer> server,
                                     quillserver::ContextProvider provider, std::shared_ptr<quillserver::Listener> listener,
                                     ConsoleAddress bound) {
    try {
        co_await quillserver::serveOn(std::move(server), std::move(provider), std::move(listener));
    } catch (const std::exception& e) {
        writeLogLine("ERROR: web console is not serving on " + bound.text() + ": " + e.what());
    }
}

asio::awaitable<void> setUpAndServe(ThreadProxy& proxy, WebThreadOptions options) {
    Json conf = co_await proxy.ask("main", "conf");

    std::shared_ptr<Context> ctx;
    bool created = false;
    try {
        ctx = newContext(proxy, kAccountDatabaseFile, options.confPath, newWsManager());
        created = init(*ctx);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("account database ") + kAccountDatabaseFile + ": " + e.what());
    }
    if (created) {
        // A new database, or one whose accounts were all removed: the initial password opens it.
        std::error_code ec;
        std::filesystem::path where = std::filesystem::absolute(ctx->dbPath, ec);
        writeLogLine("account database " + (ec ? ctx->dbPath : where.string()) +
                     " had no account: admin created with the initial password");
    }
    // A configuration rewrite that the end of the last run interrupted may have left its temporary file.
    web::api::removeStaleTemporaryFiles(ctx->configPath);

    auto server = quillserver::newHttpServer(maxRequestBody);
    setupJsonApiRoute(*server);
    quillserver::mount(*server, "ui", staticFileHandler(uiFiles));
    quillserver::mount(*server, "health", healthCheck);
    quillserver::mount(*server, "", rootHandler);
    quillserver::mount(*server, "ws", wsv1);
    quillserver::catchErrors(*server, serverErrorHandler);

    std::shared_ptr<WsManager> manager = ctx->wsManager;
    proxy.onPrompt("newpkt", [manager](Json data) { return webNewpktHandler(manager, std::move(data)); });

    std::shared_ptr<quillserver::Listener> listener = bindConsole(proxy.executor(), conf);
    if (!listener) co_return;
    ConsoleAddress bound{quillserver::listenerAddress(*listener), quillserver::listenerPort(*listener)};
    ctx->serving = bound;
    writeLogLine("Listening " + bound.text());
    // The one context of the thread, handed to every request.
    quillserver::ContextProvider sharedContextProvider = [ctx]() -> std::shared_ptr<void> { return ctx; };
    spawnDetached(proxy.executor(), serveAndReport(server, std::move(sharedContextProvider), std::move(listener), bound));
}

}  // namespace

namespace {

asio::awaitable<Json> broadcastFeedItem(std::shared_ptr<WsManager> manager, Json data) {
    co_await broadcast(*manager, feedMessage(std::move(data)));
    co_return Json();
}

}  // namespace

std::variant<Json, asio::awaitable<Json>> webNewpktHandler(std::shared_ptr<WsManager> manager, Json data) {
    // Nobody watching: nothing to build, nothing to wait for.
    if (manager->conns.empty()) {
        releaseJson(data);
        return Json();
    }
    return broadcastFeedItem(std::move(manager), std::move(data));
}

asio::awaitable<void> webMainAsync(ThreadProxy& proxy, WebThreadOptions options) {
    writeLogLine("Web thread started threadId=" + std::to_string(currentThreadId()));
    try {
        co_await setUpAndServe(proxy, std::move(options));
    } catch (const std::exception& e) {
        // The other threads keep running; the web console stays off until the next start.
        writeLogLine(std::string("ERROR: web console not started: ") + e.what());
    }
}

void webMain(std::shared_ptr<ThreadProxy> proxy, WebThreadOptions options) {
    // Feed items from the worker queued or being broadcast; while this many are in flight the worker
    // drops further items (never the frames, which it forwards all the same).
    constexpr std::size_t kFeedItemsInFlight = 2048;
    proxy->countInFlight("newpkt", kFeedItemsInFlight);
    // The worker hands over every frame: while they come faster than this, the thread looks for
    // them at this pace instead of being woken for each (a feed item waits at most this long).
    constexpr std::chrono::milliseconds kFeedBusyPoll{1};
    spawnDetached(proxy->io(), proxy->poll(kFeedBusyPoll));
    spawnDetached(proxy->io(), webMainAsync(*proxy, std::move(options)));
    proxy->run();
}

}  // namespace tavrin::threads
