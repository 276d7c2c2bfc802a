#include "web/rpc_routes.h"

#include "quillserver/http_error.h"
#include "quillserver/http_json.h"
#include "quillutils/buffer.h"
#include "threadproxy/thread_errors.h"
#include "threadproxy/thread_proxy.h"
#include "utils/asio.h"
#include "utils/json_read.h"
#include "utils/log.h"
#include "web/auth.h"
#include "web/config_change.h"
#include "web/config_file.h"
#include "web/ctx.h"
#include "web/login_throttle.h"
#include "web/model/account_model.h"
#include "web/service_control.h"
#include "web/ws_frame.h"
#include "web/ws_manager.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using tavrin::threadproxy::ResponseError;
using tavrin::utils::Json;
using tavrin::utils::jsonAt;
using tavrin::utils::jsonFind;
using tavrin::utils::jsonGetOr;
using tavrin::utils::jsonMember;
using tavrin::utils::writeLogLine;

namespace tavrin::web {

using quillserver::HttpErrorCode;
using quillserver::HttpSession;
using quillserver::JsonRouteHandler;

namespace {

asio::awaitable<Json> guarded(JsonRouteHandler route, HttpSession& session, const Json& request) {
    checkLogin(session.context<Context>(), request);
    Json reply = co_await route(session, request);
    co_return reply;
}

Json emptyOutput() { return Json{{"output", Json::object()}}; }

// What went wrong, in words for the console's user: a thread's failed action by its handler's
// text, a service command by its command line, its status and what it said on its standard error
// ("systemctl stop ssh failed with exit status 5: Unit ssh.service not loaded."), anything else by
// its own text.
std::string causeText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ResponseError& e) {
        return e.remoteMessage;
    } catch (const ExecError& e) {
        std::string text = e.status == -1 ? e.command + " could not be run"
                                          : e.command + " failed with exit status " + std::to_string(e.status);
        if (!e.output.empty()) text += ": " + e.output;
        return text;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

// The error body of the worker-backed routes, which answer every failure as a normal reply with
// code 22000; its message names the cause.
Json workerFailure(std::exception_ptr error) {
    std::string cause = causeText(error);
    if (cause.empty()) return quillserver::newJsonError(HttpErrorCode::Unknown);
    return quillserver::newJsonError(quillserver::newHttpException(200, HttpErrorCode::Unknown, cause));
}

// Runs a worker-backed route: any failure, a worker that is down included, becomes its
// workerFailure reply.
asio::awaitable<Json> withWorkerFailure(JsonRouteHandler route, HttpSession& session, const Json& request) {
    std::exception_ptr failure;
    try {
        co_return co_await route(session, request);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return workerFailure(failure);
}

JsonRouteHandler workerBacked(JsonRouteHandler route) {
    return [route = std::move(route)](HttpSession& session, const Json& request) {
        return withWorkerFailure(route, session, request);
    };
}

// A failure that the error hook would answer with 500 and code 10000 keeps that status and code
// and its log line, and carries its cause as the message instead of the code's text; the line of a
// failed command is its cause too (the bare "Non-zero exit code" names nothing). HTTP and account
// errors pass unchanged.
asio::awaitable<Json> withCause(JsonRouteHandler route, HttpSession& session, const Json& request) {
    std::exception_ptr failure;
    try {
        co_return co_await route(session, request);
    } catch (const quillserver::HttpException&) {
        throw;
    } catch (const UserNotFoundError&) {
        throw;
    } catch (const HashNotMatchError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    std::string cause = causeText(failure);
    std::string logged;
    try {
        std::rethrow_exception(failure);
    } catch (const ExecError&) {
        logged = cause;
    } catch (const std::exception& e) {
        logged = e.what();
    } catch (...) {
        logged = "unknown error";
    }
    writeLogLine(logged);
    if (cause.empty()) cause = std::string(quillserver::errorCodeText(HttpErrorCode::UnspecifiedError));
    quillserver::raiseHttpException(500, HttpErrorCode::UnspecifiedError, cause);
}

JsonRouteHandler explained(JsonRouteHandler route) {
    return [route = std::move(route)](HttpSession& session, const Json& request) {
        return withCause(route, session, request);
    };
}

// A text member that must hold something: 400/21031 when it is missing, 400/23001 when it is not a
// text or is empty.
std::string nonEmptyString(const Json& object, const char* key) {
    std::string text = quillserver::httpJsonMustGetString(object, key);
    if (text.empty()) {
        quillserver::raiseHttpException(400, HttpErrorCode::InvalidFormat, "Field " + std::string(key) + " is empty");
    }
    return text;
}

}  // namespace

void closeRetiredFeeds(Context& ctx) {
    if (!ctx.wsManager) return;
    std::vector<std::shared_ptr<WsConn>> retired;
    for (const auto& [id, conn] : ctx.wsManager->conns) {
        Json login;
        try {
            login = Json::parse(conn->login);
        } catch (const Json::exception&) {
            // Not opened with a login token: nothing ties it to a password.
            continue;
        }
        if (!tokenIsCurrent(ctx.db.get(), login)) retired.push_back(conn);
    }
    if (retired.empty()) return;
    for (const auto& conn : retired) closeWith(*conn, wsframe::kClosePolicyViolation, "password changed");
    writeLogLine("password changed: closed " + std::to_string(retired.size()) + " packet feed" +
                 (retired.size() == 1 ? "" : "s") + " opened with a token of the old password");
}

Json checkLogin(const Context& ctx, const Json& request) {
    std::string token = quillserver::httpJsonMustGetString(request, "auth");
    Json payload;
    try {
        payload = decodeAuthToken(ctx.tokenKey, token);
    } catch (const InvalidTokenError&) {
        quillserver::raiseHttpException(403, HttpErrorCode::InvalidAuthToken);
    } catch (...) {
        quillserver::raiseHttpException(403, HttpErrorCode::InsufficientAccessRight);
    }
    if (jsonFind(payload, "username") == nullptr)
        quillserver::raiseHttpException(403, HttpErrorCode::InsufficientAccessRight);
    // Issued under a password that has been changed since: the message says so, and the console's
    // login page tells its user.
    if (!tokenIsCurrent(ctx.db.get(), payload)) {
        quillserver::raiseHttpException(403, HttpErrorCode::InvalidAuthToken, std::string(kRetiredTokenMessage));
    }
    return payload;
}

JsonRouteHandler loginOnly(JsonRouteHandler route) {
    return [route = std::move(route)](HttpSession& session, const Json& request) {
        return guarded(route, session, request);
    };
}

namespace {

// An attempt refused before its password was checked: 429 with when to come back, never a wrong
// password.
[[noreturn]] void refuseUnchecked(HttpSession& session, const LoginAttempt& attempt, const std::string& what) {
    const std::string after = std::to_string(attempt.retryAfter().count());
    session.replyHeaders.set("Retry-After", after);
    quillserver::raiseHttpException(429, HttpErrorCode::ExceedLimit,
                                    "too many " + what + " attempts: try again in " + after + " s");
}

// Where a device cookie goes back to: the login route as the client reached it (a URL path of
// plain characters), else the RPC mount.
std::string deviceCookiePath(const HttpSession& session) {
    const std::string& path = session.httpRequest.url.path;
    const bool plain = !path.empty() && path.front() == '/' && std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    });
    return plain ? path : std::string("/rpc");
}

}  // namespace

asio::awaitable<Json> login_password(HttpSession& session, const Json& request) {
    Context& ctx = session.context<Context>();
    std::string username = nonEmptyString(request, "username");
    std::string password = nonEmptyString(request, "password");
    // A client that logged in before is known by its device cookie and not held up by the
    // guessing of others, behind the same address or any number of addresses.
    std::optional<std::string> device = deviceCookieId(
        ctx.db.get(), username, quillserver::cookieValues(session.httpRequest.headers, kDeviceCookieName));
    LoginAttempt attempt(ctx.loginThrottle, session.httpRequest.hostname,
                         device ? std::optional<std::string>("device " + *device) : std::nullopt);
    if (!co_await attempt.turn()) refuseUnchecked(session, attempt, "login");
    bool right = false;
    try {
        right = checkAccountPassword(ctx.db.get(), username, password);
    } catch (const UserNotFoundError&) {
        attempt.failed();
        throw;
    }
    if (!right) {
        attempt.failed();
        quillserver::raiseHttpException(403, HttpErrorCode::InvalidPassword);
    }
    attempt.succeeded();
    std::string token = encodeAuthToken(ctx.tokenKey, loginTokenPayload(ctx.db.get(), username));
    session.replyHeaders.set("Set-Cookie",
                             deviceCookieHeader(issueDeviceCookie(ctx.db.get(), username), deviceCookiePath(session)));
    co_return Json{{"output", {{"auth", token}}}};
}

asio::awaitable<Json> fowarderConfig_get(HttpSession& session, const Json&) {
    Json config = co_await api::getForwarderConfig(session.context<Context>());
    co_return Json{{"output", std::move(config)}};
}

asio::awaitable<Json> fowarderConfig_patch(HttpSession& session, const Json& request) {
    // Anything but an object would replace the whole document.
    const Json& input = jsonAt(request, "input", "");
    if (!input.is_object()) quillserver::raiseHttpException(400, HttpErrorCode::InvalidFormat, "Field input is not an object");
    // Checked, written, reloaded and restarted one change at a time, answered within a bound
    // (config_change.h); the change may outlive the request.
    auto ctx = std::shared_ptr<Context>(session.appContext, &session.context<Context>());
    Json reply = co_await changeConfiguration(std::move(ctx), input);
    co_return reply;
}

asio::awaitable<Json> password_update(HttpSession& session, const Json& request) {
    Context& ctx = session.context<Context>();
    const Json& input = jsonMember(request, "input");
    std::string currentPassword = jsonGetOr<std::string>(input, "currentPassword", {});
    // Checked before the current password, so that a request that cannot change anything costs no
    // check of the throttle. The input itself may be missing: the member is then missing too.
    std::string newPassword = nonEmptyString(input.is_object() ? input : Json::object(), "newPassword");
    // The guard let the token in: its holder logged in with the right password, so the guessing
    // of others does not hold it up.
    LoginAttempt attempt(ctx.loginThrottle, session.httpRequest.hostname,
                         "token " + jsonGetOr<std::string>(request, "auth", {}));
    if (!co_await attempt.turn()) refuseUnchecked(session, attempt, "password");
    try {
        updateAccountPassword(ctx.db.get(), "admin", currentPassword, newPassword);
    } catch (const HashNotMatchError&) {
        attempt.failed();
        quillserver::raiseHttpException(400, HttpErrorCode::PasswordMismatch);
    } catch (const UserNotFoundError&) {
        attempt.failed();
        throw;
    }
    attempt.succeeded();
    closeRetiredFeeds(ctx);
    co_return emptyOutput();
}

asio::awaitable<Json> sshd_start(HttpSession&, const Json&) {
    co_await api::start("ssh");
    co_await api::enable("ssh");
    co_return emptyOutput();
}

asio::awaitable<Json> sshd_stop(HttpSession&, const Json&) {
    co_await api::stop("ssh");
    co_await api::disable("ssh");
    co_return emptyOutput();
}

asio::awaitable<Json> lora_send(HttpSession& session, const Json& request) {
    Context& ctx = session.context<Context>();
    co_await ctx.proxy->ask("worker", "sendpkt", jsonMember(request, "input"));
    co_return emptyOutput();
}

asio::awaitable<Json> loraSession_list(HttpSession& session, const Json&) {
    Context& ctx = session.context<Context>();
    Json items = co_await ctx.proxy->ask("worker", "listSession", nullptr);
    co_return Json{{"output", {{"items", std::move(items)}}}};
}

asio::awaitable<Json> loraSession_delete(HttpSession& session, const Json& request) {
    Context& ctx = session.context<Context>();
    std::string devAddr = jsonGetOr<std::string>(jsonMember(request, "input"), "devAddr", {});
    Json data = Json::object();
    data["devAddr"] = devAddr;
    co_await ctx.proxy->ask("worker", "deleteSession", std::move(data));
    co_return emptyOutput();
}

asio::awaitable<Json> loraSession_add(HttpSession& session, const Json& request) {
    Context& ctx = session.context<Context>();
    Json reply = co_await ctx.proxy->ask("worker", "addSession", jsonMember(request, "input"));
    bool ok = reply.is_boolean() && reply.get<bool>();
    if (ok) co_return emptyOutput();
    co_return quillserver::newJsonError(HttpErrorCode::InvalidFormat);
}

void setupJsonApiRoute(quillserver::HttpServer& server) {
    auto router = quillserver::newJsonApiRouter();
    router->mount("login/password", login_password);
    router->mount("forwarder-config/get", loginOnly(explained(fowarderConfig_get)));
    router->mount("forwarder-config/patch", loginOnly(explained(fowarderConfig_patch)));
    router->mount("password/update", loginOnly(password_update));
    router->mount("sshd/start", loginOnly(explained(sshd_start)));
    router->mount("sshd/stop", loginOnly(explained(sshd_stop)));
    router->mount("lora/send", loginOnly(workerBacked(lora_send)));
    router->mount("lora-session/list", loginOnly(workerBacked(loraSession_list)));
    router->mount("lora-session/delete", loginOnly(workerBacked(loraSession_delete)));
    router->mount("lora-session/add", loginOnly(workerBacked(loraSession_add)));
    quillserver::HttpHandler handler = quillserver::jsonApiHandler(router);
    mount(server, "rpc", handler);
    mount(server, "rpc/v1", handler);
}

}  // namespace tavrin::web
