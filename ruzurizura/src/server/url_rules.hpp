// The management client's rules for URLs and proxies, as plain functions
// of their text: which URLs it takes, how a request URL is built, and
// which proxy (if any) a request goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace ruzurizura {

using kiosk_runtime::Result;

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX, so
// that an id holding "&", "=", "+" or blanks stays one query value.
std::string percent_encode_query_value(std::string_view text);
// `base` without its trailing "/" characters, followed by `path`.
std::string build_request_url(std::string_view base, std::string_view path);

// `host` as a URL writes it: an IPv6 address in brackets.
std::string bracketed(std::string_view host);

// An absolute http or https URL, taken apart for one request.
struct RequestUrl {
    bool tls = false;
    std::string host;  // IPv6 addresses without their brackets
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"

    // "host" or "host:port" when the port is not the scheme's default.
    std::string host_field() const;
    // "host:port", as a tunnel through a proxy names it.
    std::string authority() const;
    // The URL rebuilt from its parts, as a proxy is asked for it.
    std::string absolute() const;
    friend bool operator==(const RequestUrl&, const RequestUrl&) = default;
};

// Accepts http and https (any letter case) with a host and an optional
// port; refuses anything else, blanks and control characters, and user
// credentials (which would be sent to whoever answers).
Result<RequestUrl> parse_request_url(std::string_view url);

// The proxy settings of the process environment, each the first non-empty
// variable of its list: http_proxy (only the lower-case name, as an
// upper-case HTTP_PROXY can be set by a CGI caller); https_proxy,
// HTTPS_PROXY; all_proxy, ALL_PROXY; no_proxy, NO_PROXY.
struct ProxyEnvironment {
    std::string http_proxy;
    std::string https_proxy;
    std::string all_proxy;
    std::string no_proxy;
    friend bool operator==(const ProxyEnvironment&, const ProxyEnvironment&) = default;
};
ProxyEnvironment read_proxy_environment(const std::function<const char*(const char*)>& lookup);

// An http proxy: "host", "host:port" or "http://[user:password@]host[:port][/]";
// port 1080 when none is given.
struct Proxy {
    std::string host;
    std::uint16_t port = 0;
    std::string credentials;  // "user:password", percent-decoded; empty: none
    friend bool operator==(const Proxy&, const Proxy&) = default;
};
Result<Proxy> parse_proxy(std::string_view text);

// Refuses a setting that names a proxy the client cannot use (another
// scheme than http, a bad port), naming the variables it came from; the
// daemon checks this once at its start rather than fail every request.
kiosk_runtime::Status check_proxy_environment(const ProxyEnvironment& environment);

// True when `host` is named by the no_proxy list: "*" alone names every
// host; otherwise entries separated by commas or blanks name a host and
// every host under it ("example.org" and ".example.org" both cover
// "a.example.org"), letter case ignored, or, written as an address and a
// prefix length ("10.0.0.0/8", "fd00::/8"), every host given as an address
// in that range. Loopback is not special.
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

// The proxy for `url`, or none to connect directly. Fails when the
// variable that applies does not hold a usable http proxy.
Result<std::optional<Proxy>> choose_proxy(const RequestUrl& url, const ProxyEnvironment& environment);

// `text` (a URL, or a proxy as the environment gives it) fit for a log line
// or an error: user credentials, everything before the last "@", become
// "***" ("http://***@proxy:3128"). A "@" further on (in a path) hides a
// little more than needed; a raw "/" or "?" in a password hides nothing.
std::string without_credentials(std::string_view text);

// Only a 2xx reply carries a body to decode.
bool is_success_status(unsigned status);
// "HTTP status client error (404) for url (URL)" and its twins.
std::string status_cause(unsigned status, std::string_view url);

}  // namespace ruzurizura
