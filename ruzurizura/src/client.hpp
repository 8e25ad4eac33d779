// The management API: request bodies, reply decoding and the HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client_messages.hpp"
#include "error.hpp"
#include "device_config.hpp"
#include "runtime_state.hpp"
#include "task.hpp"

namespace ruzurizura {

using kiosk_runtime::Awaitable;
using kiosk_runtime::Status;

// The whole of one exchange: connecting (with TLS), sending, the reply head
// and the reply body.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{10'000};

inline constexpr std::string_view CONFIG_PATH = "/api/v1/device/config";
inline constexpr std::string_view INPUT_PATH = "/api/v1/input";
inline constexpr std::string_view SCREENSHOT_PATH = "/api/v1/device/screenshot";

// Replies are a few hundred bytes; a server that streams more than this is
// cut off rather than allowed to fill the device's memory.
inline constexpr std::size_t MAX_REPLY_BODY_BYTES = 16 * 1024 * 1024;

// The status report for one poll. The browser counts as running while its
// first launch is still pending.
ConfigRequest make_config_request(const DeviceConfig& config, const RuntimeStatus& status);

// Every byte but the unreserved ones (letters, digits, "-._~") as %XX, so
// that an id holding "&", "=", "+" or blanks stays one query value.
std::string percent_encode_query_value(std::string_view text);
// "/api/v1/device/screenshot?device_id={id, percent-encoded}".
std::string screenshot_path(std::string_view device_id);

// `base` without its trailing "/" characters, followed by `path`.
std::string build_request_url(std::string_view base, std::string_view path);

// A reply head larger than this is refused; real ones are a few hundred
// bytes, even behind a reverse proxy that adds its own fields.
inline constexpr std::size_t MAX_REPLY_HEAD_BYTES = 64 * 1024;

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

// True when `host` is named by the no_proxy list: "*" alone names every
// host; otherwise entries separated by commas or blanks name a host and
// every host under it ("example.org" and ".example.org" both cover
// "a.example.org"), letter case ignored. Loopback is not special.
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

// The proxy for `url`, or none to connect directly. Fails when the
// variable that applies does not hold a usable http proxy.
Result<std::optional<Proxy>> choose_proxy(const RequestUrl& url, const ProxyEnvironment& environment);

// Only a 2xx reply carries a body to decode.
bool is_success_status(unsigned status);
// "HTTP status client error (404) for url (URL)" and its twins.
std::string status_cause(unsigned status, std::string_view url);

// Settings that only tests change.
struct ClientOptions {
    std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
    // Certificates (PEM) trusted besides the system's; the daemon adds none.
    std::string extra_trusted_certificates = {};
    // Proxy settings in place of the process environment.
    std::optional<ProxyEnvironment> proxy_environment = std::nullopt;
};

// One HTTP client of the management server, owned by one task and used for
// one call at a time. A connection stays open between calls for reuse. The
// transfer runs on the calling coroutine's executor; the time limit is a
// deadline on the connection's operations, not a thread.
class ManagementClient {
public:
    // Fails only when TLS cannot be set up for an https base URL, with the
    // context "failed to build HTTP client". Proxy settings are read here.
    static Result<ManagementClient> create(std::string base_url);
    static Result<ManagementClient> create(std::string base_url, ClientOptions options);

    ManagementClient(ManagementClient&&) noexcept = default;
    ManagementClient& operator=(ManagementClient&&) noexcept = default;
    ManagementClient(const ManagementClient&) = delete;
    ManagementClient& operator=(const ManagementClient&) = delete;

    // POSTs `request` to "/api/v1/device/config". Errors: "failed to POST
    // config request to {url}" (nothing usable came back: bad URL, refused,
    // TLS, time limit before the reply head), "server returned non-success
    // status" (any final status but 2xx, body not read), "failed to parse
    // config response" (reading the body failed or it did not decode).
    Awaitable<Result<ConfigResponse>> fetch_config(const ConfigRequest& request);

    // The same for "/api/v1/input", with "failed to POST input event to
    // {url}" and "failed to parse input response".
    Awaitable<Result<InputEventResponse>> post_input_event(const InputEventRequest& request);

    // POSTs a PNG picture of the shown page (Content-Type image/png) to
    // screenshot_path(device_id). Any 2xx reply is success, whatever its
    // body. Errors: "failed to POST screenshot to {url}", "server returned
    // non-success status", "failed to read screenshot response".
    Awaitable<Status> post_screenshot(std::string_view device_id, std::string png);

    const std::string& base_url() const { return base_url_; }

    struct Connection;

private:
    ManagementClient(std::string base_url, std::shared_ptr<Connection> connection)
        : base_url_(std::move(base_url)), connection_(std::move(connection)) {}

    std::string base_url_;
    // Shared with the call in flight, so that moving the client does not
    // pull the connection from under it.
    std::shared_ptr<Connection> connection_;
};

}  // namespace ruzurizura
