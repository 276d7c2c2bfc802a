// The forwarding configuration: the destinations that "gateway_conf" names for received frames.
#pragma once

#include "lorawan/lorawan_packet.h"
#include "utils/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::config {

enum class ForwardProto : uint8_t { FORWARD_UDP = 0, FORWARD_HTTP = 1 };
enum class ForwardMethod : uint8_t { POST = 0, PUT = 1 };

// "POST" or "PUT".
std::string methodText(ForwardMethod meth);

// One forwarding destination. `address` and `port` are meaningful for FORWARD_UDP, `meth` and
// `url` for FORWARD_HTTP; the other pair stays at its default.
struct ForwardConf {
    lorawan::Eui64 id{};  // the gateway identifier, bytes in the order of the "gateway_ID" hex text
    ForwardProto proto = ForwardProto::FORWARD_UDP;
    std::string address;
    uint16_t port = 0;  // the configured port (refused outside 0 to 65535)
    ForwardMethod meth = ForwardMethod::POST;
    std::string url;
    bool operator==(const ForwardConf&) const = default;
};

// Ports one UDP range ("serv_port_down" to "serv_port_up") may hold.
inline constexpr std::size_t kMaxUdpPorts = 1024;

// The forwarding destinations of conf's "gateway_conf" (conf is the whole configuration
// document): the UDP destinations of "server_address", one per port from "serv_port_down" to
// "serv_port_up" in increasing order, then at most one HTTP destination. Reads the document and
// nothing else, so it also checks a configuration before it is used. Throws the hex parser's error
// for a "gateway_ID" that is not 16 hex digits (missing included), then RangeError for a port
// outside 0 to 65535, a reversed range ("serv_port_down" above "serv_port_up", which would forward
// nothing) or a range of more than `kMaxUdpPorts` ports (ports are checked only when
// "server_address" is set).
//
// The addresses are checked by their form (utils/address_form.h), no name is looked up: a
// "server_address" that is neither an IPv4 address nor a host name, an "http_url" that is not an
// http or https URL with a host. Without `leftOut` such an address throws ValueError
// `gateway_conf.server_address "<text>": an IPv4 address or a host name expected` or
// `gateway_conf.http_url "<text>": an http or https URL with a host expected (<what is wrong>)`;
// with it, that destination is left out (for "server_address", all its ports, which are then not
// checked) and that text appended to `leftOut`, and the others are read as usual.
std::vector<ForwardConf> readForwards(const tavrin::utils::Json& conf, std::vector<std::string>* leftOut = nullptr);

}  // namespace tavrin::config
