/*
 * Implements the request and reply pieces that handlers work with: a header list looked up by
 * ASCII case-insensitive name and stored under lowercase names, a builder that fills one from
 * parsed header lines, parsers for the request target, query string and cookies, and reply
 * writing. A header line is split into values on commas (a cookie line is kept whole), and a
 * repeated name replaces the earlier values instead of adding to them. A reply is a head (status
 * line, title-cased headers, a Content-Length computed from the body) written together with the
 * body in one gathered write under the connection's write deadline. A failed write closes the
 * connection and throws. respond and respondJson add the session's reply headers beneath the
 * caller's and require the request to carry a connection.
 */
#include "quillserver/http_session.h"

#include "quillserver/http_connection.h"
#include "utils/ascii.h"
#include "utils/hex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <stdexcept>

using tavrin::utils::Json;
using tavrin::utils::asciiIEquals;
using tavrin::utils::asciiLowered;
using tavrin::utils::asciiUpper;
using tavrin::utils::hexDigitValue;

namespace quillserver {

namespace {

// Splits one header line's value into the values stored for its name. Leading blanks are dropped
// from each piece but trailing ones are kept: "gzip , br" gives ["gzip ", "br"], "a,,b" gives
// ["a", "", "b"] and an empty value gives one empty string. A cookie value may hold commas of its
// own, so it stays one value; cookieValues splits it later on ';'.
std::vector<std::string> splitValue(std::string_view lowerName, std::string_view value) {
    auto skipBlanks = [](std::string_view s) {
        std::size_t i = 0;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        return s.substr(i);
    };
    std::vector<std::string> values;
    if (lowerName == "cookie") {
        values.emplace_back(skipBlanks(value));
        return values;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = value.find(',', start);
        std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        values.emplace_back(skipBlanks(piece));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return values;
}

// Every write to a client runs under the connection's write deadline; a failed write closes the
// connection (a later write would otherwise wait for a readiness event that never comes) and fails
// the caller.
template <class Buffers>
asio::awaitable<void> writeAll(std::shared_ptr<HttpConnection> connection, const Buffers& buffers) {
    connection->expect(HttpConnection::Wait::Write, connection->writeTimeout);
    auto [ec, n] = co_await asio::async_write(connection->socket, buffers, asio::as_tuple(asio::use_awaitable));
    // The deadline is withdrawn before the error check, so it is cleared after a failed write as
    // well as after a successful one.
    connection->expectNothing();
    if (ec) {
        connection->close();
        // Without the library's source location, which would only lengthen the log line.
        throw boost::system::system_error(boost::system::error_code(ec.value(), ec.category()));
    }
}

// head and body are taken by value and live in this coroutine's frame, so the buffers that point
// into them stay valid across the suspended write. The head and body go out in a single
// async_write.
asio::awaitable<void> writeReply(std::shared_ptr<HttpConnection> connection, std::string head, std::string body) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    co_await writeAll(std::move(connection), buffers);
}

// The reply's headers: its own, then those of the session that they do not name.
HttpHeaders withReplyHeaders(const HttpSession& session, HttpHeaders headers) {
    for (const auto& entry : session.replyHeaders) {
        if (!headers.contains(entry.name)) headers.set(entry.name, entry.values);
    }
    return headers;
}

}  // namespace

// Returns an empty view for a value outside the listed enumerators, for example one produced by a
// cast.
std::string_view methodName(HttpMethod method) {
    switch (method) {
        case HttpMethod::Head: return "HEAD";
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Delete: return "DELETE";
        case HttpMethod::Trace: return "TRACE";
        case HttpMethod::Options: return "OPTIONS";
        case HttpMethod::Connect: return "CONNECT";
        case HttpMethod::Patch: return "PATCH";
    }
    return "";
}

// Each pair goes through set, so a name given twice keeps only its last value, whatever the case
// of the two spellings.
HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    for (const auto& [name, value] : pairs) set(name, std::string(value));
}

void HttpHeaders::set(std::string_view name, std::string value) {
    std::vector<std::string> values;
    values.push_back(std::move(value));
    set(name, std::move(values));
}

// Replaces every value of a name already present (matched ignoring ASCII case) and keeps its
// position. Otherwise it appends the name in lowercase. For example, set("Accept", "x") followed
// by set("accept", "y") leaves one entry, "accept": ["y"].
void HttpHeaders::set(std::string_view name, std::vector<std::string> values) {
    for (auto& entry : entries_) {
        if (asciiIEquals(entry.name, name)) {
            entry.values = std::move(values);
            return;
        }
    }
    entries_.push_back(Entry{asciiLowered(name), std::move(values)});
}

// Unlike set, this keeps the earlier values: add("Vary", "a") then add("vary", "b") gives "vary":
// ["a", "b"].
void HttpHeaders::add(std::string_view name, std::string value) {
    for (auto& entry : entries_) {
        if (asciiIEquals(entry.name, name)) {
            entry.values.push_back(std::move(value));
            return;
        }
    }
    entries_.push_back(Entry{asciiLowered(name), {std::move(value)}});
}

