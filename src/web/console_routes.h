// The web console's plain HTTP handlers beside the RPC routes and the embedded files: the redirect
// of the root, the health check, the packet feed's WebSocket endpoint and the server's error hook.
//
//   mount(*server, "health", healthCheck);
//   mount(*server, "", rootHandler);
//   mount(*server, "ws", wsv1);
//   catchErrors(*server, serverErrorHandler);
#pragma once

#include "quillserver/http_session.h"

#include <boost/asio/awaitable.hpp>

#include <exception>

namespace tavrin::web {

// GET / and every unmounted path: 302 to /ui.
boost::asio::awaitable<void> rootHandler(quillserver::HttpSession& session);
// 200 with {"boost":"<version>"}, the runtime the service is built on.
boost::asio::awaitable<void> healthCheck(quillserver::HttpSession& session);
// The packet feed: checks the login token given in the query parameter "auth", upgrades to a
// WebSocket, logs what the client sends and ends when the client goes.
boost::asio::awaitable<void> wsv1(quillserver::HttpSession& session);
// The server's error hook: an HttpException with its own status and code, an account error with
// 400/24004, anything else with 500/10000 after logging its message.
boost::asio::awaitable<void> serverErrorHandler(quillserver::HttpSession& session, std::exception_ptr error);

}  // namespace tavrin::web
