#include "quillserver/http_connection.h"

#include "utils/env_limit.h"
#include "utils/log.h"

#include <algorithm>
#include <string_view>

using tavrin::utils::limitFromEnvironment;

namespace quillserver {

HttpTimeouts httpTimeoutsFromEnvironment() {
    constexpr std::string_view kWho = "HTTP server";
    HttpTimeouts timeouts;
    timeouts.header = limitFromEnvironment(kHeaderTimeoutVariable, kHeaderTimeout, kWho);
    timeouts.body = limitFromEnvironment(kBodyTimeoutVariable, kBodyTimeout, kWho);
    timeouts.idle = limitFromEnvironment(kIdleTimeoutVariable, kIdleTimeout, kWho);
    timeouts.write = limitFromEnvironment(kWriteTimeoutVariable, kWriteTimeout, kWho);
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