// A second line with the same name replaces the first: "X: a" then "X: b" leaves ["b"].
void HttpHeaders::setFromLine(std::string_view name, std::string_view value) {
    std::string lower = asciiLowered(name);
    auto values = splitValue(lower, value);
    set(lower, std::move(values));
}

void HttpHeaders::erase(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return asciiIEquals(e.name, name); });
}

const std::vector<std::string>* HttpHeaders::find(std::string_view name) const {
    for (const auto& entry : entries_)
        if (asciiIEquals(entry.name, name)) return &entry.values;
    return nullptr;
}

// An absent name and a name whose first value is empty both give an empty view, so the result
// cannot tell them apart.
std::string_view HttpHeaders::first(std::string_view name) const {
    const auto* values = find(name);
    return (values && !values->empty()) ? std::string_view((*values)[0]) : std::string_view();
}

// Compares whole stored values. Because values were split on commas, "Connection: Keep-Alive,
// Upgrade" matches "upgrade", while "Upgrade " with a trailing blank would not.
bool HttpHeaders::hasValueIgnoreCase(std::string_view name, std::string_view value) const {
    const auto* values = find(name);
    if (!values) return false;
    for (const auto& v : *values)
        if (asciiIEquals(v, value)) return true;
    return false;
}

// Has the same effect as setFromLine, but it compares names exactly, since every stored name is
// already lowercase.
void HttpHeadersBuilder::line(std::string_view name, std::string_view value) {
    std::string lower = asciiLowered(name);
    auto values = splitValue(lower, value);
    auto& entries = headers_.entries_;
    // Up to 32 distinct names are found by a linear scan. At the 33rd, index_ is built once from
    // all 32 existing entries, and from then on it must map every name to its position in
    // entries_.
    constexpr std::size_t kLinearNames = 32;  // few names: a scan beats hashing
    if (entries.size() < kLinearNames) {
        for (auto& entry : entries) {
            if (entry.name == lower) {
                entry.values = std::move(values);
                return;
            }
        }
        entries.push_back(HttpHeaders::Entry{std::move(lower), std::move(values)});
        return;
    }
    if (index_.empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i) index_.emplace(entries[i].name, i);
    }
    // A new name is indexed at entries.size(), which is exactly the position the following
    // push_back gives it; a name already indexed only has its values replaced.
    auto [it, inserted] = index_.try_emplace(lower, entries.size());
    if (inserted) {
        entries.push_back(HttpHeaders::Entry{std::move(lower), std::move(values)});
    } else {
        entries[it->second].values = std::move(values);
    }
}

// Strips the fragment at the first '#', then the query at the first '?' of what remains. A target
// starting with '/' (origin form) or holding no colon is kept whole as the path, for example "*"
// or "/a?b".
HttpUrl parseRequestTarget(std::string_view target) {
    HttpUrl url;
    std::string_view rest = target;
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.anchor = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    if (!rest.empty() && rest[0] != '/') {
        auto colon = rest.find(':');
        bool validScheme = colon != std::string_view::npos && colon > 0;
        for (std::size_t i = 0; validScheme && i < colon; ++i) {
            char c = rest[i];
            validScheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        }
        if (validScheme) {
            url.scheme = rest.substr(0, colon);
            rest = rest.substr(colon + 1);
            // Without "//" the remainder is taken as an opaque path: "mailto:a@b" gives scheme
            // "mailto" and path "a@b".
            if (rest.substr(0, 2) == "//") {
                rest = rest.substr(2);
                auto slash = rest.find('/');
                std::string_view authority = rest.substr(0, slash);
                // Without a slash after the authority, the path is empty.
                rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
                // Userinfo ends at the last '@' of the authority, and the username ends at its
                // first ':'.
                auto at = authority.rfind('@');
                if (at != std::string_view::npos) {
                    std::string_view userinfo = authority.substr(0, at);
                    authority = authority.substr(at + 1);
                    auto userColon = userinfo.find(':');
                    url.username = userinfo.substr(0, userColon);
                    if (userColon != std::string_view::npos) url.password = userinfo.substr(userColon + 1);
                }
                auto portColon = authority.rfind(':');
                auto bracket = authority.rfind(']');
                // A colon counts as the port separator only after any ']', so "[::1]:80" gives
                // hostname "[::1]" and port "80", while "[::1]" alone gets no port. The brackets
                // stay in the hostname.
                if (portColon != std::string_view::npos && (bracket == std::string_view::npos || bracket < portColon)) {
                    url.port = authority.substr(portColon + 1);
                    authority = authority.substr(0, portColon);
                }
                url.hostname = authority;
            } else {
                url.opaque = true;
            }
        }
    }
    url.path = rest;
    return url;
}

// Decodes each "%XX" of two hex digits into one byte. A '%' that is not followed by two hex digits
// is copied as it is ("%zz", or a "%4" at the end). '+' is not changed. Decoding runs once:
// "%2541" becomes "%41", not "A".
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexDigitValue(text[i + 1]);
            int lo = hexDigitValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Pairs are separated by '&'. Each key is percent-decoded before being compared exactly with name,
