// The JSON API handler mounted under rpc and rpc/v1 of a running server, driven with raw requests.
#include "support/http_test_server.h"

#include "quillserver/http_error.h"
#include "quillserver/http_handler.h"
#include "quillserver/http_json.h"

#include <gtest/gtest.h>

using namespace qstest;
using namespace tavrin::utils;

namespace {

// Replies with the request object it received, so the table can see "path" and the members.
asio::awaitable<Json> echoRoute(HttpSession&, const Json& request) {
    Json reply = Json::object();
    reply["output"] = request;
    co_return reply;
}

// The route sets its own top-level "pin". The table shows it is kept when the request has no
// "pin", and replaced by the request's value, even an object, when it has one.
asio::awaitable<Json> listRoute(HttpSession&, const Json&) {
    Json reply = Json::object();
    reply["output"] = "list";
    reply["pin"] = "route's own";
    co_return reply;
}

asio::awaitable<Json> guardedRoute(HttpSession&, const Json& request) {
    // The table shows a missing "auth" is answered 400 with code 21031 "Missing field auth", and a
    // non-string one 400 with code 23001 "Field auth is not a string", before the comparison runs.
    std::string auth = httpJsonMustGetString(request, "auth");
    if (auth != "ok") raiseHttpException(403, HttpErrorCode::InsufficientAccessRight);
    // A null member serializes as {"output":null}, which the last table case expects byte for
    // byte.
    co_return Json{{"output", nullptr}};
}

// Adds headers to its reply, and to the error hook's when the request asks it to fail.
asio::awaitable<Json> headedRoute(HttpSession& session, const Json& request) {
    // set then add keeps both values, so the reply carries two Set-Cookie lines in this order.
    session.replyHeaders.set("Set-Cookie", "c=1; Path=/rpc");
    session.replyHeaders.add("Set-Cookie", "d=2");
    session.replyHeaders.set("Content-Type", "text/plain");  // the JSON reply keeps its own
    if (request.contains("fail")) {
        // Retry-After is set only on the failing path, so it shows in the 429 reply but not in the
        // 200 one.
        session.replyHeaders.set("Retry-After", "3");
        // ExceedLimit is written out as code 25000, with this message in place of a default one.
        raiseHttpException(429, HttpErrorCode::ExceedLimit, "later");
    }
    co_return Json{{"output", 1}};
}

// Each test gets a freshly started server whose one JSON API handler holds all four routes.
// Because the same handler object is mounted at both "rpc" and "rpc/v1", the two prefixes reach
// identical routes.
class QsJsonApi : public ::testing::Test {
protected:
    void SetUp() override {
        auto routes = newJsonApiRouter();
        mount(*routes, "login/password", JsonRouteHandler(echoRoute));
        mount(*routes, "lora-session/list", JsonRouteHandler(listRoute));
        mount(*routes, "guarded", JsonRouteHandler(guardedRoute));
        mount(*routes, "headed", JsonRouteHandler(headedRoute));
        // 4096 is the body limit. BodyLimitAppliesBeforeTheHandler shows a 4096-byte body accepted
        // and a 4097-byte one refused.
        auto server = newHttpServer(4096);
        auto handler = jsonApiHandler(routes);
        mount(*server, "rpc", handler);
        mount(*server, "rpc/v1", handler);
        running = std::make_unique<TestServer>(server);
    }
    // Sends one POST built by postRequest and returns the raw reply bytes, status line and headers
    // included.
    std::string post(const std::string& target, const std::string& body) {
        return exchange(running->port(), postRequest(target, body));
    }
    std::unique_ptr<TestServer> running;
};

// The headers an accepted preflight must carry, in this order, after the status line.
const char* kCors =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Max-Age: 86400\r\n";

}  // namespace

