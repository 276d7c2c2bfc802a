// The web console's address: "listen" and "port" of "gateway_conf". Read once at start; checked,
// and tried out on this host, before a configuration patch writes a new one, so that a patch can
// never leave the owner with a console that does not come back after the next start.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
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
// "listen" text that is not an IP address literal give the default too, and their reasons
// ("port 70000 is not an integer from 1 to 65535") are listed in `problems`.
struct ConsoleAddressReading {
    ConsoleAddress address;
    std::vector<std::string> problems;
};
ConsoleAddressReading readConsoleAddress(const nlohmann::ordered_json& conf);

// What a configuration patch may write: "listen" absent or an IP address literal, "port" absent
// or an integer from 1 to 65535; anything else raises ValueError with the reason.
void checkConsoleAddress(const nlohmann::ordered_json& conf);

// Binds a TCP socket to the address, with address reuse as the console's server sets it, and
// closes it at once: nothing is sent and nothing listens. Returns why it failed, naming the
// field ("listen 10.9.9.9 cannot be bound: Cannot assign requested address", "port 80 cannot be
// bound on 127.0.0.1: Permission denied"), or none. With `addressOnly` the system picks the port:
// for a port that this process holds itself, only the address can be tried.
std::optional<std::string> tryBinding(const ConsoleAddress& address, bool addressOnly = false);

}  // namespace tavrin::web
