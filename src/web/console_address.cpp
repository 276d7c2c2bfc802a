/*
 * Reads, judges and tries out the console's "listen" and "port" from "gateway_conf".
 * readConsoleAddress and checkConsoleAddress share listenProblem and portInRange: the first falls
 * back to defaults and collects the reasons, while the second throws ValueError on the first bad
 * member. tryBinding makes a throwaway bind. tryBindingBeside handles the case where this
 * process's own listening socket would block that bind: it binds the address with a system-picked
 * port and, for a wildcard, scans the kernel's TCP tables for other listeners. startConsoleAt
 * passes up to three candidates, with duplicates removed through sameAs, to the caller's listen
 * function and gathers every failure into one line.
 */
#include "web/console_address.h"

#include "utils/env_limit.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/json_read.h"
#include "utils/log.h"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

using tavrin::utils::Json;
using tavrin::utils::ValueError;
using tavrin::utils::jsonFind;
using tavrin::utils::jsonMember;
using tavrin::utils::wholeNumberFromEnvironment;
using tavrin::utils::writeLogLine;

namespace tavrin::web {

namespace {

namespace ip = boost::asio::ip;

// The non-throwing overload of make_address is used, so any text Boost cannot parse, a host name
// included, gives none instead of an exception.
std::optional<ip::address> addressOf(const std::string& text) {
    boost::system::error_code ec;
    ip::address address = ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return address;
}

// dump() writes the value as JSON, so a string keeps its quotes: listen "localhost" gives listen
// "localhost" is not an IP address, and port 70000 gives port 70000 is not an integer from 1 to
// 65535.
std::string portReason(const Json& value) { return "port " + value.dump() + " is not an integer from 1 to 65535"; }
std::string listenReason(const Json& value) { return "listen " + value.dump() + " is not an IP address"; }

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) as the IPv4 address it is.
ip::address plain(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

// The interface whose broadcast address this is, or none.
std::optional<std::string> interfaceBroadcastingTo(const ip::address_v4& address) {
    ifaddrs* list = nullptr;
    // When the interface list cannot be read, no interface broadcast address is detected, and only
    // the later test bind can refuse the address.
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        // Only IPv4 broadcast addresses are compared; the loop condition stops at the first
        // interface that matches.
        if (!(i->ifa_flags & IFF_BROADCAST) || i->ifa_broadaddr == nullptr || i->ifa_broadaddr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
        ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
        if (ip::address_v4(bytes) == address) found = i->ifa_name;
    }
    ::freeifaddrs(list);
    return found;
}

// Why a server bound to this address could not be reached, or none: a multicast or broadcast
// address binds, but no client can connect to it.
std::optional<std::string> notUnicast(const std::string& text, const ip::address& given) {
    const ip::address address = plain(given);
    if (address.is_multicast()) return "listen " + text + " is a multicast address, not an address of this host";
    if (address.is_v4()) {
        if (address.to_v4() == ip::address_v4::broadcast()) {
            return "listen " + text + " is the broadcast address, not an address of this host";
        }
        if (auto name = interfaceBroadcastingTo(address.to_v4())) {
            return "listen " + text + " is the broadcast address of " + *name + ", not an address of this host";
        }
    }
    return std::nullopt;
}

// Why a "listen" text cannot be used, or none.
std::optional<std::string> listenProblem(const Json& listen) {
    // A listen value that is not a string, such as the number 5, is refused with its dumped value.
    if (!listen.is_string()) return listenReason(listen);
    const std::string& text = listen.get_ref<const std::string&>();
    auto address = addressOf(text);
    if (!address) return listenReason(listen);
    return notUnicast(text, *address);
}

// Whether a socket bound to one address and one bound to the other (same port) would be in each
// other's way: the same address, or a wildcard address of the family (an IPv6 wildcard covers
// IPv4 too).
bool covers(const ip::address& a, const ip::address& b) {
    if (a.is_v4() == b.is_v4()) return a == b || a.is_unspecified() || b.is_unspecified();
    const ip::address& v6 = a.is_v6() ? a : b;
    return v6.is_unspecified();
}

// The addresses of the sockets that listen on the port, from the system's tables (an address the
// table writes in the kernel's byte order: four bytes per word, each word as a host number).
std::vector<ip::address> listeningOn(std::uint16_t port) {
    std::vector<ip::address> found;
    // A table that cannot be opened makes every getline fail, so it adds nothing.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            // Lines with fewer than four fields, and sockets in any state other than listening,
            // are skipped.
            if (!(fields >> slot >> local >> remote >> state) || state != "0A") continue;  // 0A: listening
            const auto colon = local.find(':');
            if (colon == std::string::npos) continue;
            // The port after the colon is hexadecimal: "0100007F:2708" gives 0x2708, which is
            // 9992.
            unsigned long localPort = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
            if (localPort != port) continue;
            const std::string hex = local.substr(0, colon);
            // Eight hexadecimal digits are an IPv4 address and thirty-two are IPv6; any other
            // length is skipped.
            if (hex.size() != 8 && hex.size() != 32) continue;
            std::array<unsigned char, 16> bytes{};
            for (std::size_t word = 0; word < hex.size() / 8; ++word) {
                // Copying each word as a host-order number puts back the kernel's byte order: on a
                // little-endian host, "0100007F" is 0x0100007F, stored as 7F 00 00 01, which is
                // 127.0.0.1.
                std::uint32_t value = static_cast<std::uint32_t>(std::strtoul(hex.substr(word * 8, 8).c_str(), nullptr, 16));
                std::memcpy(bytes.data() + word * 4, &value, 4);
            }
            if (hex.size() == 8) {
                ip::address_v4::bytes_type v4;
                std::memcpy(v4.data(), bytes.data(), v4.size());
                found.push_back(ip::address_v4(v4));
            } else {
                found.push_back(plain(ip::address_v6(bytes)));
            }
        }
    }
    return found;
}

