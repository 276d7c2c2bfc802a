#include "web/console_address.h"

#include "utils/errors.h"
#include "utils/json.h"
#include "utils/json_read.h"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using tavrin::utils::Json;
using tavrin::utils::ValueError;
using tavrin::utils::jsonFind;
using tavrin::utils::jsonMember;

namespace tavrin::web {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> addressOf(const std::string& text) {
    boost::system::error_code ec;
    ip::address address = ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return address;
}

std::string portReason(const Json& value) { return "port " + value.dump() + " is not an integer from 1 to 65535"; }
std::string listenReason(const Json& value) { return "listen " + value.dump() + " is not an IP address"; }

bool portInRange(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 65535;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 65535;
    return false;
}

// The console's two members, or null where "gateway_conf" has none.
const Json& member(const Json& conf, const char* key) { return jsonMember(jsonMember(conf, "gateway_conf"), key); }

}  // namespace

bool ConsoleAddress::sameAs(const ConsoleAddress& other) const {
    if (port != other.port) return false;
    auto mine = addressOf(listen);
    auto theirs = addressOf(other.listen);
    if (mine && theirs) return *mine == *theirs;
    return listen == other.listen;
}

std::string ConsoleAddress::text() const {
    auto address = addressOf(listen);
    if (address && address->is_v6()) return "[" + listen + "]:" + std::to_string(port);
    return listen + ":" + std::to_string(port);
}

ConsoleAddressReading readConsoleAddress(const Json& conf) {
    ConsoleAddressReading reading;
    const Json& listen = member(conf, "listen");
    if (listen.is_string()) {
        if (addressOf(listen.get<std::string>())) {
            reading.address.listen = listen.get<std::string>();
        } else {
            reading.problems.push_back(listenReason(listen));
        }
    }
    const Json& port = member(conf, "port");
    if (port.is_number_integer()) {
        if (portInRange(port)) {
            reading.address.port = static_cast<std::uint16_t>(port.get<std::int64_t>());
        } else {
            reading.problems.push_back(portReason(port));
        }
    }
    return reading;
}

void checkConsoleAddress(const Json& conf) {
    const Json* gateway = jsonFind(conf, "gateway_conf");
    if (gateway == nullptr) return;
    if (const Json* listen = jsonFind(*gateway, "listen")) {
        if (!listen->is_string() || !addressOf(listen->get<std::string>())) throw ValueError(listenReason(*listen));
    }
    if (const Json* port = jsonFind(*gateway, "port")) {
        if (!portInRange(*port)) throw ValueError(portReason(*port));
    }
}

std::optional<std::string> tryBinding(const ConsoleAddress& address, bool addressOnly) {
    auto ip = addressOf(address.listen);
    if (!ip) return listenReason(Json(address.listen));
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
    if (error == 0) return std::nullopt;
    const std::string reason = std::strerror(error);
    // The address is not one of this host's, or of a kind the host does not speak.
    if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT || error == EINVAL) {
        return "listen " + address.listen + " cannot be bound: " + reason;
    }
    return "port " + std::to_string(address.port) + " cannot be bound on " + address.listen + ": " + reason;
}

}  // namespace tavrin::web
