#include "quillserver/http_connection.h"

#include "utils/log.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

using tavrin::utils::writeLogLine;

namespace quillserver {

namespace {

// The variable's value as a time limit; `fallback` when it is unset or not a whole number of
// milliseconds above 0 (then said on one log line).
std::chrono::milliseconds timeoutFromEnvironment(const char* name, std::chrono::milliseconds fallback) {
    const char* raw = std::getenv(name);
    if (!raw) return fallback;
    std::string_view text(raw);
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) {
        writeLogLine("HTTP server: ignoring " + std::string(name) + "=" + std::string(text) +
                     " (not a whole number of milliseconds above 0)");
        return fallback;
    }
    return std::chrono::milliseconds(value);
}

}  // namespace

HttpTimeouts httpTimeoutsFromEnvironment() {
    HttpTimeouts timeouts;
    timeouts.header = timeoutFromEnvironment(kHeaderTimeoutVariable, kHeaderTimeout);
    timeouts.body = timeoutFromEnvironment(kBodyTimeoutVariable, kBodyTimeout);
    timeouts.idle = timeoutFromEnvironment(kIdleTimeoutVariable, kIdleTimeout);
    timeouts.write = timeoutFromEnvironment(kWriteTimeoutVariable, kWriteTimeout);
    return timeouts;
}

HttpConnection::HttpConnection(asio::ip::tcp::socket s) : socket(std::move(s)), watchdog_(socket.get_executor()) {}

void HttpConnection::expect(Wait wait, std::chrono::milliseconds limit) {
    wait_ = wait;
    deadline_ = std::chrono::steady_clock::now() + limit;
    timedOut_ = false;
}

void HttpConnection::close() {
    if (!socket.is_open()) return;
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void HttpConnection::watch(const std::shared_ptr<HttpConnection>& connection, std::chrono::milliseconds period) {
    connection->period_ = std::max(period, std::chrono::milliseconds(1));
    connection->check(connection);
}

// The timer wakes at the deadline of the wait in progress, or after one period when that is
// sooner. Every limit is at least one period, so a wait started between two wakes never has its
// deadline before the next wake: setting a deadline costs no timer operation.
void HttpConnection::check(const std::shared_ptr<HttpConnection>& self) {
    if (!socket.is_open()) return;  // closed, or taken over by a handler
    auto now = std::chrono::steady_clock::now();
    if (wait_ != Wait::None && now >= deadline_) {
        Wait late = wait_;
        wait_ = Wait::None;
        if (late == Wait::Header || late == Wait::Body) {
            // The reader answers the client (408) before closing.
            timedOut_ = true;
            boost::system::error_code ignored;
            socket.cancel(ignored);
        } else {
            close();
            return;
        }
    }
    auto next = now + period_;
    if (wait_ != Wait::None && deadline_ < next) next = deadline_;
    watchdog_.expires_at(next);
    watchdog_.async_wait([weak = std::weak_ptr<HttpConnection>(self)](boost::system::error_code ec) {
        if (ec) return;
        if (auto connection = weak.lock()) connection->check(connection);
    });
}

}  // namespace quillserver
