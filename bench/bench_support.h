// Small loopback helpers shared by the benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace benchsupport {

// A port on 127.0.0.1 that is free at the moment of the call (type SOCK_DGRAM or SOCK_STREAM).
inline int freeLoopbackPort(int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Sends one fixed datagram to a loopback port, as often as asked.
struct UdpInjector {
    int fd = -1;
    sockaddr_in to{};
    std::string_view datagram;
    UdpInjector(int port, std::string_view bytes) : datagram(bytes) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpInjector() { ::close(fd); }
    UdpInjector(const UdpInjector&) = delete;
    UdpInjector& operator=(const UdpInjector&) = delete;
    void send() { ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to); }
};

}  // namespace benchsupport
