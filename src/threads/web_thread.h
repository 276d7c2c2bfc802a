// The "web" thread: the HTTP server of the web console (RPC routes, the embedded front end, a
// health check, the live packet feed over WebSocket) and the push of every processed frame to the
// feed's clients.
#pragma once

#include "quillserver/http_server.h"
#include "threadproxy/thread_proxy.h"
#include "utils/json.h"
#include "web/console_address.h"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <string>

namespace tavrin::web {
class WsManager;
}

namespace tavrin::threads {

struct WebThreadOptions {
    // The configuration file that `start` read; the console's configuration routes read and
    // rewrite it.
    std::string confPath = "global_conf.json";
};

// Thread procedure of "web"; never returns.
void webMain(std::shared_ptr<threadproxy::ThreadProxy> proxy, WebThreadOptions options);

// The start-up sequence: asks "main" for the configuration, makes the web context (account
// database in the working folder, the configuration file of `options`; a database whose account
// table was empty is named in one line), sets up the server, binds it and logs
// "Listening <address>:<port>" with the address actually bound, and starts serving. Completes
// once serving has been started. A failure to set up (the address cannot be bound, for one) is
// logged as one "ERROR: " line and leaves the thread running without a server. A listen address
// that this host does not have is reported the same way and the default address is used.
boost::asio::awaitable<void> webMainAsync(threadproxy::ThreadProxy& proxy, WebThreadOptions options);

// The console's "listen" and "port" of "gateway_conf" as start takes them (readConsoleAddress):
// a value of another JSON kind gives the default silently; a port outside 1 to 65535 or a listen
// text that is not an IP address literal gives the default with one "ERROR: " line naming it.
web::ConsoleAddress webListenSettings(const tavrin::utils::Json& conf);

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
// "newpkt" from the worker: {"event":{"items":[<report>]}} to every feed client of the manager.
// Completes with null.
boost::asio::awaitable<utils::Json> webNewpktHandler(std::shared_ptr<web::WsManager> manager, utils::Json data);

}  // namespace tavrin::threads