bool portInRange(const Json& value) {
    // Unsigned and signed JSON integers are checked separately; -1 is signed and fails, and any
    // non-integer, 9992.0 included, fails too.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 65535;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 65535;
    return false;
}

// The console's two members, or null where "gateway_conf" has none.
const Json& member(const Json& conf, const char* key) { return jsonMember(jsonMember(conf, "gateway_conf"), key); }

}  // namespace

// Ports are compared first. Then the parsed addresses are compared, so "::1" equals
// "0:0:0:0:0:0:0:1"; when either text does not parse, the raw texts are compared instead.
bool ConsoleAddress::sameAs(const ConsoleAddress& other) const {
    if (port != other.port) return false;
    auto mine = addressOf(listen);
    auto theirs = addressOf(other.listen);
    if (mine && theirs) return *mine == *theirs;
    return listen == other.listen;
}

std::string ConsoleAddress::text() const {
    auto address = addressOf(listen);
    // The IPv6 address is bracketed so that the colon before the port cannot be read as part of
    // the address.
    if (address && address->is_v6()) return "[" + listen + "]:" + std::to_string(port);
    return listen + ":" + std::to_string(port);
}

ConsoleAddressReading readConsoleAddress(const Json& conf) {
    ConsoleAddressReading reading;
    const Json& listen = member(conf, "listen");
    if (listen.is_string()) {
        if (auto problem = listenProblem(listen)) {
            reading.problems.push_back(*problem);
        } else {
            reading.address.listen = listen.get<std::string>();
        }
    }
    const Json& port = member(conf, "port");
    // A fractional port such as 9992.5 is not an integer, so it leaves the default without any
    // problem noted.
    if (port.is_number_integer()) {
        if (portInRange(port)) {
            reading.address.port = static_cast<std::uint16_t>(port.get<std::int64_t>());
        } else {
            reading.problems.push_back(portReason(port));
        }
    }
    return reading;
}

// Unlike readConsoleAddress, any member that is present is judged whatever its JSON kind, so a
// numeric listen or a port written as the string "9992" throws.
void checkConsoleAddress(const Json& conf) {
    const Json* gateway = jsonFind(conf, "gateway_conf");
    if (gateway == nullptr) return;
    if (const Json* listen = jsonFind(*gateway, "listen")) {
        if (auto problem = listenProblem(*listen)) throw ValueError(*problem);
    }
    if (const Json* port = jsonFind(*gateway, "port")) {
        if (!portInRange(*port)) throw ValueError(portReason(*port));
    }
}

