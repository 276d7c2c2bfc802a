// The forms of the addresses frames are forwarded to: a UDP host (an IPv4 address or a host name)
// and an http or https URL. Only the form is looked at, never a name server: a name that does
// not resolve yet may well resolve later.
#pragma once

#include "utils/errors.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::utils {

// Longest host name, without a final dot.
inline constexpr std::size_t kMaxHostNameLength = 253;
// Longest label of a host name.
inline constexpr std::size_t kMaxHostLabelLength = 63;

// An IPv4 address in dotted-decimal form ("192.0.2.1"; no leading zeros, no shorter forms).
bool isIpv4Address(std::string_view text);

// A host name (RFC 1123): labels of 1 to 63 letters, digits and hyphens, none starting or ending
// with a hyphen, separated by dots, at most 253 characters (a final dot, the root, is allowed and
// not counted). The last label is not all digits: such a text is an IPv4 address or nothing.
bool isHostName(std::string_view text);

// "<reason>": a text that is not an http or https URL the gateway can send to.
TAVRIN_ERROR_KIND(UrlError, ValueError);

// An absolute "http" or "https" URL taken apart.
struct HttpUrl {
    bool tls = false;
    std::string host;       // to resolve: without brackets for an IPv6 address
    std::string port;       // decimal, the scheme's own when the URL gives none
    std::string authority;  // as the Host header gives it: host, and ":port" unless the scheme's own
    std::string target;     // path and query, at least "/"; no fragment
    std::string href;       // the whole URL, as given

    // "http://" or "https://", the authority and the target.
    std::string text() const;
};

// The URL `text` taken apart. UrlError unless it is an absolute URL (RFC 3986) with the scheme
// http or https (any case), a host that is an IPv4 address, a bracketed IPv6 address or a host
// name, and, when it gives a port, one from 1 to 65535. The message says what is wrong: "not a
// URL", "the scheme is not http or https", "no host", "the host is not an IP address or a host
// name", "the port is not 1 to 65535".
HttpUrl readHttpUrl(std::string_view text);

// Where a redirect's Location leads from `base`: an absolute URL, or a reference resolved against
// `base` (RFC 3986, section 5). UrlError as readHttpUrl, or "not a URL" for a Location that is
// not a URI reference.
HttpUrl followLocation(const HttpUrl& base, std::string_view location);

}  // namespace tavrin::utils
