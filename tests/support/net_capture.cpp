/*
 * Gives tests loopback peers and port helpers. UdpCapture binds one or more consecutive UDP ports,
 * and HttpCapture listens on a kernel-chosen TCP port. Each runs one poll thread that stores what
 * arrives under `mutex_` and notifies `cv_` after every item, so the test thread can block in
 * waitFor or copy the list. A destructor writes the eventfd, which makes the thread leave its
 * loop, then joins it before closing the sockets the thread polls.
 */
#include "support/net_capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Reads back the port the kernel gave the socket, in host order; this is how a bind to port 0
// learns its port.
int boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A UDP socket bound to 127.0.0.1:port, or -1.
int bindUdp(int port) {
    // Nonblocking, so the receive loop can drain a socket with recvfrom until it fails rather than
    // block on an empty one.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int size = 4 << 20;  // room for bursts (the kernel caps it at rmem_max)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr = loopback(port);
    // A port already taken fails here; the socket is closed so the caller only ever sees -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Adds 1 to the eventfd counter, which makes it readable; each loop treats any event on it as the
// order to stop.
void wake(int fd) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The next port of [low, high] to try, one after the other for every test process of the machine:
// the tests running side by side share a counter in a locked file, so that two of them never pick
// the same port while the first has not bound it yet. A random one when the file cannot be used.
int nextCandidatePort(int low, int high, std::mt19937& random) {
    std::uniform_int_distribution<int> pick(low, high);
    // Computed once per process; the fixed name is what lets separate test processes meet at the
    // same counter file.
    static const std::string counterPath = (std::filesystem::temp_directory_path() / "tavrin-test-next-port").string();
    const int fd = ::open(counterPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return pick(random);
    int chosen = 0;
    // The exclusive lock makes read, increment and write one step across processes, so two
    // processes never read the same value.
    if (::flock(fd, LOCK_EX) == 0) {
        char text[16] = {};
        // Reads at most 15 characters so the buffer stays terminated; a new, empty file reads as
        // 0.
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        chosen = n > 0 ? std::atoi(text) : 0;
        // A value outside the range, such as 0 from a new file or one left by a caller with a
        // different range, restarts the sequence at a random port.
        if (chosen < low || chosen > high) chosen = pick(random);
        // Wraps at the top, e.g. low 10000 and high 32767: 12000 stores "12001", and 32767 stores
        // "10000".
        const std::string next = std::to_string(chosen < high ? chosen + 1 : low);
        // If the next value cannot be stored, the counter is not relied on and a random port is
        // used instead.
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, next.data(), next.size(), 0) < 0) chosen = pick(random);
        ::flock(fd, LOCK_UN);
    } else {
        chosen = pick(random);
    }
    ::close(fd);
    return chosen;
}

}  // namespace

int freeLoopbackPort(bool tcp) {
    // Below the kernel's range of ephemeral ports, from which a bind to port 0 and every outgoing
    // connection take theirs: a port found free there stays free until the test binds it, while a
    // free port within that range may go to any connection of a test running beside this one.
    int firstEphemeral = 32768, lastEphemeral = 60999;
    // The defaults stay when the file cannot be read; the file holds two numbers such as "32768
    // 60999".
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> firstEphemeral >> lastEphemeral;
    constexpr int kLowest = 10000;
    thread_local std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Counter ports are used only when at least 1000 ports lie below the ephemeral range, e.g.
        // 10000..32767 when that range starts at 32768. Otherwise port 0 lets the kernel choose.
        const int port = firstEphemeral > kLowest + 1000 ? nextCandidatePort(kLowest, firstEphemeral - 1, random) : 0;
        int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        // Free on every address, so that the test may bind it on any.
        sockaddr_in addr = loopback(port);
        // Binding INADDR_ANY fails if the port is taken on any address, not only on loopback.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        const int found = bound ? boundPort(fd) : 0;
        ::close(fd);
        if (bound) return found;
    }
    throw std::runtime_error("cannot bind a loopback port");
}

// Same probe with a UDP socket.
int unusedUdpPort() { return freeLoopbackPort(false); }

int loopbackSocket(const std::string& source, int receiveBuffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Set before any connect, so the buffer size is in place when the connection is set up.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot bind " + source);
        }
    }
    return fd;
}

void connectLoopback(int fd, int port) {
    sockaddr_in to = loopback(port);
    // On failure the socket is left open; closing it is the caller's job.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect failed");
}

