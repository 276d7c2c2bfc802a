// The "web" thread: the HTTP server of the web console (RPC routes, the embedded front end, a
// health check, the live packet feed over WebSocket) and the push of every processed frame to the
// feed's clients.
#pragma once

#include "threadproxy/thread_proxy.h"
#include "utils/json.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <variant>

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
// once serving has been started. The socket is bound by web::bindConsole: an address of the
// configuration that cannot be used or bound gives way to 127.0.0.1 at its port, then at the
// fallback port (web::consoleFallbackPort), with one "ERROR: " line naming what failed and what
// is used. A failure to set up (no address could be bound, for one) is logged as one "ERROR: "
// line and leaves the thread running without a server.
boost::asio::awaitable<void> webMainAsync(threadproxy::ThreadProxy& proxy, WebThreadOptions options);

// "newpkt" from the worker: the report in the feed's message (web::feedMessage) to every feed
// client of the manager.
// Replies null; done at once when no client watches (see `threadproxy::ThreadPromptHandler`).
std::variant<utils::Json, boost::asio::awaitable<utils::Json>> webNewpktHandler(std::shared_ptr<web::WsManager> manager,
                                                                               utils::Json data);

}  // namespace tavrin::threads