// and the first match wins. A key without '=' yields an empty string, and an absent one yields
// nullopt. For example, "a=1&b=x%20y" with "b" gives "x y".
std::optional<std::string> queryParameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        std::size_t eq = pair.find('=');
        std::string key = percentDecode(pair.substr(0, eq));
        if (key != name) continue;
        return eq == std::string_view::npos ? std::string{} : percentDecode(pair.substr(eq + 1));
    }
    return std::nullopt;
}

// Returns every value of the named cookie in order, across all stored cookie lines. For example,
// "a=1; b=\"x\"; a=2" gives ["1", "2"] for "a" and ["x"] for "b". Names are compared exactly after
// trimming blanks, pieces without '=' are skipped, and values are not percent-decoded.
std::vector<std::string> cookieValues(const HttpHeaders& headers, std::string_view name) {
    std::vector<std::string> values;
    const auto* lines = headers.find("cookie");
    if (!lines) return values;
    auto trim = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        return text;
    };
    for (const std::string& line : *lines) {
        std::string_view rest = line;
        while (!rest.empty()) {
            std::size_t semicolon = rest.find(';');
            std::string_view pair = rest.substr(0, semicolon);
            rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
            std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
            std::string_view value = trim(pair.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            values.emplace_back(value);
        }
    }
    return values;
}

HttpSession newSession(std::shared_ptr<void> context, std::string restPath, HttpRequest request) {
    return HttpSession{std::move(restPath), std::move(request), std::move(context)};
}

// The code followed by its reason phrase, for example "404 Not Found". An unlisted code such as
// 299 gives just "299".
std::string httpStatusText(int status) {
    const char* reason = nullptr;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non-Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Request Entity Too Large"; break;
        case 414: reason = "Request-URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Requested Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    std::string text = std::to_string(status);
    if (reason) {
        text += ' ';
        text += reason;
    }
    return text;
}

// Title-cases a header name. The first character is uppercased, and each run of '-' or '_' becomes
// one '-' whose next character is uppercased. An uppercase letter inside the name starts a new
// word. Examples: "content-type" gives "Content-Type", "x__request_id" gives "X-Request-Id",
// "contentType" gives "Content-Type" and "etag" gives "Etag". The extra four reserved characters
// leave room for inserted dashes.
std::string httpHeaderCase(std::string_view name) {
    std::string out;
    if (name.empty()) return out;
    out.reserve(name.size() + 4);
    out += asciiUpper(name[0]);
    bool upperNext = false;
    for (std::size_t i = 1; i < name.size(); ++i) {
        char c = name[i];
        if (c == '-' || c == '_') {
            if (!upperNext) {
                out += '-';
                upperNext = true;
            }
        } else if (c >= 'A' && c <= 'Z') {
            if (!upperNext) out += '-';
            out += c;
            upperNext = false;
        } else if (upperNext) {
            out += asciiUpper(c);
            upperNext = false;
        } else {
            out += c;
        }
    }
    return out;
}

std::string replyHead(int status, const HttpHeaders& headers, std::size_t bodyLength) {
    std::string head;
    head.reserve(128);
    head += "HTTP/1.1 ";
    head += httpStatusText(status);
    head += "\r\n";
    // Each value of a name is written as a line of its own rather than joined with commas. Any
    // stored content-length is skipped, so the single Content-Length written below always matches
    // bodyLength.
    for (const auto& entry : headers) {
        if (entry.name == "content-length") continue;
        std::string written = httpHeaderCase(entry.name);
        for (const auto& value : entry.values) {
            head += written;
            head += ": ";
            head += value;
            head += "\r\n";
        }
    }
    head += "Content-Length: ";
    char digits[24];
    // A 64-bit size needs at most 20 digits, so the 24-character buffer always fits and ec needs
    // no check.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, bodyLength);
    (void)ec;
    head.append(digits, end);
    head += "\r\n\r\n";
    return head;
}

// This function is not a coroutine, so a missing connection throws at the call itself rather than
// when the result is awaited. The body is copied into a string that the returned awaitable owns,
// so the caller's view need only live until this call returns.
asio::awaitable<void> respond(HttpSession& session, int status, std::string_view body, const HttpHeaders& headers) {
    if (!session.httpRequest.connection) throw std::logic_error("respond: the request has no connection");
    return writeReply(session.httpRequest.connection, replyHead(status, withReplyHeaders(session, headers), body.size()),
                      std::string(body));
}

// The body is the status text itself, for example "404 Not Found". It is copied before text goes
// out of scope.
asio::awaitable<void> respond(HttpSession& session, int status, const HttpHeaders& headers) {
    std::string text = httpStatusText(status);
    return respond(session, status, std::string_view(text), headers);
}

asio::awaitable<void> respondJson(HttpSession& session, int status, const Json& value, HttpHeaders headers) {
    if (!session.httpRequest.connection) throw std::logic_error("respond: the request has no connection");
    headers = withReplyHeaders(session, std::move(headers));
    // Set after the merge, so it overrides any content-type given by the caller or by the session.
    headers.set("content-type", "application/json");
    std::string body = value.dump();
    std::string head = replyHead(status, headers, body.size());
    return writeReply(session.httpRequest.connection, std::move(head), std::move(body));
}

}  // namespace quillserver