HeldTcpPort::HeldTcpPort(int port, bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopback(port);
    socklen_t length = sizeof at;
    // Each step runs only if the one before succeeded. The final getsockname rewrites `at`, so a
    // requested port 0 turns into the port the kernel assigned.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), length) == 0 && (!listen || ::listen(fd_, 1) == 0) &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) == 0;
    // A port of 0 means the socket holds nothing usable.
    port_ = ok_ ? ntohs(at.sin_port) : 0;
}

HeldTcpPort::~HeldTcpPort() {
    // Closing the socket releases the port to other binders.
    if (fd_ >= 0) ::close(fd_);
}

void sendDatagram(int port, const std::string& datagram) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in to = loopback(port);
    // One sendto call, so the bytes travel as a single datagram; the socket is closed before any
    // throw so it is never left open.
    ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    if (n != static_cast<ssize_t>(datagram.size())) throw std::runtime_error("sendto failed");
}

// ---- UDP ----

UdpCapture::UdpCapture(int count, DatagramHandler onDatagram) : onDatagram_(std::move(onDatagram)) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> base(20000, 60000);
    for (int attempt = 0; attempt < 200 && fds_.empty(); ++attempt) {
        // With one port, base 0 lets the kernel choose, and the first attempt nearly always works.
        // With more, ports base..base+count-1 are tried, e.g. base 41000 and count 3 gives 41000,
        // 41001 and 41002.
        int first = count == 1 ? 0 : base(random);
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            int fd = bindUdp(first == 0 ? 0 : first + i);
            // The first taken port ends this base; the ports already bound are closed below and a
            // new base is drawn.
            if (fd < 0) break;
            fds.push_back(fd);
        }
        if (static_cast<int>(fds.size()) == count) {
            fds_ = fds;
        } else {
            for (int fd : fds) ::close(fd);
        }
    }
    if (fds_.empty()) throw std::runtime_error("cannot bind consecutive UDP ports");
    // Read back from the sockets, so the single-port case records the kernel's choice.
    for (int fd : fds_) ports_.push_back(boundPort(fd));
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because loop reads `fds_`, `ports_` and `wakeFd_` without the lock and they
    // must be set first.
    thread_ = std::thread([this] { loop(); });
}

UdpCapture::~UdpCapture() {
    wake(wakeFd_);
    thread_.join();
    // Closed only after the join, so the thread never polls a closed descriptor.
    for (int fd : fds_) ::close(fd);
    ::close(wakeFd_);
}

void UdpCapture::loop() {
    std::vector<pollfd> polls;
    // The pollfd at index i belongs to `ports_[i]`; the wake fd is appended last.
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    polls.push_back({wakeFd_, POLLIN, 0});
    // Large enough for any IPv4 UDP payload, so no datagram is cut short.
    char buffer[65536];
    for (;;) {
        // The 1 s timeout only makes the loop go round again; EINTR is retried, and any other poll
        // error ends the thread.
        if (::poll(polls.data(), polls.size(), 1000) < 0 && errno != EINTR) return;
        // Stops even when datagrams are still waiting; they are not read.
        if (polls.back().revents) return;
        for (std::size_t i = 0; i + 1 < polls.size(); ++i) {
            if (!(polls[i].revents & POLLIN)) continue;
            // Reads until recvfrom fails, usually with EAGAIN, so a burst that came together is
            // handled in one pass.
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                ssize_t n = ::recvfrom(polls[i].fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n < 0) break;
                Datagram d{ports_[i], std::string(buffer, static_cast<std::size_t>(n)), std::chrono::steady_clock::now(),
                           ntohs(from.sin_port)};
                // Runs outside the lock and before storing, so a waiter sees a datagram only after
                // its handler has returned.
                if (onDatagram_) onDatagram_(d);
                {
                    std::lock_guard lock(mutex_);
                    received_.push_back(std::move(d));
                }
                cv_.notify_all();
            }
        }
    }
}

bool UdpCapture::waitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is checked first, so a count that is already reached, or n of 0, returns true
    // at once.
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

