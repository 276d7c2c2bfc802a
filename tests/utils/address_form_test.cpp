// The forms of forwarding addresses: IPv4 addresses and host names for UDP, http and https URLs
// (also where a redirect leads), read without any name look-up.
#include "utils/address_form.h"

#include <gtest/gtest.h>

#include <string>

using namespace tavrin::utils;

namespace {

std::string hostOfLabels(std::size_t count, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += (i ? "." : "") + std::string(length, 'a');
    return text;
}

TEST(AddressForm, Ipv4AddressesAndHostNames) {
    struct Case {
        std::string text;
        bool ipv4;
        bool hostName;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false},
        {"192.0.2.255", true, false},
        {"localhost", false, true},
        {"gw.example.org", false, true},
        {"GW.Example.ORG.", false, true},  // the root's dot
        {"3com.example", false, true},     // a label may start with a digit
        {"xn--bcher-kva.example", false, true},
        {"a-b--c.example", false, true},
        // Dotted digits that are no IPv4 address: neither.
        {"300.300.300.300", false, false},
        {"1.2.3", false, false},
        {"01.2.3.4", false, false},
        {"1.2.3.4.5", false, false},
        {"example.123", false, false},
        {"12345", false, false},
        // Hyphens at a label's ends, empty labels, other characters.
        {"-bad-", false, false},
        {"bad-.example", false, false},
        {"gw.-a.example", false, false},
        {"a..b", false, false},
        {".a", false, false},
        {"a.b..", false, false},
        {"", false, false},
        {".", false, false},
        {"a b", false, false},
        {" gw.example", false, false},
        {"gw_1.example", false, false},
        {"ex%41mple.org", false, false},
        {"b\xc3\xbc" "cher.example", false, false},
        {"gw.example:1700", false, false},
        {"::1", false, false},
        {"[::1]", false, false},
        // Lengths: a label of 63, a name of 253 (a final dot not counted).
        {std::string(63, 'a') + ".example", false, true},
        {std::string(64, 'a') + ".example", false, false},
        {hostOfLabels(4, 62) + "." + std::string(1, 'b'), false, true},                   // 4 * 63 + 1 = 253
        {hostOfLabels(4, 62) + "." + std::string(1, 'b') + ".", false, true},
        {hostOfLabels(4, 62) + "." + std::string(2, 'b'), false, false},                  // 254
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isIpv4Address(c.text), c.ipv4) << '"' << c.text << '"';
        EXPECT_EQ(isHostName(c.text), c.hostName) << '"' << c.text << '"';
    }
}

TEST(AddressForm, HttpUrlsTakenApart) {
    struct Case {
        std::string text;
        bool tls;
        std::string host, port, authority, target;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/up?x=1#part", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/up?x=1"},
        {"HTTPS://Gw.Example.org", true, "Gw.Example.org", "443", "Gw.Example.org", "/"},
        {"https://gw.example:443/a", true, "gw.example", "443", "gw.example", "/a"},
        {"http://gw.example:443/a", false, "gw.example", "443", "gw.example:443", "/a"},
        {"http://[::1]:8081/a/b", false, "::1", "8081", "[::1]:8081", "/a/b"},
        {"http://[2001:db8::7]/", false, "2001:db8::7", "80", "[2001:db8::7]", "/"},
        {"http://user:secret@gw.example:81", false, "gw.example", "81", "gw.example:81", "/"},
        {"http://gw.example:/x", false, "gw.example", "80", "gw.example", "/x"},
        {"http://gw.example?q=%20", false, "gw.example", "80", "gw.example", "/?q=%20"},
        {"http://gw.example.:08080/", false, "gw.example.", "8080", "gw.example.:8080", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const HttpUrl url = readHttpUrl(c.text);
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.authority, c.authority);
        EXPECT_EQ(url.target, c.target);
        EXPECT_EQ(url.href, c.text);
    }
}

TEST(AddressForm, UrlsTheClientCannotSendToSayWhatIsWrong) {
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"http://[::1", "not a URL"},
        {"example.org/up", "not a URL"},
        {"http://a b/", "not a URL"},
        {"http://gw.example/a b", "not a URL"},
        {"http://gw.example/%zz", "not a URL"},
        {"", "not a URL"},
        {"ftp://x", "the scheme is not http or https"},
        {"localhost:8080/up", "the scheme is not http or https"},
        {"httpx://gw.example/", "the scheme is not http or https"},
        {"http:///nohost", "no host"},
        {"https:/path", "no host"},
        {"http:", "no host"},
        {"http://-bad-/", "the host is not an IP address or a host name"},
        {"http://300.300.300.300/", "the host is not an IP address or a host name"},
        {"http://gw%2Eexample/", "the host is not an IP address or a host name"},
        {"http://[v1.x]/", "the host is not an IP address or a host name"},
        {"http://gw.example:99999/", "the port is not 1 to 65535"},
        {"http://gw.example:0/", "the port is not 1 to 65535"},
        {"http://gw.example:123456789012345678901/", "the port is not 1 to 65535"},
    };
    for (const Case& c : cases) {
        try {
            readHttpUrl(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const UrlError& e) {
            EXPECT_EQ(e.what(), c.reason) << c.text;
        }
    }
}

TEST(AddressForm, RedirectsLeadWhereTheLocationSays) {
    const HttpUrl base = readHttpUrl("http://gw.example:8080/a/b?q#f");
    struct Case {
        std::string location;
        std::string to;  // text(), or the UrlError's reason after "! "
    };
    const Case cases[] = {
        {"/c", "http://gw.example:8080/c"},
        {"d", "http://gw.example:8080/a/d"},
        {"../up?x", "http://gw.example:8080/up?x"},
        {"?z", "http://gw.example:8080/a/b?z"},
        {"//other.example/x", "http://other.example/x"},
        {"https://secure.example/y#frag", "https://secure.example/y"},
        {"HTTP://[::1]:9000", "http://[::1]:9000/"},
        {"ftp://files.example/", "! the scheme is not http or https"},
        {"http://", "! no host"},
        {"//-bad-/x", "! the host is not an IP address or a host name"},
        {"/a b", "! not a URL"},
        {"http://[::1", "! not a URL"},
    };
    for (const Case& c : cases) {
        std::string to;
        try {
            to = followLocation(base, c.location).text();
        } catch (const UrlError& e) {
            to = std::string("! ") + e.what();
        }
        EXPECT_EQ(to, c.to) << c.location;
    }
    // A redirect from where a redirect led resolves against the new place.
    const HttpUrl next = followLocation(base, "//other.example/x/y");
    EXPECT_EQ(followLocation(next, "z").text(), "http://other.example/x/z");
}

}  // namespace
