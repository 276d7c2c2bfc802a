// The web console's JSON RPC routes, mounted under /rpc and /rpc/v1. Every route but
// "login/password" sits behind the login guard.
#pragma once

#include "quillserver/http_handler.h"
#include "quillserver/http_server.h"
#include "utils/json.h"

#include <string_view>

namespace tavrin::web {

struct Context;

// Builds the JSON router with every route and mounts its handler on the server under "rpc" and
// "rpc/v1".
void setupJsonApiRoute(quillserver::HttpServer& server);

// The message of a token refused because the password was changed after it was issued (403/23010).
inline constexpr std::string_view kRetiredTokenMessage = "Invalid auth token: the password was changed after this login";

// The guard's checks on a request object: "auth" present and a text (400/21031, 400/23001), a
// token that opens under the context's key (403/23010; not base64: 403/28002), holds "username"
// (403/28002) and was issued under the current password (403/23010 with kRetiredTokenMessage).
// Raises HttpException; returns the token's payload.
tavrin::utils::Json checkLogin(const Context& ctx, const tavrin::utils::Json& request);

// Closes every open packet feed whose login token is no longer current (its password was changed)
// with code 1008 and one log line for all of them.
void closeRetiredFeeds(Context& ctx);

// Runs checkLogin with the session's context, then the route.
quillserver::JsonRouteHandler loginOnly(quillserver::JsonRouteHandler route);

// The routes (session, request object) -> reply. The four that ask the worker ("lora/send",
// "lora-session/...") raise their failures; setupJsonApiRoute mounts them so that every failure is
// answered as a normal reply with code 22000 and its cause.
boost::asio::awaitable<utils::Json> login_password(quillserver::HttpSession& session, const utils::Json& request);
boost::asio::awaitable<utils::Json> fowarderConfig_get(quillserver::HttpSession& session, const utils::Json& request);
boost::asio::awaitable<utils::Json> fowarderConfig_patch(quillserver::HttpSession& session, const utils::Json& request);
boost::asio::awaitable<utils::Json> password_update(quillserver::HttpSession& session, const utils::Json& request);
boost::asio::awaitable<utils::Json> sshd_start(quillserver::HttpSession& session, const utils::Json& request);
boost::asio::awaitable<utils::Json> sshd_stop(quillserver::HttpSession& session, const utils::Json& request);
boost::asio::awaitable<utils::Json> lora_send(quillserver::HttpSession& session, const utils::Json& request);
boost::asio::awaitable<utils::Json> loraSession_list(quillserver::HttpSession& session, const utils::Json& request);
boost::asio::awaitable<utils::Json> loraSession_delete(quillserver::HttpSession& session, const utils::Json& request);
boost::asio::awaitable<utils::Json> loraSession_add(quillserver::HttpSession& session, const utils::Json& request);

}  // namespace tavrin::web
