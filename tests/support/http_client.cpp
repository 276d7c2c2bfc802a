/*
 * Drives one loopback socket per HttpClient and builds and parses raw HTTP/1.1 bytes. Bytes read
 * but not yet handed out stay in pending_; readReply takes exactly one reply from it and leaves
 * any following bytes for the next readReply, readAll or peerClosed. eof_ is set when recv reports
 * a close or error, and ends readAll. exchange and httpExchange wrap one request on a fresh
 * client, and parseReply splits raw bytes into status, head and body.
 */
#include "support/http_client.h"

#include "support/net_capture.h"
#include "utils/hex.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

using namespace tavrin::utils;

namespace testsupport {

using Clock = std::chrono::steady_clock;

HttpClient::HttpClient(std::uint16_t port, bool connectNow, std::string source)
    : port_(port), source_(std::move(source)) {
    fd_ = loopbackSocket(source_);
    if (!connectNow) return;
    // A throwing constructor runs no destructor, so the descriptor is closed here before
    // rethrowing.
    try {
        connect();
    } catch (...) {
        close();
        throw;
    }
}

HttpClient::~HttpClient() { close(); }

void HttpClient::connect() { connectLoopback(fd_, port_); }

void HttpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Setting -1 keeps a later close() or the destructor from closing a descriptor number reused
    // elsewhere.
    fd_ = -1;
}

void HttpClient::reset() {
    // Linger on with a zero timeout makes close() send a reset and drop unsent data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void HttpClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool HttpClient::send(std::string_view bytes) {
    // send may write only part, so it loops over the rest.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool HttpClient::readSome(std::string& out, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // A negative wait becomes 0, so poll returns at once instead of blocking without end.
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly close (0) and an error both mark the peer as gone.
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::string HttpClient::readAll(std::chrono::milliseconds wait) {
    // Bytes left over by readReply come first.
    std::string out = std::move(pending_);
    pending_.clear();
    const auto deadline = Clock::now() + wait;
    while (!eof_ && Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!readSome(out, left)) break;
    }
    return out;
}

std::string HttpClient::readReply(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    std::string& buf = pending_;
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // When time runs out before the head is complete, everything buffered is returned as the
        // partial reply.
        if (left().count() <= 0 || !readSome(buf, left())) return take(buf.size());
    }
    const std::size_t headerEnd = end + 4;
    std::size_t length = 0;
    const auto cl = buf.find("Content-Length: ");
    // Only a header spelled exactly "Content-Length: " inside the head counts. With the head
    // ending at 38 and length 5, 43 bytes are taken and any further bytes stay buffered.
    if (cl != std::string::npos && cl < headerEnd) length = std::stoul(buf.substr(cl + 16));
    while (buf.size() < headerEnd + length) {
        if (left().count() <= 0 || !readSome(buf, left())) break;
    }
    return take(std::min(buf.size(), headerEnd + length));
}

bool HttpClient::peerClosed(std::chrono::milliseconds wait) {
    // Buffered bytes not yet read mean the peer's data is not used up, so this is false without
    // reading.
    if (!pending_.empty()) return false;
    std::string extra;
    readSome(extra, wait);
    // Whatever arrived while checking is kept for later reads.
    pending_ += extra;
    return eof_ && extra.empty();
}

std::string HttpClient::take(std::size_t n) {
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
}

Json HttpReply::json() const { return body.empty() ? Json() : parseJson(body); }

std::vector<std::string> HttpReply::header(std::string_view name) const {
    std::vector<std::string> values;
    // Starts after the status line; each later line is examined in turn.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const std::size_t start = at + 2;
        at = head.find("\r\n", start);
        const std::string line = head.substr(start, at == std::string::npos ? std::string::npos : at - start);
        const std::size_t colon = line.find(':');
        // The colon must sit at the name's length, e.g. at 4 for "Host".
        if (colon != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < colon && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (!same) continue;
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        values.push_back(value == std::string::npos ? std::string() : line.substr(value));
    }
    return values;
}

Json rpcError(int code, const std::string& message) { return Json{{"error", {{"code", code}, {"message", message}}}}; }

HttpReply parseReply(const std::string& raw) {
    HttpReply reply;
    const auto end = raw.find("\r\n\r\n");
    // Without a blank line the whole text is the head and the body stays empty.
    reply.head = raw.substr(0, end);
    if (end != std::string::npos) reply.body = raw.substr(end + 4);
    // At least 12 bytes ensures the three status digits are there before parsing.
    if (raw.rfind("HTTP/1.1 ", 0) == 0 && raw.size() >= 12) reply.status = std::stoi(raw.substr(9, 3));
    return reply;
}

std::string exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds wait,
                     const std::string& source) {
    // A failed connect propagates; the connection closes when the client leaves scope.
    HttpClient client(port, true, source);
    client.send(request);
    return client.readReply(wait);
}

HttpReply httpExchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds wait,
                       const std::string& source) {
    return parseReply(exchange(port, request, wait, source));
}

std::string postRequest(std::string_view target, std::string_view body, std::string_view extraHeaders) {
    // Each extra header line must end in CRLF, since it goes right before Content-Length.
    std::string r = "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extraHeaders) +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return r;
}

std::string urlEncode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += tavrin::utils::kUpperHexDigits[c >> 4];
            out += tavrin::utils::kUpperHexDigits[c & 15];
        }
    }
    return out;
}

}  // namespace testsupport
