/*
 * Splits request URLs and proxy settings into their parts, decides which proxy a request uses, and
 * builds or masks URL text. parse_request_url and parse_proxy share split_authority, which takes
 * the brackets off an IPv6 host; bracketed puts them back when text is built. choose_proxy joins
 * the pieces: the no_proxy list is asked first, then the variable for the URL's scheme, then
 * all_proxy. Bad input comes back as an Error value, and check_proxy_environment runs the same
 * proxy parser ahead of any request.
 */
#include "server/url_rules.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <cctype>
#include <initializer_list>

#include <boost/asio/ip/address.hpp>

#include "text.hpp"
#include "url_scheme.hpp"

namespace ruzurizura {
namespace {

using kiosk_runtime::Error;
using boost::system::error_code;

using kiosk_runtime::ascii_lowercase;

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

// host is held without brackets. port is empty when the text names none, so each caller sets its
// own default: 443 or 80 for a request, 1080 for a proxy.
struct HostPort {
    std::string host;
    std::optional<std::uint16_t> port;
};

// "host", "host:port", "[v6]" or "[v6]:port".
Result<HostPort> split_authority(std::string_view authority) {
    HostPort out;
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Error("unterminated IPv6 address");
        out.host = std::string(authority.substr(1, close - 1));
        error_code ec;
        boost::asio::ip::make_address_v6(out.host, ec);
        if (ec) return Error("invalid IPv6 address");
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return Error("invalid port");
            port_text = rest.substr(1);
            if (port_text.empty()) return Error("invalid port");
        }
    } else {
        const auto colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return Error("invalid port");
        }
        if (out.host.find_first_of("[]") != std::string::npos) return Error("invalid host");
    }
    if (out.host.empty()) return Error("URL has no host");
    if (!port_text.empty()) {
        unsigned long value = 0;
        for (const char c : port_text) {
            // The range test runs before the next digit is added, so value stays at or below
            // 655359 and cannot overflow however long the text is. "65536" gets through the loop
            // and is refused after it; "655360" is refused at its last digit.
            if (c < '0' || c > '9' || value > 65535) return Error("invalid port");
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value == 0 || value > 65535) return Error("invalid port");
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must be present; a '%' without them is copied unchanged. "p%40s" becomes
        // "p@s", while "50%" stays "50%".
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Whether `entry` is an address range ("10.0.0.0/8", "fd00::/8",
// "[fd00::]/8") that holds `host`, an address; nullopt when `entry` is no
// range at all.
std::optional<bool> in_address_range(std::string_view host, std::string_view entry) {
    const auto slash = entry.find('/');
    // A slash alone makes the entry a range. From here on a malformed one gives false, not
    // nullopt, so the caller does not go on to compare it as a host name.
    if (slash == std::string_view::npos) return std::nullopt;
    auto network_text = entry.substr(0, slash);
    if (network_text.starts_with('[') && network_text.ends_with(']'))
        network_text = network_text.substr(1, network_text.size() - 2);
    const auto length_text = entry.substr(slash + 1);
    error_code ec;
    const auto network = boost::asio::ip::make_address(std::string(network_text), ec);
    if (ec || length_text.empty() || length_text.size() > 3) return false;
    unsigned length = 0;
    for (const char c : length_text) {
        if (c < '0' || c > '9') return false;
        length = length * 10 + static_cast<unsigned>(c - '0');
    }
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    // A host name fails to parse as an address and ends here: ranges match only literal addresses
    // of the same family, and no name is looked up.
    if (ec || address.is_v4() != network.is_v4()) return false;
    const auto bytes = [](const boost::asio::ip::address& a) {
        std::array<unsigned char, 16> out{};
        if (a.is_v4()) {
            const auto v4 = a.to_v4().to_bytes();
            std::copy(v4.begin(), v4.end(), out.begin());
        } else {
            out = a.to_v6().to_bytes();
        }
        return out;
    };
    if (length > (network.is_v4() ? 32u : 128u)) return false;
    const auto a = bytes(address);
    const auto n = bytes(network);
    for (unsigned bit = 0; bit < length; ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        if ((a[bit / 8] & mask) != (n[bit / 8] & mask)) return false;
    }
    return true;
}

}  // namespace

std::string bracketed(std::string_view host) {
    const bool ipv6 = host.find(':') != std::string_view::npos;
    return ipv6 ? "[" + std::string(host) + "]" : std::string(host);
}

std::string RequestUrl::host_field() const {
    const std::uint16_t default_port = tls ? 443 : 80;
    // The port is left out when it is the scheme's default: https on 443 gives "host", http on 443
    // gives "host:443".
    return port == default_port ? bracketed(host) : authority();
}

std::string RequestUrl::authority() const { return bracketed(host) + ":" + std::to_string(port); }

std::string RequestUrl::absolute() const { return std::string(tls ? "https://" : "http://") + host_field() + target; }

Result<RequestUrl> parse_request_url(std::string_view url) {
    for (const char c : url) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control characters. Refusing line breaks here keeps them out of the parsed host and
        // target.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Error("URL contains a blank or control character");
    }
    const auto colon = url.find(':');
    const auto scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
    const bool scheme_ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                           std::all_of(scheme.begin(), scheme.end(), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                           });
    if (!scheme_ok) return Error("URL has no scheme");
    RequestUrl out;
    const std::string lower_scheme = lowercase_scheme(scheme);
    if (lower_scheme == "https") {
        out.tls = true;
    } else if (lower_scheme != "http") {
        return Error("unsupported URL scheme \"" + lower_scheme + "\"");
    }
    auto rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return Error("URL has no host");
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return Error("URL carries user credentials");
    auto host_port = split_authority(authority);
    if (!host_port) return std::move(host_port).error();
    out.host = std::move(host_port->host);
    out.port = host_port->port.value_or(out.tls ? 443 : 80);
    auto tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The fragment is dropped, and the target is made to start with '/'. After the host,
    // "?x=1#top" gives "/?x=1", and nothing at all gives "/".
    tail = tail.substr(0, tail.find('#'));
    out.target = tail.starts_with('/') ? std::string(tail) : "/" + std::string(tail);
    return out;
}