std::vector<Datagram> UdpCapture::datagrams() {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t UdpCapture::count() {
    std::lock_guard lock(mutex_);
    return received_.size();
}

// ---- HTTP ----

std::string HttpRequestSeen::header(const std::string& name) const {
    // Compares whole names without regard to case and returns the first match. A missing header
    // and an empty value both give "".
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return "";
}

HttpCapture::HttpCapture(bool answer) : answer_(answer) {
    // Nonblocking, so the accept loop ends with EAGAIN once the backlog is empty.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = loopback(0);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = boundPort(listenFd_);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
}

// Connection sockets are closed by loop itself as it exits; only the listener and the eventfd
// remain for the destructor.
HttpCapture::~HttpCapture() {
    wake(wakeFd_);
    thread_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

std::string HttpCapture::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpCapture::loop() {
    struct Conn {
        int fd;
        std::string in;
        bool done = false;  // request read (and answered, or left unanswered)
    };
    std::vector<Conn> conns;
    for (;;) {
        // Rebuilt on every pass: [0] is the wake fd, [1] the listener, and [i+2] belongs to
        // `conns[i]`.
        std::vector<pollfd> polls{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        // A finished connection asks for no events, but poll still reports hang-up and error; that
        // is how a closed peer is noticed while an unanswered connection stays open.
        for (auto& c : conns) polls.push_back({c.fd, static_cast<short>(c.done ? 0 : POLLIN), 0});
        if (::poll(polls.data(), polls.size(), 1000) < 0 && errno != EINTR) break;
        if (polls[0].revents) break;
        const std::size_t polled = polls.size() - 2;  // connections accepted below wait for the next pass
        if (polls[1].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                conns.push_back({fd, {}});
                // Counted under the lock as each connection is accepted; waiters are notified once
                // after the whole batch.
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            cv_.notify_all();
        }
        // Only connections that were in this pass's poll set have a pollfd to read; ones accepted
        // above wait for the next pass.
        for (std::size_t i = 0; i < polled; ++i) {
            Conn& c = conns[i];
            if (c.done && polls[i + 2].revents) {
                // The peer is gone (a hang-up is reported whatever was asked): closed here too,
                // else every poll would return at once for it.
                ::close(c.fd);
                c.fd = -1;
                continue;
            }
            if (c.done || !(polls[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[8192];
            ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // EAGAIN only means no data yet. End of stream or another error finishes the
                // connection without recording a request.
                if (n < 0 && errno == EAGAIN) continue;
                c.done = true;  // peer gone before a whole request
                continue;
            }
            c.in.append(buffer, static_cast<std::size_t>(n));
            // Nothing is parsed until the blank line that ends the headers has arrived; each new
            // chunk parses the buffer again from its start.
            auto end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            HttpRequestSeen r;
            std::size_t lineEnd = c.in.find("\r\n");
            std::string requestLine = c.in.substr(0, lineEnd);
            auto sp1 = requestLine.find(' ');
            // E.g. "POST /uplink HTTP/1.1" gives method "POST" and target "/uplink".
            auto sp2 = requestLine.find(' ', sp1 + 1);
            r.method = requestLine.substr(0, sp1);
            r.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t pos = lineEnd + 2;
            // Each header line is split at its first colon, and leading spaces of the value are
            // dropped: "Content-Type:  application/json" gives ("Content-Type",
            // "application/json").
            while (pos < end) {
                std::size_t e = c.in.find("\r\n", pos);
                std::string line = c.in.substr(pos, e - pos);
                auto colon = line.find(':');
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                r.headers.emplace_back(line.substr(0, colon), value);
                pos = e + 2;
            }
            std::size_t length = 0;
            // With no Content-Length the body is empty. E.g. the blank line at 100 and a length of
            // 20 need 124 bytes in `in` before the request is complete.
            if (auto v = r.header("Content-Length"); !v.empty()) length = std::strtoul(v.c_str(), nullptr, 10);
            if (c.in.size() < end + 4 + length) continue;
            // Bytes past the declared body are ignored.
            r.body = c.in.substr(end + 4, length);
            r.arrival = std::chrono::steady_clock::now();
            c.done = true;
            if (answer_) {
                // The fixed reply announces Connection: close, and SHUT_WR then signals its end.
                // The socket itself stays open until the peer hangs up, which the branch above
                // detects.
                static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                [[maybe_unused]] auto w = ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::shutdown(c.fd, SHUT_WR);
            }
            {
                std::lock_guard lock(mutex_);
                // Stored only after the reply has been sent, so a waiter that wakes finds it
                // already written.
                requests_.push_back(std::move(r));
            }
            cv_.notify_all();
        }
        // Closed connections are removed only after the pass, so indices into `polls` stay aligned
        // while it runs.
        std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
    for (auto& c : conns) ::close(c.fd);
}

bool HttpCapture::waitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::vector<HttpRequestSeen> HttpCapture::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpCapture::connections() {
    std::lock_guard lock(mutex_);
    // Counts every connection ever accepted, including those since closed.
    return connections_;
}

}  // namespace testsupport
