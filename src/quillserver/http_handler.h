// The JSON API handler: turns a router of JSON routes into one HttpHandler. A request is a POST
// whose body is one JSON object; its "path" member (or else the URL path below the mount point)
// names the route; the route's JSON reply goes back with status 200, carrying the request's "pin"
// member when there is one. OPTIONS is answered as a CORS preflight allowing POST from any origin.
// Every failure leaves as the handler's error and reaches the server's error hook.
//
//   auto routes = newJsonApiRouter();
//   mount(*routes, "login/password", loginPassword);     // JsonRouteHandler
//   mount(*server, "rpc", jsonApiHandler(routes));
#pragma once

#include "quillserver/http_server.h"
#include "quillserver/router.h"
#include "utils/json.h"

#include <functional>
#include <memory>

namespace quillserver {

using tavrin::utils::Json;

// (session, request object) -> the JSON reply (an object).
using JsonRouteHandler = std::function<asio::awaitable<Json>(HttpSession&, const Json&)>;
using JsonRouter = Router<JsonRouteHandler>;

// A router whose root raises HttpException 404/22001 ("Unknown path") at once.
std::shared_ptr<JsonRouter> newJsonApiRouter();

HttpHandler jsonApiHandler(std::shared_ptr<const JsonRouter> router);

asio::awaitable<void> jsonApiHandlerCore(HttpSession& session, std::shared_ptr<const JsonRouter> router);

}  // namespace quillserver
