// The request record and reply pieces of a session, each against a rule it must keep. Input: the
// first line is a request target, every further line a header line "name:value"; the first byte
// also picks a reply status.
//   - parseRequestTarget: an origin-form target's path is the target up to its first '?' or '#';
//   - routing: the rest path is the trailing segments of the path;
//   - the header collection built for a request (linear-time builder) equals the one that the
//     replace rule gives line by line;
//   - httpHeaderCase never writes '_' or "--" after the first character;
//   - replyHead: status line, one line per header value, the computed Content-Length, blank line.
#include "fuzz_support.h"
#include "quillserver/http_connection.h"
#include "quillserver/http_session.h"
#include "quillserver/router.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace quillserver;

namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}

void checkTarget(std::string_view target) {
    HttpUrl url = parseRequestTarget(target);
    if (!target.empty() && target[0] == '/') {
        std::string_view expected = target.substr(0, target.find_first_of("?#"));
        if (url.path != expected) fuzzsupport::fail("origin-form path is not the target up to ? or #", target);
    }
    static const auto router = [] {
        Router<std::string> r("root");
        for (const char* path : {"ui", "health", "rpc", "rpc/v1", "a/b/c", "ws"}) r.mount(path, path);
        return r;
    }();
    auto match = router.route(url.path);
    auto segments = normalizedSplit(url.path);
    auto restSegments = normalizedSplit(match.rest);
    if (restSegments.size() > segments.size() ||
        match.rest != join(segments, segments.size() - restSegments.size()))
        fuzzsupport::fail("rest path is not the trailing segments of the path", url.path);
}

void checkHeaders(const std::vector<std::string_view>& lines) {
    HttpHeadersBuilder builder;
    HttpHeaders byRule;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        builder.line(line.substr(0, colon), line.substr(colon + 1));
        byRule.setFromLine(line.substr(0, colon), line.substr(colon + 1));
    }
    HttpHeaders built = builder.take();
    if (built.size() != byRule.size()) fuzzsupport::fail("builder and replace rule differ in names");
    auto a = built.begin();
    for (auto b = byRule.begin(); b != byRule.end(); ++a, ++b) {
        if (a->name != b->name || a->values != b->values) fuzzsupport::fail("builder and replace rule differ", b->name);
        if (!built.contains(b->name)) fuzzsupport::fail("a name is not found", b->name);
    }

    for (const auto& entry : built) {
        std::string written = httpHeaderCase(entry.name);
        std::string_view tail = std::string_view(written).substr(written.empty() ? 0 : 1);
        if (tail.find('_') != std::string_view::npos || tail.find("--") != std::string_view::npos)
            fuzzsupport::fail("header case left a separator run", written);
    }
}

void checkReplyHead(int status, const HttpHeaders& headers, std::size_t bodyLength) {
    std::string head = replyHead(status, headers, bodyLength);
    std::string first = "HTTP/1.1 " + httpStatusText(status) + "\r\n";
    std::string last = "Content-Length: " + std::to_string(bodyLength) + "\r\n\r\n";
    if (head.compare(0, first.size(), first) != 0) fuzzsupport::fail("status line", head);
    if (head.size() < first.size() + last.size() || head.compare(head.size() - last.size(), last.size(), last) != 0)
        fuzzsupport::fail("Content-Length line", head);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    std::size_t expected = 3;  // status, Content-Length, blank
    for (const auto& entry : headers)
        if (entry.name != "content-length") expected += entry.values.size();
    // A value or name with CR LF of its own adds lines; those come only from handlers, never from
    // the parsed request, so they are left out here.
    bool plain = true;
    for (const auto& entry : headers) {
        plain = plain && entry.name.find("\r\n") == std::string::npos;
        for (const auto& v : entry.values) plain = plain && v.find("\r\n") == std::string::npos;
    }
    if (plain && lines != expected) fuzzsupport::fail("reply head line count", head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto lines = splitLines(text);
    checkTarget(lines[0]);
    checkHeaders(lines);

    HttpHeaders headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::size_t colon = lines[i].find(':');
        if (colon != std::string_view::npos) headers.add(lines[i].substr(0, colon), std::string(lines[i].substr(colon + 1)));
    }
    int status = size > 0 ? 100 + data[0] * 2 : 200;
    checkReplyHead(status, headers, size);
    return 0;
}
