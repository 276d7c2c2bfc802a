/*
 * Serves DNS over UDP on a loopback port from one background thread. The constructor binds a port
 * chosen by the kernel and starts loop, which polls the socket and an eventfd. The destructor
 * writes to the eventfd so that loop returns, then joins it. Every query that parses is recorded
 * under the mutex before the mode is looked at, so Silent mode still counts queries. A reply
 * copies the query's id and question, and only A queries in Answer mode get an answer record.
 */
#include "support/dns_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace testsupport {

namespace {

// The question's name as text and the offset just past the question (name, type, class), or 0.
std::size_t readQuestion(const std::string& q, std::string& name, uint16_t& type) {
    // The question starts after the 12-byte header. Each label is a length byte followed by that
    // many characters, and a zero byte ends the name.
    std::size_t at = 12;
    while (at < q.size() && q[at] != 0) {
        const std::size_t length = static_cast<uint8_t>(q[at]);
        // A length byte with either of its top two bits set, or a label running past the datagram,
        // ends the parse with 0.
        if ((length & 0xC0) != 0 || at + 1 + length > q.size()) return 0;
        if (!name.empty()) name += '.';
        name += q.substr(at + 1, length);
        at += 1 + length;
    }
    // After the zero byte come two bytes of type and two of class. For example, with the zero at
    // index 29, the type is read from bytes 30 and 31 and 34 is returned.
    if (at + 5 > q.size()) return 0;
    type = static_cast<uint16_t>(static_cast<uint8_t>(q[at + 1]) << 8 | static_cast<uint8_t>(q[at + 2]));
    return at + 5;
}

}  // namespace

DnsStub::DnsStub(Mode mode, std::string ipv4) : mode_(mode), ipv4_(std::move(ipv4)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("DnsStub: cannot bind a loopback port");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket was bound to port 0, so getsockname reads back the port the kernel chose.
    port_ = ntohs(addr.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
}

DnsStub::~DnsStub() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wakeFd_);
}

std::string DnsStub::address() const { return "127.0.0.1:" + std::to_string(port_); }

void DnsStub::setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

std::vector<std::string> DnsStub::queries() {
    std::lock_guard lock(mutex_);
    return queries_;
}

void DnsStub::loop() {
    pollfd polls[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    char buffer[1500];
    for (;;) {
        // The 1 s timeout only makes the loop poll again. EINTR is retried, and any other poll
        // error ends the thread.
        if (::poll(polls, 2, 1000) < 0 && errno != EINTR) return;
        // Any event on the eventfd stops the loop, even when a query is waiting.
        if (polls[1].revents) return;
        if (!(polls[0].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // A datagram shorter than the header is dropped without a reply and without being
        // recorded.
        if (n < 12) continue;
        const std::string query(buffer, static_cast<std::size_t>(n));
        std::string name;
        uint16_t type = 0;
        const std::size_t questionEnd = readQuestion(query, name, type);
        if (questionEnd == 0) continue;
        Mode mode;
        {
            std::lock_guard lock(mutex_);
            queries_.push_back(name);
            mode = mode_;
        }
        if (mode == Mode::Silent) continue;
        // NotFound never adds an answer. In Answer mode, a query that is not type A gets a reply
        // with no answer record.
        const bool answer = mode == Mode::Answer && type == 1;  // A
        std::string reply = query.substr(0, 2);                  // the query's id
        reply += mode == Mode::NotFound ? std::string("\x81\x83", 2) : std::string("\x81\x80", 2);
        reply += std::string("\x00\x01\x00", 3);
        reply += static_cast<char>(answer ? 1 : 0);
        reply += std::string(4, '\0');
        // Copies the question exactly as received, up to questionEnd.
        reply += query.substr(12, questionEnd - 12);
        if (answer) {
            in_addr address{};
            ::inet_pton(AF_INET, ipv4_.c_str(), &address);
            reply += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12);
            reply.append(reinterpret_cast<const char*>(&address), 4);
        }
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}

}  // namespace testsupport