TEST_F(QsJsonApi, PostRequestsAndTheirReplies) {
    struct Case {
        const char* target;
        const char* body;
        const char* status;
        const char* reply;
    };
    // The route comes from the body's "path" for /rpc and from the URL rest otherwise. A longer
    // URL such as list/extra still reaches list, but a prefix of a route such as /rpc/login does
    // not. An empty or non-string "path", or none at all, is refused. Bodies that are not JSON
    // objects, including empty ones, get 500 code 10000.
    const Case cases[] = {
        {"/rpc", R"({"path":"login/password","username":"admin"})", "200 OK",
         R"({"output":{"path":"login/password","username":"admin"}})"},
        {"/rpc/login/password", "{}", "200 OK", R"({"output":{"path":"login/password"}})"},
        {"/rpc/v1/lora-session/list", "{}", "200 OK", R"({"output":"list","pin":"route's own"})"},
        {"/rpc/v1/lora-session/list/extra", "{}", "200 OK", R"({"output":"list","pin":"route's own"})"},
        {"/rpc/login", "{}", "404 Not Found", R"({"error":{"code":22001,"message":"Unknown path"}})"},
        {"/rpc/login/password", R"({"path":""})", "404 Not Found",
         R"({"error":{"code":22001,"message":"Unknown path"}})"},
        {"/rpc", R"({"path":5})", "404 Not Found", R"({"error":{"code":22001,"message":"Unknown path"}})"},
        {"/rpc", "{}", "400 Bad Request", R"({"error":{"code":21031,"message":"Missing field"}})"},
        {"/rpc", "[1]", "500 Internal Server Error", R"({"error":{"code":10000,"message":"Unspecified error"}})"},
        {"/rpc", "1", "500 Internal Server Error", R"({"error":{"code":10000,"message":"Unspecified error"}})"},
        {"/rpc", R"("text")", "500 Internal Server Error",
         R"({"error":{"code":10000,"message":"Unspecified error"}})"},
        {"/rpc", "", "500 Internal Server Error", R"({"error":{"code":10000,"message":"Unspecified error"}})"},
        {"/rpc", "{not json", "500 Internal Server Error",
         R"({"error":{"code":10000,"message":"Unspecified error"}})"},
        {"/rpc", R"({"path":"login/password","pin":7})", "200 OK",
         R"({"output":{"path":"login/password","pin":7},"pin":7})"},
        {"/rpc/login/password", R"({"pin":null})", "200 OK",
         R"({"output":{"pin":null,"path":"login/password"},"pin":null})"},
        {"/rpc/lora-session/list", R"({"pin":{"a":[1]}})", "200 OK", R"({"output":"list","pin":{"a":[1]}})"},
        {"/rpc/guarded", "{}", "400 Bad Request", R"({"error":{"code":21031,"message":"Missing field auth"}})"},
        {"/rpc/guarded", R"({"auth":1})", "400 Bad Request",
         R"({"error":{"code":23001,"message":"Field auth is not a string"}})"},
        {"/rpc/guarded", R"({"auth":"no"})", "403 Forbidden",
         R"({"error":{"code":28002,"message":"Insufficient access right"}})"},
        {"/rpc/guarded", R"({"auth":"ok"})", "200 OK", R"({"output":null})"},
    };
    for (const auto& c : cases) {
        // Streaming the target and body names the failing case among the twenty.
        EXPECT_EQ(post(c.target, c.body), jsonReply(c.status, c.reply)) << c.target << " " << c.body;
    }
}

TEST_F(QsJsonApi, HeadersARouteAddsGoOutWithItsReplyOrItsError) {
    // The route's Content-Type is replaced by application/json, while its cookies come first.
    // Content-Length 12 is the size of {"output":1}.
    EXPECT_EQ(post("/rpc/headed", "{}"),
              "HTTP/1.1 200 OK\r\nSet-Cookie: c=1; Path=/rpc\r\nSet-Cookie: d=2\r\nContent-Type: application/json\r\n"
              "Content-Length: 12\r\n\r\n{\"output\":1}");
    // The length is computed from the body, so the expected Content-Length always matches the
    // error text.
    const std::string error = R"({"error":{"code":25000,"message":"later"}})";
    EXPECT_EQ(post("/rpc/headed", R"({"fail":1})"),
              "HTTP/1.1 429 Too Many Requests\r\nSet-Cookie: c=1; Path=/rpc\r\nSet-Cookie: d=2\r\n"
              "Content-Type: application/json\r\nRetry-After: 3\r\nContent-Length: " +
                  std::to_string(error.size()) + "\r\n\r\n" + error);
    // The next request on the server starts without them.
    EXPECT_EQ(post("/rpc/lora-session/list", "{}"), jsonReply("200 OK", R"({"output":"list","pin":"route's own"})"));
}

TEST_F(QsJsonApi, OtherMethodsAreRefused) {
    // HEAD is refused like the others, with the JSON error body included.
    for (const char* method : {"GET", "HEAD", "PUT", "DELETE"}) {
        EXPECT_EQ(exchange(running->port(), std::string(method) + " /rpc HTTP/1.1\r\n\r\n"),
                  jsonReply("400 Bad Request", R"({"error":{"code":21011,"message":"POST method is required"}})"))
            << method;
    }
}

// The header name is matched in any case, but the value only as exactly "POST". A missing header,
// lower-case "post" or a list of methods get the plain 400 rather than the CORS reply.
TEST_F(QsJsonApi, CorsPreflight) {
    struct Case {
        const char* headers;
        std::string reply;
    };
    // The refusal is plain text, not the JSON error the POST routes give.
    const std::string refused = reply("400 Bad Request", "400 Bad Request");
    const Case cases[] = {
        {"Access-Control-Request-Method: POST\r\n", reply("200 OK", "", kCors)},
        {"access-control-request-method: POST\r\n", reply("200 OK", "", kCors)},
        {"Access-Control-Request-Method: post\r\n", refused},
        {"Access-Control-Request-Method: POST, GET\r\n", refused},
        {"", refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange(running->port(), std::string("OPTIONS /rpc/anything HTTP/1.1\r\n") + c.headers + "\r\n"),
                  c.reply)
            << c.headers;
    }
}

TEST_F(QsJsonApi, BodyLimitAppliesBeforeTheHandler) {
    std::string padded = R"({"path":"lora-session/list","x":")";
    // The 2 subtracted is the closing quote and brace, so the 'a' filler brings the body to
    // exactly 4096 bytes.
    std::string body4096 = padded + std::string(4096 - padded.size() - 2, 'a') + "\"}";
    ASSERT_EQ(body4096.size(), 4096u);
    EXPECT_EQ(post("/rpc", body4096), jsonReply("200 OK", R"({"output":"list","pin":"route's own"})"));
    // One extra space makes 4097 bytes, and the plain-text 413 without a JSON body shows the
    // handler never saw it.
    EXPECT_EQ(post("/rpc", body4096 + " "),
              "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 28\r\n\r\n413 Request Entity Too Large");
}