ProxyEnvironment read_proxy_environment(const std::function<const char*(const char*)>& lookup) {
    const auto first = [&](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const char* value = lookup(name);
            // An empty variable counts as unset, so an empty https_proxy still lets HTTPS_PROXY be
            // used.
            if (value != nullptr && *value != '\0') return std::string(value);
        }
        return std::string();
    };
    return ProxyEnvironment{first({"http_proxy"}), first({"https_proxy", "HTTPS_PROXY"}),
                            first({"all_proxy", "ALL_PROXY"}), first({"no_proxy", "NO_PROXY"})};
}

Result<Proxy> parse_proxy(std::string_view text) {
    auto rest = text;
    if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
        const auto scheme = rest.substr(0, sep);
        const std::string lower_scheme = lowercase_scheme(scheme);
        if (lower_scheme != "http") return Error("proxy scheme \"" + lower_scheme + "\" is not supported");
        rest.remove_prefix(sep + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    Proxy out;
    // The last '@' ends the credentials, so one inside a password may stand unescaped:
    // "u:p@s@h:3128" gives "u:p@s" and "h:3128".
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        out.credentials = percent_decoded(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    auto host_port = split_authority(rest);
    if (!host_port) return Error("invalid proxy \"" + without_credentials(text) + "\": " + host_port.error().text());
    out.host = std::move(host_port->host);
    out.port = host_port->port.value_or(1080);
    return out;
}

bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
    const auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    if (trim(no_proxy) == "*") return true;
    if (host.ends_with('.')) host.remove_suffix(1);
    while (!no_proxy.empty()) {
        const auto sep = no_proxy.find_first_of(", \t");
        auto entry = no_proxy.substr(0, sep);
        no_proxy = sep == std::string_view::npos ? std::string_view{} : no_proxy.substr(sep + 1);
        // The outer test asks whether the entry is a range at all, the inner one whether it holds
        // the host.
        if (const auto range = in_address_range(host, entry)) {
            if (*range) return true;
            continue;
        }
        if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
        if (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.ends_with('.')) entry.remove_suffix(1);
        if (entry.empty()) continue;
        if (iequal(host, entry)) return true;
        // The dot before the suffix keeps matches at label borders: for "example.org",
        // "a.example.org" matches and "myexample.org" does not. The size test comes first so that
        // the index cannot wrap below zero.
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            iequal(host.substr(host.size() - entry.size()), entry)) {
            return true;
        }
    }
    return false;
}

// Parses each setting that is not empty, whether or not a request would use it, and stops at the
// first bad one, naming its variables in the error.
kiosk_runtime::Status check_proxy_environment(const ProxyEnvironment& environment) {
    const std::pair<const std::string*, const char*> settings[] = {
        {&environment.http_proxy, "http_proxy"},
        {&environment.https_proxy, "https_proxy or HTTPS_PROXY"},
        {&environment.all_proxy, "all_proxy or ALL_PROXY"},
    };
    for (const auto& [text, names] : settings) {
        if (text->empty()) continue;
        auto proxy = parse_proxy(*text);
        if (!proxy) {
            return std::move(proxy).error().context(std::string("unusable proxy in ") + names +
                                                    " (only http:// proxies are supported)");
        }
    }
    return kiosk_runtime::Status{};
}

// An empty optional means a direct connection. An error means a proxy is set but cannot be parsed,
// and that does not fall back to a direct one. all_proxy serves only when the scheme's own
// variable is empty.
Result<std::optional<Proxy>> choose_proxy(const RequestUrl& url, const ProxyEnvironment& environment) {
    if (bypasses_proxy(url.host, environment.no_proxy)) return std::optional<Proxy>();
    const std::string& own = url.tls ? environment.https_proxy : environment.http_proxy;
    const std::string& text = own.empty() ? environment.all_proxy : own;
    if (text.empty()) return std::optional<Proxy>();
    auto proxy = parse_proxy(text);
    if (!proxy) return std::move(proxy).error();
    return std::optional<Proxy>(std::move(*proxy));
}

std::string without_credentials(std::string_view text) {
    const auto at = text.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    const auto sep = text.find("://");
    const auto start = sep != std::string_view::npos && sep < at ? sep + 3 : 0;
    return std::string(text.substr(0, start)) + "***" + std::string(text.substr(at));
}

std::string percent_encode_query_value(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Unsigned, so that both table indexes below stay within 0 to 15 for bytes from 0x80 up. A
        // space becomes "%20", and the bytes C3 A9 become "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
    }
    return out;
}

// path is appended as it is, so it has to bring its own leading '/': a base ending in "/api//" and
// the path "/v1" give "/api/v1".
std::string build_request_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url += path;
    return url;
}

}  // namespace ruzurizura
