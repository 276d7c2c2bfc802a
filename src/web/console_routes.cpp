#include "web/console_routes.h"

#include "quillserver/http_connection.h"
#include "quillserver/http_error.h"
#include "utils/json_depth.h"
#include "utils/log.h"
#include "web/auth.h"
#include "web/ctx.h"
#include "web/model/account_model.h"
#include "web/rpc_routes.h"
#include "web/ws_manager.h"

#include <boost/system/system_error.hpp>
#include <boost/version.hpp>

#include <memory>
#include <string>
#include <string_view>

using tavrin::utils::Json;
using tavrin::utils::compactJsonPrefix;
using tavrin::utils::parseClientJson;
using tavrin::utils::writeLogLine;

namespace tavrin::web {

using quillserver::HttpErrorCode;
using quillserver::HttpSession;

namespace {

// What a feed client sent is shown in a log line up to this many characters.
constexpr std::size_t kFeedLogChars = 200;

std::string runtimeVersion() {
    return std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) + "." +
           std::to_string(BOOST_VERSION % 100);
}

}  // namespace

boost::asio::awaitable<void> rootHandler(HttpSession& session) {
    quillserver::HttpHeaders headers;
    headers.set("Location", std::string("/ui"));
    co_await quillserver::respond(session, 302, std::string_view{}, headers);
}

boost::asio::awaitable<void> healthCheck(HttpSession& session) {
    Json body = Json::object();
    body["boost"] = runtimeVersion();
    co_await quillserver::respond(session, 200, body);
}

boost::asio::awaitable<void> wsv1(HttpSession& session) {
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

boost::asio::awaitable<void> serverErrorHandler(HttpSession& session, std::exception_ptr error) {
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

}  // namespace tavrin::web
