/*
 * Serves the JSON API. OPTIONS gets a CORS preflight answer, and any other method but POST is
 * refused. A POST body must be one JSON object, whose "path" picks the route handler. The
 * handler's reply, with the request's "pin" copied in, is written back, and parse and route
 * failures propagate to the server's error hook.
 */
#include "quillserver/http_handler.h"

#include "quillserver/http_error.h"
#include "utils/json_depth.h"
#include "utils/json_read.h"

using tavrin::utils::Json;
using tavrin::utils::ValueError;
using tavrin::utils::jsonFind;
using tavrin::utils::jsonGetOr;
using tavrin::utils::parseClientJson;

namespace quillserver {

namespace {

asio::awaitable<Json> unknownRoute(HttpSession&, const Json&) {
    // Never returns normally; as the router's root it answers every path that no mounted route
    // claims.
    raiseHttpException(404, HttpErrorCode::UnknownPath);
}

asio::awaitable<void> answerPreflight(HttpSession& session) {
    const auto* requested = session.httpRequest.headers.find("access-control-request-method");
    try {
        // Only a single Access-Control-Request-Method value of exactly "POST" earns the allow
        // headers; a missing header, several values or any other method get a bare 400.
        if (requested && requested->size() == 1 && (*requested)[0] == "POST") {
            HttpHeaders headers{
                {"Access-Control-Allow-Origin", "*"},
                {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                {"Access-Control-Allow-Headers", "Content-Type"},
                {"Access-Control-Max-Age", "86400"},
            };
            co_await respond(session, 200, std::string_view(), headers);
        } else {
            co_await respond(session, 400);
        }
    } catch (const boost::system::system_error&) {
        // a failed write is dropped
    }
}

}  // namespace

std::shared_ptr<JsonRouter> newJsonApiRouter() {
    return std::make_shared<JsonRouter>(JsonRouteHandler(unknownRoute));
}

HttpHandler jsonApiHandler(std::shared_ptr<const JsonRouter> router) {
    return [router = std::move(router)](HttpSession& session) { return jsonApiHandlerCore(session, router); };
}

asio::awaitable<void> jsonApiHandlerCore(HttpSession& session, std::shared_ptr<const JsonRouter> router) {
    const HttpMethod method = session.httpRequest.method;
    if (method == HttpMethod::Options) {
        co_await answerPreflight(session);
        co_return;
    }
    if (method != HttpMethod::Post) raiseHttpException(400, HttpErrorCode::PostMethodIsRequired);

    Json request = parseClientJson(session.httpRequest.body);
    if (!request.is_object()) throw ValueError("JSON request body is not an object");
    if (jsonFind(request, "path") == nullptr) {
        // The URL path below the mount point stands in for a missing "path" member; with neither,
        // the request fails with 400/21031.
        if (session.path.empty()) raiseHttpException(400, HttpErrorCode::MissingField, "Missing field");
        request["path"] = session.path;
    }
    std::string routePath = jsonGetOr<std::string>(request, "path", {});

    JsonRouteHandler handler = router->route(routePath).value;
    auto task = handler(session, request);
    Json reply = co_await std::move(task);

    // Copied after the route has run, so the request's "pin" overwrites any "pin" the reply
    // already held.
    if (const Json* pin = jsonFind(request, "pin")) reply["pin"] = *pin;
    try {
        co_await respond(session, reply);
    } catch (const boost::system::system_error&) {
        // a failed write is dropped
    }
}

}  // namespace quillserver
