#include "utils/address_form.h"

#include <arpa/inet.h>
#include <netinet/in.h>

// Boost.URL, compiled here: the one file of the gateway that reads URLs with it (see CMakeLists.txt).
#include <boost/url/src.hpp>

#include <algorithm>

namespace urls = boost::urls;

namespace tavrin::utils {

namespace {

bool isLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isLabel(std::string_view label) {
    if (label.empty() || label.size() > kMaxHostLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), isLabelCharacter);
}

bool allDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The URL as the HTTP client needs it, from one that parsed as a URI.
HttpUrl httpUrlOf(const urls::url_view_base& url, std::string_view text) {
    HttpUrl out;
    if (url.scheme_id() == urls::scheme::https) {
        out.tls = true;
    } else if (url.scheme_id() != urls::scheme::http) {
        throw UrlError("the scheme is not http or https");
    }
    if (!url.has_authority() || url.encoded_host().empty()) throw UrlError("no host");
    const std::string host(url.encoded_host());
    switch (url.host_type()) {
        case urls::host_type::ipv4:
            out.host = host;
            break;
        case urls::host_type::ipv6:
            out.host = std::string(url.encoded_host_address());
            break;
        case urls::host_type::name:
            // A name in the host name's own characters: percent-escapes and the like never resolve.
            if (!isHostName(host)) throw UrlError("the host is not an IP address or a host name");
            out.host = host;
            break;
        default:
            throw UrlError("the host is not an IP address or a host name");
    }
    const std::string schemePort = out.tls ? "443" : "80";
    out.port = schemePort;
    if (url.has_port() && !url.port().empty()) {
        // Digits only (the URL's grammar): read here, as the URL reader's number wraps.
        unsigned long number = 0;
        for (char c : url.port()) {
            number = number * 10 + static_cast<unsigned long>(c - '0');
            if (number > 65535) break;
        }
        if (number == 0 || number > 65535) throw UrlError("the port is not 1 to 65535");
        out.port = std::to_string(number);
    }
    out.authority = host;
    if (out.port != schemePort) out.authority += ":" + out.port;
    const std::string_view target = url.encoded_target();
    // Built forwards: GCC 12 warns (-Wrestrict, a false alarm) about an insertion at the front.
    if (target.empty() || target.front() != '/') out.target.push_back('/');
    out.target.append(target);
    out.href = std::string(text);
    return out;
}

}  // namespace

bool isIpv4Address(std::string_view text) {
    if (text.empty() || text.size() > 15) return false;
    in_addr address{};
    return ::inet_pton(AF_INET, std::string(text).c_str(), &address) == 1;
}

bool isHostName(std::string_view text) {
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > kMaxHostNameLength) return false;
    std::string_view last;
    for (std::string_view rest = text;;) {
        const auto dot = rest.find('.');
        last = rest.substr(0, dot);
        if (!isLabel(last)) return false;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return !allDigits(last);
}

std::string HttpUrl::text() const { return std::string(tls ? "https://" : "http://") + authority + target; }

HttpUrl readHttpUrl(std::string_view text) {
    auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
    if (!parsed) throw UrlError("not a URL");
    return httpUrlOf(*parsed, text);
}

HttpUrl followLocation(const HttpUrl& base, std::string_view location) {
    auto ref = urls::parse_uri_reference(urls::string_view(location.data(), location.size()));
    if (!ref) throw UrlError("not a URL");
    auto from = urls::parse_uri(urls::string_view(base.href.data(), base.href.size()));
    if (!from) throw UrlError("not a URL");
    urls::url resolved;
    if (!urls::resolve(*from, *ref, resolved)) throw UrlError("not a URL");
    // Read afresh from its text: the resolved URL's own record of its parts is not to be trusted
    // (this Boost.URL's encoded_target() fails its own check on it).
    return readHttpUrl(resolved.buffer());
}

}  // namespace tavrin::utils