std::optional<std::string> tryBinding(const ConsoleAddress& address, bool addressOnly) {
    auto ip = addressOf(address.listen);
    if (!ip) return listenReason(Json(address.listen));
    // Port 0 lets the system pick a free port, so only whether this host can bind the address
    // itself is tested.
    const std::uint16_t port = addressOnly ? 0 : address.port;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ip->is_v4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        auto bytes = ip->to_v4().to_bytes();
        std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        auto bytes = ip->to_v6().to_bytes();
        std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
        // The scope id carries the interface of a link-local address such as fe80::1%eth0; without
        // it the bind fails with EINVAL.
        in6->sin6_scope_id = ip->to_v6().scope_id();
        length = sizeof *in6;
    }
    int error = 0;
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
    } else {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) error = errno;
        ::close(fd);
    }
    // Failing to create the socket is reported through bindingProblem, just as a failed bind is.
    if (error == 0) return std::nullopt;
    return bindingProblem(address, error);
}

std::string bindingProblem(const ConsoleAddress& address, int error) {
    const std::string reason = std::strerror(error);
    // The address is not one of this host's, or of a kind the host does not speak (a link-local
    // address without its interface).
    if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT || error == EINVAL) {
        return "listen " + address.listen + " cannot be bound: " + reason;
    }
    return "port " + std::to_string(address.port) + " cannot be bound on " + address.listen + ": " + reason;
}

std::optional<std::string> tryBindingBeside(const ConsoleAddress& wanted, const std::optional<ConsoleAddress>& serving) {
    auto want = addressOf(wanted.listen);
    auto ours = serving ? addressOf(serving->listen) : std::nullopt;
    if (!want || !ours || serving->port != wanted.port || !covers(plain(*want), plain(*ours))) return tryBinding(wanted);
    // Our own socket is in the way of the test bind: the address alone, then whoever else listens.
    if (auto problem = tryBinding(wanted, true)) return problem;
    // A particular address under our wildcard: nobody else can be listening there.
    if (!plain(*want).is_unspecified()) return std::nullopt;
    for (const ip::address& other : listeningOn(wanted.port)) {
        if (other == plain(*ours) || !covers(plain(*want), other)) continue;
        const ConsoleAddress holder{other.to_string(), wanted.port};
        return bindingProblem(wanted, EADDRINUSE) + " (at " + holder.text() + ")";
    }
    return std::nullopt;
}

ConsoleStart startConsoleAt(const Json& conf, std::uint16_t fallbackPort,
                            const std::function<int(const ConsoleAddress&)>& listen) {
    ConsoleAddressReading reading = readConsoleAddress(conf);
    std::vector<ConsoleAddress> candidates{reading.address, {kDefaultConsoleListen, reading.address.port},
                                           {kDefaultConsoleListen, fallbackPort}};
    // Problems found while reading come first in the line, ahead of any bind failures.
    std::vector<std::string> problems = std::move(reading.problems);
    ConsoleStart start;
    std::vector<ConsoleAddress> tried;
    for (const ConsoleAddress& candidate : candidates) {
        bool seen = false;
        for (const ConsoleAddress& t : tried) seen = seen || t.sameAs(candidate);
        if (seen) continue;
        tried.push_back(candidate);
        // The first candidate for which listen returns 0 is kept, and the later ones are never
        // tried.
        const int error = listen(candidate);
        if (error == 0) {
            start.bound = candidate;
            break;
        }
        problems.push_back(bindingProblem(candidate, error));
    }
    std::string reasons;
    for (const std::string& problem : problems) reasons += (reasons.empty() ? "" : "; ") + problem;
    // errorLine stays empty only when reading found no problem and the first candidate was bound.
    if (!start.bound) {
        start.errorLine = "ERROR: web console is not serving: " + reasons;
    } else if (!problems.empty()) {
        start.errorLine = "ERROR: gateway_conf: " + reasons + "; the console uses " + start.bound->text() + " instead";
    }
    return start;
}

std::uint16_t consoleFallbackPort() {
    // The narrowing cast assumes the reader keeps its result within the bound of 65535 passed
    // here.
    return static_cast<std::uint16_t>(
        wholeNumberFromEnvironment(kConsoleFallbackPortVariable, kDefaultConsolePort, 65535, "web console"));
}

}  // namespace tavrin::web
