/*
 * Tests for the HTTP session helpers: header-name casing, status lines, reply-head layout, the
 * header collection and its builder, Cookie parsing and request-target parsing. Each test calls
 * the free functions or value types directly with table-driven cases, so no socket or server is
 * involved.
 */
#include "quillserver/http_connection.h"
#include "quillserver/http_session.h"

#include <gtest/gtest.h>

using namespace quillserver;

TEST(QsHttpSession, HeaderCase) {
    // Each row pairs a raw name with its written form. Words split at "-", "_" or an uppercase
    // letter, and runs of separators collapse to one dash. Each word gets a capital first letter
    // and a lowercase rest. A name starting with a dash, as in "-x", is left unchanged, and a
    // digit is not capitalized.
    const std::pair<const char*, const char*> table[] = {
        {"", ""},
        {"content-type", "Content-Type"},
        {"location", "Location"},
        {"access-control-allow-origin", "Access-Control-Allow-Origin"},
        {"access-control-max-age", "Access-Control-Max-Age"},
        {"content_type", "Content-Type"},
        {"contentType", "Content-Type"},
        {"content__length", "Content-Length"},
        {"x--y", "X-Y"},
        {"Content-Type", "Content-Type"},
        {"ETag", "E-Tag"},
        {"CONTENT-TYPE", "C-O-N-T-E-N-T-T-Y-P-E"},
        {"x-", "X-"},
        {"-x", "-x"},
        {"a-1b", "A-1b"},
    };
    for (const auto& [name, written] : table) EXPECT_EQ(httpHeaderCase(name), written) << name;
}

TEST(QsHttpSession, StatusTexts) {
    // Known codes carry their reason phrase; codes without one, such as 299 and 999, are written
    // as the bare number.
    const std::pair<int, const char*> table[] = {
        {200, "200 OK"}, {302, "302 Found"}, {400, "400 Bad Request"}, {403, "403 Forbidden"},
        {404, "404 Not Found"}, {411, "411 Length Required"}, {413, "413 Request Entity Too Large"},
        {417, "417 Expectation Failed"}, {500, "500 Internal Server Error"}, {299, "299"}, {999, "999"},
    };
    for (const auto& [status, text] : table) EXPECT_EQ(httpStatusText(status), text);
}

TEST(QsHttpSession, ReplyHeadLayout) {
    EXPECT_EQ(replyHead(200, {}, 0), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(replyHead(299, {}, 3), "HTTP/1.1 299\r\nContent-Length: 3\r\n\r\n");
    HttpHeaders headers;
    headers.set("content-type", "application/json");
    headers.add("Set-Cookie", "a=1");
    headers.add("set-cookie", "b=2");
    headers.set("Content-Length", "999");  // never written: the computed length is
    // Headers come out in insertion order with their written casing, and each added value gets its
    // own line. Content-Length comes last and carries the length passed in.
    EXPECT_EQ(replyHead(404, headers, 49),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
              "Content-Length: 49\r\n\r\n");
}

TEST(QsHttpSession, HeaderCollectionRules) {
    HttpHeaders h;
    // setFromLine splits on commas and trims only leading whitespace, so "application/json " keeps
    // its trailing space. A Cookie value is kept as one unsplit value.
    h.setFromLine("Accept", "text/html,  application/json , */*");
    h.setFromLine("Cookie", "  a=1, b=2; c=3");
    h.setFromLine("X-Twice", "first");
    // A second line for the same name, in any case, replaces the earlier values rather than
    // appending to them.
    h.setFromLine("x-twice", "second, third");
    ASSERT_NE(h.find("ACCEPT"), nullptr);
    EXPECT_EQ(*h.find("accept"), (std::vector<std::string>{"text/html", "application/json ", "*/*"}));
    EXPECT_EQ(*h.find("cookie"), (std::vector<std::string>{"a=1, b=2; c=3"}));
    EXPECT_EQ(*h.find("X-TWICE"), (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(h.size(), 3u);
    // Names are stored lowercased, and the first name inserted is the first one iterated.
    EXPECT_EQ(h.begin()->name, "accept");
    EXPECT_TRUE(h.hasValueIgnoreCase("x-twice", "THIRD"));
    EXPECT_FALSE(h.contains("missing"));
    EXPECT_EQ(h.first("missing"), "");

    HttpHeadersBuilder builder;
    builder.line("Connection", "keep-alive, Upgrade");
    builder.line("Host", "a");
    // The builder follows the same replace rule, so "HOST" overwrites "Host" and names() still
    // counts 2.
    builder.line("HOST", "b");
    EXPECT_EQ(builder.names(), 2u);
    HttpHeaders built = builder.take();
    EXPECT_EQ(*built.find("host"), std::vector<std::string>{"b"});
    EXPECT_TRUE(built.hasValueIgnoreCase("connection", "upgrade"));
}

TEST(QsHttpSession, CookieValues) {
    struct Case {
        const char* header;  // null: no Cookie header
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"id=1", {"1"}},
        {"a=x; id=1; b=y", {"1"}},
        {"id=1;id=2", {"1", "2"}},  // the order sent
        {"  id = \"q\" ", {"q"}},
        {"id=", {""}},
        {"ID=1; xid=2; id2=3; id", {}},  // names compared exactly; a pair needs its "="
        {"id=a=b, c", {"a=b, c"}},     // a value keeps what follows its first "="
    };
    for (const Case& c : cases) {
        HttpHeaders h;
        if (c.header) h.setFromLine("Cookie", c.header);
        EXPECT_EQ(cookieValues(h, "id"), c.values) << (c.header ? c.header : "none");
    }
}

TEST(QsHttpSession, RequestTargets) {
    // An origin-form target splits at "?" and "#". An absolute-form target also yields the scheme,
    // the credentials, the host and the port.
    auto origin = parseRequestTarget("/rpc/v1/x?auth=1#frag");
    EXPECT_EQ(origin.path, "/rpc/v1/x");
    EXPECT_EQ(origin.query, "auth=1");
    EXPECT_EQ(origin.anchor, "frag");
    auto absolute = parseRequestTarget("http://u:p@host:8080/a/b?q");
    EXPECT_EQ(absolute.scheme, "http");
    EXPECT_EQ(absolute.username, "u");
    EXPECT_EQ(absolute.password, "p");
    EXPECT_EQ(absolute.hostname, "host");
    EXPECT_EQ(absolute.port, "8080");
    EXPECT_EQ(absolute.path, "/a/b");
    EXPECT_EQ(absolute.query, "q");
    // The asterisk form is kept as the path. "mailto:x", a scheme with no authority, is flagged
    // opaque.
    EXPECT_EQ(parseRequestTarget("*").path, "*");
    EXPECT_TRUE(parseRequestTarget("mailto:x").opaque);
}
