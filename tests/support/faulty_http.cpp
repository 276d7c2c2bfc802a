/*
 * Runs a misbehaving HTTP server on a loopback port in one background thread. loop rebuilds its
 * poll list on every pass: first the eventfd that the destructor writes to stop it, then the
 * listening socket, then each connection. A connection is polled for writing while it has answer
 * bytes left, and otherwise for reading. It is read until the header and the Content-Length body
 * are complete. Its target is then recorded under the mutex for requests and targets, and the mode
 * picks the answer. Finished or failed connections are closed after the pass, and new ones are
 * accepted last so that the indexes of the pass stay valid.
 */
#include "support/faulty_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

FaultyHttpServer::FaultyHttpServer(Mode mode, std::size_t bodySize) : mode_(mode), bodySize_(bodySize) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0)
        throw std::runtime_error("FaultyHttpServer: cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket was bound to port 0, so the port the kernel picked is read back for url().
    port_ = ntohs(addr.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
}

FaultyHttpServer::~FaultyHttpServer() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

std::string FaultyHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::size_t FaultyHttpServer::requests() {
    std::lock_guard lock(mutex_);
    return targets_.size();
}

std::vector<std::string> FaultyHttpServer::targets() {
    std::lock_guard lock(mutex_);
    return targets_;
}

void FaultyHttpServer::loop() {
    struct Conn {
        int fd;
        std::string in;
        std::string out;  // left to write
        std::size_t filler = 0;  // body bytes still to write after `out`
    };
    std::vector<Conn> conns;
    std::size_t redirects = 0;
    // One 64 KiB block of 'x' feeds every body, so a body of any size needs no buffer of its own.
    const std::string chunk(64 * 1024, 'x');
    for (;;) {
        std::vector<pollfd> polls{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (auto& c : conns) {
            const bool writing = !c.out.empty() || c.filler > 0;
            polls.push_back({c.fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0});
        }
        if (::poll(polls.data(), polls.size(), 1000) < 0 && errno != EINTR) break;
        if (polls[0].revents) break;
        // Only connections that existed when the list was built have a poll entry, starting at
        // index 2 after the eventfd and the listener.
        const std::size_t polled = polls.size() - 2;
        std::vector<bool> finished(conns.size(), false);
        for (std::size_t i = 0; i < polled; ++i) {
            Conn& c = conns[i];
            const short ev = polls[i + 2].revents;
            if (ev == 0) continue;
            // While a connection has anything left to send it is not read, so any bytes the peer
            // sends after its request are ignored.
            if (!c.out.empty() || c.filler > 0) {
                // Writing the answer; a peer that goes away ends it.
                if (!c.out.empty()) {
                    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0) {
                        // EAGAIN leaves the connection for the next pass. Any other send error
                        // closes it.
                        finished[i] = errno != EAGAIN;
                        continue;
                    }
                    c.out.erase(0, static_cast<std::size_t>(n));
                } else {
                    // Each send takes at most 64 KiB. For example, a body of 100000 bytes goes out
                    // as 65536 and then 34464 bytes, or in smaller pieces when send writes less.
                    const std::size_t size = std::min(c.filler, chunk.size());
                    ssize_t n = ::send(c.fd, chunk.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n < 0) {
                        finished[i] = errno != EAGAIN;
                        continue;
                    }
                    c.filler -= static_cast<std::size_t>(n);
                }
                // The connection is closed once the header and the whole body are written, as the
                // Connection: close header announces.
                finished[i] = c.out.empty() && c.filler == 0;
                continue;
            }
            char buffer[8192];
            ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) {
                // n == 0 is the peer's end of stream, and any read error other than EAGAIN also
                // ends the connection. A peer that closes before sending a whole request is never
                // recorded.
                finished[i] = n == 0 || errno != EAGAIN;
                continue;
            }
            c.in.append(buffer, static_cast<std::size_t>(n));
            const auto end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::size_t length = 0;
            // Only a Content-Length header that comes before the blank line counts. The match is
            // case-sensitive and needs exactly one space after the colon.
            if (auto at = c.in.find("Content-Length: "); at != std::string::npos && at < end)
                length = std::strtoul(c.in.c_str() + at + 16, nullptr, 10);
            // Waits for the whole body. For example, with the blank line found at 100 and a length
            // of 20, 124 bytes are needed.
            if (c.in.size() < end + 4 + length) continue;
            const auto sp = c.in.find(' ');
            // The target is the text between the first and second spaces of the request line, for
            // example "/uplink" from "POST /uplink HTTP/1.1".
            const std::string target = c.in.substr(sp + 1, c.in.find(' ', sp + 1) - sp - 1);
            {
                std::lock_guard lock(mutex_);
                targets_.push_back(target);
            }
            if (mode_ == Mode::Reset) {
                // Lingering with a zero time makes the close send a reset instead of an orderly
                // end.
                linger hard{1, 0};  // close with a reset
                ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                finished[i] = true;
            } else if (mode_ == Mode::RedirectForever) {
                // Each redirect points to a new path, /hop/1, /hop/2 and so on, with one count
                // shared by all connections.
                c.out = "HTTP/1.1 307 Temporary Redirect\r\nLocation: /hop/" + std::to_string(++redirects) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            } else {
                c.out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize_) + "\r\nConnection: close\r\n\r\n";
                c.filler = bodySize_;
            }
        }
        // Walks backwards so that erasing an element does not shift the indexes still to be
        // visited.
        for (std::size_t i = conns.size(); i-- > 0;) {
            if (i < finished.size() && finished[i]) {
                ::close(conns[i].fd);
                conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        // Accepts every pending connection. The non-blocking listener fails once none is left,
        // which ends the inner loop.
        if (polls[1].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                conns.push_back({fd, {}, {}, 0});
            }
        }
    }
    // Connections still open at shutdown are closed without finishing their answers.
    for (auto& c : conns) ::close(c.fd);
}

}  // namespace testsupport
