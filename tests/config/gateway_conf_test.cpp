// Forwarding addresses of the wrong form: refused by name where a configuration is checked, left
// out (the other destinations kept) where one is used.
#include "config/gateway_conf.h"

#include "support/error_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin::config;
using namespace tavrin::utils;

namespace {

// Copies the members, sets a fixed gateway_ID and nests the result under "gateway_conf", which is
// why every expected fault text starts with that path; a gateway_ID among the members is
// overwritten.
Json forwardingConf(const Json& members) {
    Json g = members;
    g["gateway_ID"] = "AA555A0000000000";
    return Json{{"gateway_conf", g}};
}

// What each destination is, in order: "udp <address>:<port>" or "http <url>".
std::vector<std::string> destinationsOf(const std::vector<ForwardConf>& forwards) {
    std::vector<std::string> out;
    for (const ForwardConf& f : forwards) {
        // A UDP forward holds one address with one port, so one server_address with serv_port_down
        // 1700 and serv_port_up 1701 gives two entries, "udp gw.example:1700" then "udp
        // gw.example:1701"; any other protocol is printed by its URL.
        out.push_back(f.proto == ForwardProto::FORWARD_UDP ? "udp " + f.address + ":" + std::to_string(f.port)
                                                           : "http " + f.url);
    }
    return out;
}

// Each case is run twice over the same configuration, once checked and once used, so both ways of
// reading must agree on which addresses are faulty.
TEST(ForwardingAddresses, WrongFormsAreRefusedByNameOrLeftOut) {
    const std::string udpFault = R"(gateway_conf.server_address "-bad-": an IPv4 address or a host name expected)";
    const std::string urlFault =
        R"(gateway_conf.http_url "ftp://x": an http or https URL with a host expected (the scheme is not http or https))";
    // 300 characters, more than the 100 a message keeps: the expected text quotes the first 100,
    // closes the quote, then adds ... before the reason.
    const std::string longName = std::string(300, 'a');
    struct Case {
        const char* name;
        Json members;
        std::vector<std::string> faults;        // the first is the refusal's text
        std::vector<std::string> destinations;  // what is left
    };
    // Faults are listed in the order readForwards reports them, the UDP address before the HTTP
    // URL, as the "both" case shows; destinations are the forwards that are kept.
    const std::vector<Case> cases = {
        {"good forms",
         {{"server_address", "gw.example"}, {"serv_port_down", 1700}, {"serv_port_up", 1701},
          {"http_url", "https://[2001:db8::1]:8443/up"}},
         {},
         {"udp gw.example:1700", "udp gw.example:1701", "http https://[2001:db8::1]:8443/up"}},
        {"server address",
         {{"server_address", "-bad-"}, {"serv_port_down", 1700}, {"serv_port_up", 1700},
          {"http_url", "http://127.0.0.1:8080/up"}},
         {udpFault},
         {"http http://127.0.0.1:8080/up"}},
        // The ports of an address left out are not read: they would not be used.
        {"server address with a reversed range", {{"server_address", "-bad-"}, {"serv_port_down", 9}, {"serv_port_up", 1}},
         {udpFault},
         {}},
        {"dotted digits", {{"server_address", "300.300.300.300"}},
         {R"(gateway_conf.server_address "300.300.300.300": an IPv4 address or a host name expected)"},
         {}},
        {"IPv6", {{"server_address", "::1"}},
         {R"(gateway_conf.server_address "::1": an IPv4 address or a host name expected (UDP forwarding is over IPv4))"},
         {}},
        {"space, quoted with its escapes", {{"server_address", "a b\n"}},
         {R"(gateway_conf.server_address "a b\x0A": an IPv4 address or a host name expected)"},
         {}},
        {"long text, cut in the message", {{"server_address", longName}},
         {"gateway_conf.server_address \"" + std::string(100, 'a') + "\"...: an IPv4 address or a host name expected"},
         {}},
        {"URL", {{"server_address", "10.0.0.1"}, {"serv_port_down", 1}, {"serv_port_up", 1}, {"http_url", "ftp://x"}},
         {urlFault},
         {"udp 10.0.0.1:1"}},
        {"URL without a scheme", {{"http_url", "example.org/up"}},
         {R"(gateway_conf.http_url "example.org/up": an http or https URL with a host expected (not a URL))"},
         {}},
        {"URL cut short", {{"http_url", "http://[::1"}},
         {R"(gateway_conf.http_url "http://[::1": an http or https URL with a host expected (not a URL))"},
         {}},
        {"both", {{"server_address", "-bad-"}, {"http_url", "ftp://x"}}, {udpFault, urlFault}, {}},
    };
    for (const Case& c : cases) {
        // All cases share one test, so each failure is tagged with its case name.
        SCOPED_TRACE(c.name);
        const Json conf = forwardingConf(c.members);
        // Checking a configuration: the first fault, by name.
        EXPECT_EQ(testsupport::messageOf<ValueError>([&] { readForwards(conf); }),
                  c.faults.empty() ? "<no error>" : c.faults.front());
        // Using it: every fault told, the rest kept.
        std::vector<std::string> leftOut;
        EXPECT_EQ(destinationsOf(readForwards(conf, &leftOut)), c.destinations);
        EXPECT_EQ(leftOut, c.faults);
    }
}

}  // namespace
