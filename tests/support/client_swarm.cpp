/*
 * Drives many loopback TCP client connections to one port from one thread, for load tests. `open`
 * connects `n` blocking sockets and switches each to non-blocking. `send` and `sendRepeated` only
 * queue output on a connection, and nothing is written until `run`. `run` polls every live
 * connection at most 20 ms at a time, calling `tick` about every 20 ms. It hands ready sockets to
 * `pump`, which appends received bytes to `in` and writes queued output. `run` returns true once
 * `done` says so or, without `done`, once no open connection is still unclosed or has output
 * pending; it returns false at the timeout.
 */
#include "support/client_swarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// The target size of each refill from a repeated line. The last line appended can push past it;
// with a 1000-byte line, the refill stops at 66 000 bytes.
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

ClientSwarm::ClientSwarm(int port) : port_(port) {}

ClientSwarm::~ClientSwarm() { closeAll(); }

void ClientSwarm::open(std::size_t n) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            int e = errno;
            ::close(fd);
            throw std::runtime_error(std::string("connect: ") + std::strerror(e));
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        Conn c;
        c.fd = fd;
        conns_.push_back(std::move(c));
    }
}

// The bytes are only appended to `out`; `run` writes them.
void ClientSwarm::send(std::size_t i, const std::string& bytes) { conns_[i].out += bytes; }

// `total` counts bytes, not lines, and the last copy can be cut short. A 10-byte line with total
// 25 sends two whole lines and 5 bytes.
void ClientSwarm::sendRepeated(std::size_t i, const std::string& line, std::size_t total) {
    conns_[i].repeat = line;
    conns_[i].repeatLeft = total;
}

std::size_t ClientSwarm::closedCount() const {
    return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.closed; }));
}

void ClientSwarm::pump(Conn& c, short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // A zero return means the peer closed; any error other than would-block or EINTR also
            // marks the connection closed.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c.closed = true;
            break;
        }
    }
    while ((revents & POLLOUT) && pending(c)) {
        // A refill starts only once every byte of `out` has been sent, including bytes queued by
        // `send`, so output is never reordered.
        if (c.outPos == c.out.size()) {  // refill from the repeated line
            c.out.clear();
            c.outPos = 0;
            while (c.out.size() < kChunk && c.repeatLeft > 0) {
                std::size_t take = std::min(c.repeat.size(), c.repeatLeft);
                c.out.append(c.repeat, 0, take);
                c.repeatLeft -= take;
            }
        }
        ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
        if (n > 0) {
            c.outPos += static_cast<std::size_t>(n);
            c.sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        c.sendFailed = true;
    }
}

bool ClientSwarm::run(std::chrono::milliseconds timeout, const std::function<bool()>& done,
                      const std::function<void()>& tick) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto nextTick = std::chrono::steady_clock::now();
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        // The first pass always ticks, because `nextTick` starts at the current time.
        if (tick && now >= nextTick) {
            tick();
            nextTick = now + std::chrono::milliseconds(20);
        }
        if (done) {
            if (done()) return true;
        } else if (std::none_of(conns_.begin(), conns_.end(),
                                [this](const Conn& c) { return c.fd >= 0 && (!c.closed || pending(c)); })) {
            return true;
        }
        if (now >= deadline) return false;
        fds.clear();
        which.clear();
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            Conn& c = conns_[i];
            // A connection closed by the peer stays polled for writing only while output is
            // pending.
            if (c.fd < 0 || (c.closed && !pending(c))) continue;
            short events = c.closed ? 0 : POLLIN;
            if (pending(c)) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
            which.push_back(i);
        }
        // The wait is capped at 20 ms so that `tick`, `done` and the deadline are rechecked often;
        // it is clamped at 0 once the deadline is past.
        int wait = static_cast<int>(std::min<long long>(
            20, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()));
        int ready = ::poll(fds.data(), fds.size(), std::max(wait, 0));
        // A timeout or a `poll` error just loops back to the checks above.
        if (ready <= 0) continue;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents) pump(conns_[which[k]], fds[k].revents);
        }
    }
}

void ClientSwarm::reset(std::size_t i) {
    Conn& c = conns_[i];
    if (c.fd < 0) return;
    // A zero linger time makes `close` reset the connection instead of closing it in order.
    // Setting `fd` to -1 makes repeat calls do nothing.
    linger l{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c.fd);
    c.fd = -1;
}

void ClientSwarm::close(std::size_t i) {
    Conn& c = conns_[i];
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
}

void ClientSwarm::closeAll() {
    for (std::size_t i = 0; i < conns_.size(); ++i) close(i);
}

}  // namespace testsupport
