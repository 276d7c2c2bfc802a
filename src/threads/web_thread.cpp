#include "threads/web_thread.h"

#include "quillserver/http_connection.h"
#include "quillserver/http_error.h"
#include "utils/json_depth.h"
#include "utils/json_read.h"
#include "utils/log.h"
#include "utils/spawn.h"
#include "web/api.h"
#include "web/auth.h"
#include "web/console_address.h"
#include "web/ctx.h"
#include "web/model/account_model.h"
#include "web/route.h"
#include "web/static_files.h"
#include "web/ws_manager.h"

#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>
#include <boost/version.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

using namespace tavrin::threadproxy;
using namespace tavrin::utils;
using namespace tavrin::web;

namespace tavrin::threads {

using quillserver::HttpErrorCode;
using quillserver::HttpSession;

namespace {

constexpr const char* accountDatabasePath = "tavrin.sqlite3";
constexpr std::size_t maxRequestBody = 4096;
// What a feed client sent is shown in a log line up to this many characters.
constexpr std::size_t kFeedLogChars = 200;

std::string runtimeVersion() {
    return std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) + "." +
           std::to_string(BOOST_VERSION % 100);
}

asio::awaitable<void> serveAndReport(std::shared_ptr<quillserver::HttpServer> server,
                                     quillserver::ContextProvider provider, std::shared_ptr<quillserver::Listener> listener,
                                     ConsoleAddress bound) {
    try {
        co_await quillserver::serveOn(std::move(server), std::move(provider), std::move(listener));
    } catch (const std::exception& e) {
        writeLogLine("ERROR: web console is not serving on " + bound.text() + ": " + e.what());
    }
}

std::string systemErrorText(const boost::system::system_error& e) { return e.code().message(); }

// The console's listening socket. A listen address that this host does not have (or whose kind
// it does not speak) would leave the owner without a console: it is reported and the default
// address is used with the same port. Any other failure raises.
std::shared_ptr<quillserver::Listener> bindConsole(const asio::any_io_executor& executor, ConsoleAddress& address) {
    try {
        return quillserver::listenOn(executor, address.port, address.listen);
    } catch (const boost::system::system_error& e) {
        const bool notHere = e.code() == boost::system::errc::address_not_available ||
                             e.code() == boost::system::errc::address_family_not_supported;
        if (!notHere || address.listen == kDefaultConsoleListen) throw;
        writeLogLine("ERROR: gateway_conf: listen " + address.listen + " cannot be bound: " + systemErrorText(e) +
                     "; the console uses the default instead");
        address.listen = kDefaultConsoleListen;
    }
    return quillserver::listenOn(executor, address.port, address.listen);
}

asio::awaitable<void> setUpAndServe(ThreadProxy& proxy, WebThreadOptions options) {
    Json conf = co_await proxy.ask("main", "conf");
    ConsoleAddress address = webListenSettings(conf);

    std::shared_ptr<Context> ctx;
    bool created = false;
    try {
        ctx = newContext(proxy, accountDatabasePath, options.confPath, newWsManager());
        created = init(*ctx);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("account database ") + accountDatabasePath + ": " + e.what());
    }
    if (created) {
        // A new database, or one whose accounts were all removed: the initial password opens it.
        std::error_code ec;
        std::filesystem::path where = std::filesystem::absolute(ctx->dbPath, ec);
        writeLogLine("account database " + (ec ? ctx->dbPath : where.string()) +
                     " had no account: admin created with the initial password");
    }
    // A configuration rewrite that the end of the last run interrupted may have left its temporary file.
    api::removeStaleTemporaryFiles(ctx->configPath);

    auto server = quillserver::newHttpServer(maxRequestBody);
    setupJsonApiRoute(*server);
    quillserver::mount(*server, "ui", staticFileHandler(uiFiles));
    quillserver::mount(*server, "health", healthCheck);
    quillserver::mount(*server, "", rootHandler);
    quillserver::mount(*server, "ws", wsv1);
    quillserver::catchErrors(*server, serverErrorHandler);

    std::shared_ptr<WsManager> manager = ctx->wsManager;
    proxy.on("newpkt", [manager](Json data) { return webNewpktHandler(manager, std::move(data)); });

    std::shared_ptr<quillserver::Listener> listener;
    try {
        listener = bindConsole(proxy.executor(), address);
    } catch (const boost::system::system_error& e) {
        writeLogLine("ERROR: web console is not serving on " + address.text() + ": " + systemErrorText(e));
        co_return;
    }
    ConsoleAddress bound{quillserver::listenerAddress(*listener), quillserver::listenerPort(*listener)};
    ctx->serving = bound;
    writeLogLine("Listening " + bound.text());
    // The one context of the thread, handed to every request.
    quillserver::ContextProvider sharedContextProvider = [ctx]() -> std::shared_ptr<void> { return ctx; };
    spawnDetached(proxy.executor(), serveAndReport(server, std::move(sharedContextProvider), std::move(listener), bound));
}

}  // namespace

