// The web console's address: "listen" and "port" of "gateway_conf". Read once at start; checked,
// and tried out on this host, before a configuration patch writes a new one, so that a patch can
// never leave the owner with a console that does not come back after the next start.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::web {

constexpr const char* kDefaultConsoleListen = "127.0.0.1";
constexpr std::uint16_t kDefaultConsolePort = 9992;

struct ConsoleAddress {
    std::string listen = kDefaultConsoleListen;  // an IP address literal
    std::uint16_t port = kDefaultConsolePort;    // 1 to 65535

    // The same socket address ("::1" and "0:0:0:0:0:0:0:1" are one address); a listen text that
    // is no address equals only the same text.
    bool sameAs(const ConsoleAddress& other) const;
    // "127.0.0.1:9992", "[::1]:9992".
    std::string text() const;
};

// The address of a configuration as start takes it. A missing "gateway_conf", a missing member
// and a member of another JSON kind give the default silently; a port outside 1 to 65535 and a
// "listen" text that is not a unicast IP address literal (a host name, a multicast or broadcast
// address) give the default too, and their reasons ("port 70000 is not an integer from 1 to
// 65535") are listed in `problems`.
struct ConsoleAddressReading {
    ConsoleAddress address;
    std::vector<std::string> problems;
};
ConsoleAddressReading readConsoleAddress(const nlohmann::ordered_json& conf);

// What a configuration patch may write: "listen" absent or a unicast IP address literal (no
// multicast address, neither 255.255.255.255 nor the broadcast address of one of this host's
// interfaces: such an address can be bound, but no client can reach a server there), "port"
// absent or an integer from 1 to 65535; anything else raises ValueError with the reason.
void checkConsoleAddress(const nlohmann::ordered_json& conf);

// Binds a TCP socket to the address, with address reuse as the console's server sets it, and
// closes it at once: nothing is sent and nothing listens. Returns why it failed, naming the
// field ("listen 10.9.9.9 cannot be bound: Cannot assign requested address", "port 80 cannot be
// bound on 127.0.0.1: Permission denied"), or none. With `addressOnly` the system picks the port.
std::optional<std::string> tryBinding(const ConsoleAddress& address, bool addressOnly = false);

// tryBinding for the address the next start would listen on, while this process serves the
// console on `serving`. Where the two cannot be bound side by side (the same port, and one of them
// is a wildcard address that covers the other) the test bind would only meet our own socket: then
// the address alone is tried, and for a wildcard address the other listening sockets on the port
// are looked up (the system's table of TCP sockets): one that the wildcard would cover means the
// next start could not bind it ("port 9992 cannot be bound on 0.0.0.0: Address already in use
// (at 127.0.0.2:9992)"). An IPv6 wildcard is taken to cover IPv4 as well (the system's default).
std::optional<std::string> tryBindingBeside(const ConsoleAddress& wanted, const std::optional<ConsoleAddress>& serving);

// Why binding the address failed, naming the field: "listen <address> cannot be bound: <reason>"
// when the address is not one of this host's (or of a kind it cannot bind), else "port <port>
// cannot be bound on <address>: <reason>". `error` is an errno value.
std::string bindingProblem(const ConsoleAddress& address, int error);

// Where the console listens at start, and the one line that tells what could not be used. The
// candidates, in order: the configuration's address (readConsoleAddress), then 127.0.0.1 at its
// port, then 127.0.0.1 at `fallbackPort`; `listen` tries one and gives the errno value of its
// failure, or 0 once it listens there. Every value of the configuration that cannot be used and
// every failed candidate goes into `errorLine`, which is empty when the configuration's address
// was used as it is:
//   "ERROR: gateway_conf: listen 224.0.0.1 is a multicast address, not an address of this host;
//    the console uses 127.0.0.1:9992 instead"
//   "ERROR: web console is not serving: port 9992 cannot be bound on 127.0.0.1: Address already in use"
struct ConsoleStart {
    std::optional<ConsoleAddress> bound;  // none: no candidate could be bound
    std::string errorLine;
};
ConsoleStart startConsoleAt(const nlohmann::ordered_json& conf, std::uint16_t fallbackPort,
                            const std::function<int(const ConsoleAddress&)>& listen);

// Environment variable that replaces kDefaultConsolePort as the last candidate of startConsoleAt
// (a whole number from 1 to 65535), so that tests need not take the well-known port. Another
// value is ignored with one log line.
inline constexpr const char* kConsoleFallbackPortVariable = "TAVRIN_CONSOLE_FALLBACK_PORT";
std::uint16_t consoleFallbackPort();

}  // namespace tavrin::web
