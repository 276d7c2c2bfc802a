/*
 * Reads the forwarding destinations of gateway_conf: one UDP destination for each port from
 * serv_port_down to serv_port_up at server_address, then one HTTP destination at http_url. An
 * address or URL of the wrong form is thrown, or recorded in leftOut and skipped when a list is
 * given. Port range errors are always thrown. Every destination carries the gateway_ID read first.
 */
#include "config/gateway_conf.h"

#include "lorawan/lorawan_utils.h"
#include "utils/address_form.h"
#include "utils/errors.h"
#include "utils/json_read.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <utility>

using tavrin::lorawan::Eui64;
using tavrin::lorawan::parseHexMember;
using tavrin::lorawan::quotedForMessage;
using tavrin::utils::Json;
using tavrin::utils::RangeError;
using tavrin::utils::UrlError;
using tavrin::utils::ValueError;
using tavrin::utils::isHostName;
using tavrin::utils::isIpv4Address;
using tavrin::utils::readHttpUrl;
using tavrin::utils::jsonGetOr;
using tavrin::utils::jsonMember;

namespace tavrin::config {

namespace {

// A configured port number, refused outside 0 to 65535. Anything but a JSON integer counts as 0;
// an unsigned value past the signed range reads as a negative number, refused like every value
// above 65535.
std::uint16_t udpPort(const Json& g, const char* key) {
    // A missing member reads as the default 0, which passes the check.
    const std::int64_t value = jsonGetOr<std::int64_t>(g, key, 0);
    if (value < 0 || value > 65535) {
        // The message quotes the member as written, so a value read as 0 or negative shows its
        // original JSON.
        throw RangeError(std::string("gateway_conf.") + key + " " + jsonMember(g, key).dump() +
                         " is not a UDP port (0 to 65535)");
    }
    return static_cast<std::uint16_t>(value);
}

// Addresses are quoted in messages up to this many characters.
constexpr std::size_t kAddressQuoteLimit = 100;

// Why `address` cannot be a UDP destination, or "" when its form is right.
std::string udpHostFault(const std::string& address) {
    // An empty result means the form is accepted; readForwards does not call this with an empty
    // address.
    if (isIpv4Address(address) || isHostName(address)) return {};
    std::string fault = "gateway_conf.server_address " + quotedForMessage(address, kAddressQuoteLimit) +
                        ": an IPv4 address or a host name expected";
    in6_addr v6{};
    // An IPv6 literal gets a hint added, since it is otherwise well formed; inet_pton returns 1
    // only for a valid literal.
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) fault += " (UDP forwarding is over IPv4)";
    return fault;
}

// Why `url` cannot be an HTTP destination, or "" when its form is right.
std::string httpUrlFault(const std::string& url) {
    try {
        // The parsed result is discarded; only whether the reader throws matters.
        readHttpUrl(url);
        return {};
    } catch (const UrlError& e) {
        return "gateway_conf.http_url " + quotedForMessage(url, kAddressQuoteLimit) +
               ": an http or https URL with a host expected (" + e.what() + ")";
    }
}

// A destination whose address has the wrong form: refused, or left out and told.
void leaveOut(const std::string& fault, std::vector<std::string>* leftOut) {
    // With no list, as checkForwards calls it, the fault is thrown instead of recorded.
    if (leftOut == nullptr) throw ValueError(fault);
    leftOut->push_back(fault);
}

}  // namespace

// Every value but PUT is shown as POST.
std::string methodText(ForwardMethod meth) { return meth == ForwardMethod::PUT ? "PUT" : "POST"; }

std::vector<ForwardConf> readForwards(const Json& conf, std::vector<std::string>* leftOut) {
    const Json& g = jsonMember(conf, "gateway_conf");
    const Eui64 id = parseHexMember<8>("gateway_conf.gateway_ID", jsonGetOr<std::string>(g, "gateway_ID", ""));
    std::vector<ForwardConf> forwards;

    const std::string address = jsonGetOr<std::string>(g, "server_address", "");
    // An empty address means no UDP forwarding and is not a fault.
    const std::string addressFault = address.empty() ? std::string() : udpHostFault(address);
    if (!addressFault.empty()) leaveOut(addressFault, leftOut);
    if (!address.empty() && addressFault.empty()) {
        const std::uint16_t up = udpPort(g, "serv_port_up");
        const std::uint16_t down = udpPort(g, "serv_port_down");
        // Equal ports are allowed and give a single destination.
        if (down > up) {
            throw RangeError("gateway_conf.serv_port_down " + std::to_string(down) + " is above serv_port_up " +
                             std::to_string(up) + ": the range holds no port");
        }
        // The range is inclusive; down 1700 and up 1702 give 3 ports.
        const std::size_t count = static_cast<std::size_t>(up - down) + 1;
        if (count > kMaxUdpPorts) {
            throw RangeError("gateway_conf.serv_port_down " + std::to_string(down) + " to serv_port_up " +
                             std::to_string(up) + " is " + std::to_string(count) + " UDP ports; at most " +
                             std::to_string(kMaxUdpPorts));
        }
        // The extra slot leaves room for the HTTP destination.
        forwards.reserve(count + 1);
        // A 32-bit counter lets up = 65535 end the loop; a 16-bit one would wrap to 0 and never
        // exceed up.
        for (std::uint32_t port = down; port <= up; ++port) {
            ForwardConf forward;
            forward.id = id;
            forward.proto = ForwardProto::FORWARD_UDP;
            forward.address = address;
            forward.port = static_cast<std::uint16_t>(port);
            forwards.push_back(std::move(forward));
        }
    }

    const std::string url = jsonGetOr<std::string>(g, "http_url", "");
    // Empty means no HTTP forwarding; a malformed URL follows the same throw-or-record rule as the
    // UDP address.
    const std::string urlFault = url.empty() ? std::string() : httpUrlFault(url);
    if (!urlFault.empty()) leaveOut(urlFault, leftOut);
    if (!url.empty() && urlFault.empty()) {
        ForwardConf forward;
        forward.id = id;
        forward.proto = ForwardProto::FORWARD_HTTP;
        // Only the exact text "PUT" selects PUT; "put", a missing member and any other text give
        // POST.
        forward.meth = jsonGetOr<std::string>(g, "http_method", "POST") == "PUT" ? ForwardMethod::PUT : ForwardMethod::POST;
        forward.url = url;
        forwards.push_back(std::move(forward));
    }
    return forwards;
}

}  // namespace tavrin::config