asio::awaitable<Json> webNewpktHandler(std::shared_ptr<WsManager> manager, Json data) {
    // Nobody watching: nothing to build.
    if (manager->conns.empty()) co_return Json();
    Json items = Json::array();
    items.push_back(std::move(data));
    Json event = Json::object();
    event["items"] = std::move(items);
    Json message = Json::object();
    message["event"] = std::move(event);
    co_await broadcast(*manager, message.dump());
    co_return Json();
}

ConsoleAddress webListenSettings(const Json& conf) {
    ConsoleAddressReading reading = readConsoleAddress(conf);
    for (const std::string& problem : reading.problems) {
        writeLogLine("ERROR: gateway_conf: " + problem + "; the console uses the default instead");
    }
    return reading.address;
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

asio::awaitable<void> rootHandler(HttpSession& session) {
    quillserver::HttpHeaders headers;
    headers.set("Location", std::string("/ui"));
    co_await quillserver::respond(session, 302, std::string_view{}, headers);
}

asio::awaitable<void> healthCheck(HttpSession& session) {
    Json body = Json::object();
    body["boost"] = runtimeVersion();
    co_await quillserver::respond(session, 200, body);
}

asio::awaitable<void> wsv1(HttpSession& session) {
    Context& ctx = session.context<Context>();
    // The feed carries decrypted device data: the same login as the RPC routes, before any
    // handshake. A refusal reaches the error hook as the guard's HttpException.
    // Decoding keeps a '+' (login tokens are base64, which uses it).
    Json credentials = Json::object();
    if (auto token = quillserver::queryParameter(session.httpRequest.url.query, "auth")) credentials["auth"] = *token;
    Json login = checkLogin(ctx, credentials);

    std::shared_ptr<WsConn> conn = co_await newConn(ctx.wsManager, session.httpRequest);
    conn->login = login.dump();
    // A password change while the handshake was written retired the token before this feed was
    // registered to be closed with the others.
    if (!tokenIsCurrent(ctx.db.get(), login)) closeRetiredFeeds(ctx);
    std::string failure;
    try {
        while (isOpen(*conn)) {
            std::string text = co_await recv(*conn);
            Json value = parseClientJson(text);
            writeLogLine("websocket recv " + compactJsonPrefix(value, kFeedLogChars));
        }
    } catch (const WebSocketClosedHere&) {
        // closed by this side, which logged why
    } catch (const std::exception& e) {
        failure = e.what();
    }
    close(*conn);
    // The connection no longer speaks HTTP: the failure is logged here and no reply is written.
    // A parse error quotes what the client sent, so the line is cut like the one above.
    if (!failure.empty()) writeLogLine(failure.substr(0, kFeedLogChars));
}

asio::awaitable<void> serverErrorHandler(HttpSession& session, std::exception_ptr error) {
    const auto& connection = session.httpRequest.connection;
    int status = 500;
    Json body;
    bool clientGone = false;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // A socket error once the client's connection is closed: writing the reply failed (a
        // failed write closes the connection) because the client went away or stopped reading.
        // No fault of ours, and nobody is left to answer.
        clientGone = connection && !connection->socket.is_open();
        if (!clientGone) writeLogLine(e.what());
        body = quillserver::newJsonError(HttpErrorCode::UnspecifiedError);
    } catch (const quillserver::HttpException& e) {
        status = static_cast<int>(e.httpCode);
        body = quillserver::newJsonError(e);
    } catch (const UserNotFoundError&) {
        status = 400;
        body = quillserver::newJsonError(HttpErrorCode::PasswordMismatch);
    } catch (const HashNotMatchError&) {
        status = 400;
        body = quillserver::newJsonError(HttpErrorCode::PasswordMismatch);
    } catch (const std::exception& e) {
        writeLogLine(e.what());
        body = quillserver::newJsonError(HttpErrorCode::UnspecifiedError);
    } catch (...) {
        writeLogLine("Unknown error");
        body = quillserver::newJsonError(HttpErrorCode::UnspecifiedError);
    }
    if (clientGone) co_return;
    // A connection taken over by the WebSocket endpoint has no HTTP left to answer on.
    if (connection && !connection->socket.is_open()) co_return;
    try {
        co_await quillserver::respond(session, status, body);
    } catch (...) {
        // the client went away; nothing to answer
    }
}

}  // namespace tavrin::threads
