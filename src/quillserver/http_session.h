// One request as a handler sees it (HttpSession), the request record the server fills, the header
// collection, and the reply writer. Replies have one fixed layout:
//   "HTTP/1.1 " status-text CRLF, one "Name: value" CRLF line per header value (names written by
//   httpHeaderCase), "Content-Length: " n CRLF CRLF, body.
// No other header is added but the session's replyHeaders, and the request method is not
// consulted (a HEAD request gets the body).
#pragma once

#include "utils/json.h"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillserver {

using tavrin::utils::Json;

namespace asio = boost::asio;

// The client connection; its definition (socket, read buffer, parsed request header) is in
// quillserver/http_connection.h, for the few places that take a connection over.
class HttpConnection;

enum class HttpMethod { Head, Get, Post, Put, Delete, Trace, Options, Connect, Patch };
std::string_view methodName(HttpMethod method);

// Header collection: names compared without regard to case (stored in lower case), each name with
// a list of values. Entries keep the order in which their names were first set.
class HttpHeaders {
public:
    struct Entry {
        std::string name;  // lower case
        std::vector<std::string> values;
    };

    HttpHeaders() = default;
    // Each pair sets one name to one value.
    HttpHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

    // Replaces the values of the name.
    void set(std::string_view name, std::string value);
    void set(std::string_view name, std::vector<std::string> values);
    // Appends one value to the name.
    void add(std::string_view name, std::string value);
    // The rule for a received header line: the value is split at commas into values without their
    // leading blanks (a Cookie value stays whole); the line replaces earlier values of the name.
    void setFromLine(std::string_view name, std::string_view value);
    void erase(std::string_view name);

    const std::vector<std::string>* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // The first value of the name, or "" when it has none.
    std::string_view first(std::string_view name) const;
    // Whether one of the values of the name equals the text without regard to ASCII case.
    bool hasValueIgnoreCase(std::string_view name, std::string_view value) const;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    friend class HttpHeadersBuilder;
    std::vector<Entry> entries_;
};

struct HttpProtocol {
    std::string text;  // as in the request line, e.g. "HTTP/1.1"
    int major = 1;
    int minor = 1;
};

// The request target split into its parts. An origin-form target ("/a/b?q") fills path and query.
struct HttpUrl {
    std::string scheme, username, password, hostname, port, path, query, anchor;
    bool opaque = false;
};
HttpUrl parseRequestTarget(std::string_view target);

// The text with every "%XX" (two hex digits, either case) decoded. A '+' stays a '+', and a '%'
// without two hex digits after it stays as it is.
std::string percentDecode(std::string_view text);

// The first value of the parameter `name` in a query ("a=1&b=2"), names and values
// percent-decoded; a parameter without '=' has the empty value; none when the query has no such
// parameter.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name);

// The values of every cookie called `name` in the request's Cookie header ("a=1; b=2"), in the
// order sent (a browser sends the one of the most specific path first); a value in double quotes
// without them. Names are compared exactly.
std::vector<std::string> cookieValues(const HttpHeaders& headers, std::string_view name);

// The request as received, filled by the server for every request.
struct HttpRequest {
    std::shared_ptr<HttpConnection> connection;  // replies are written to it
    HttpMethod method = HttpMethod::Get;
    HttpHeaders headers;
    HttpProtocol protocol;
    HttpUrl url;
    std::string hostname;  // the peer's address
    std::string body;
};

struct HttpSession {
    std::string path;             // the URL path below the mount point, "a/b" form
    HttpRequest httpRequest;
    std::shared_ptr<void> appContext;
    // Headers a handler adds to the reply of this request, whichever reply goes out (its own, or
    // the error hook's when it fails): respond() writes them unless its own headers name them.
    HttpHeaders replyHeaders;

    template <class T>
    T& context() const {
        return *static_cast<T*>(appContext.get());
    }
};

HttpSession newSession(std::shared_ptr<void> context, std::string restPath, HttpRequest request);

// "200 OK", "404 Not Found", ...; the bare number for a code without a standard reason phrase.
std::string httpStatusText(int status);

// A lower-case header name as written on the wire: content-type -> Content-Type.
std::string httpHeaderCase(std::string_view name);

// The complete reply bytes in the fixed layout (a Content-Length entry of the collection is not
// written: the computed one is).
std::string replyHead(int status, const HttpHeaders& headers, std::size_t bodyLength);

// Writes the reply as one gathered write; completes when it is written, fails when writing fails.
// The arguments are consumed before the call returns.
asio::awaitable<void> respond(HttpSession& session, int status, std::string_view body,
                              const HttpHeaders& headers = HttpHeaders{});
// The body is the status text itself, e.g. "404 Not Found".
asio::awaitable<void> respond(HttpSession& session, int status, const HttpHeaders& headers = HttpHeaders{});

asio::awaitable<void> respondJson(HttpSession& session, int status, const Json& value, HttpHeaders headers = {});

// The compact JSON text with Content-Type "application/json" (replacing one in the collection).
template <class J>
    requires std::same_as<std::remove_cvref_t<J>, Json>
asio::awaitable<void> respond(HttpSession& session, int status, J&& value, HttpHeaders headers = {}) {
    return respondJson(session, status, value, std::move(headers));
}
template <class J>
    requires std::same_as<std::remove_cvref_t<J>, Json>
asio::awaitable<void> respond(HttpSession& session, J&& value, HttpHeaders headers = {}) {
    return respondJson(session, 200, value, std::move(headers));
}

}  // namespace quillserver
