// The management API: the calls the daemon makes on its server, each a
// POST through the client's connection with its body encoded and its
// reply decoded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/client_messages.hpp"
#include "error.hpp"
#include "server/http_connection.hpp"
#include "task.hpp"
#include "server/url_rules.hpp"

namespace ruzurizura {

using kiosk_runtime::Awaitable;
using kiosk_runtime::Status;

inline constexpr std::string_view CONFIG_PATH = "/api/v1/device/config";
inline constexpr std::string_view INPUT_PATH = "/api/v1/input";
inline constexpr std::string_view SCREENSHOT_PATH = "/api/v1/device/screenshot";
inline constexpr std::string_view HEALTH_PATH = "/api/v1/device/health";

// "/api/v1/device/screenshot?device_id={id, percent-encoded}".
std::string screenshot_path(std::string_view device_id);
// "/api/v1/device/health?device_id={id, percent-encoded}".
std::string health_path(std::string_view device_id);

// One HTTP client of the management server, owned by one task and used for
// one call at a time. A connection stays open between calls for reuse. The
// transfer runs on the calling coroutine's executor; the time limit is a
// deadline on the connection's operations, not a thread.
class ManagementClient {
public:
    // Fails only when TLS cannot be set up for an https base URL, with the
    // context "failed to build HTTP client". Proxy settings are read here.
    static Result<ManagementClient> create(std::string base_url, ClientOptions options = {});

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

    // POSTs a health report (Content-Type application/json) to
    // health_path(device_id), as post_screenshot does, with the errors
    // "failed to POST health report to {url}", "server returned
    // non-success status", "failed to read health report response".
    Awaitable<Status> post_health(std::string_view device_id, std::string report);

    const std::string& base_url() const { return base_url_; }

private:
    ManagementClient(std::string base_url, std::shared_ptr<HttpConnection> connection)
        : base_url_(std::move(base_url)), connection_(std::move(connection)) {}

    std::string base_url_;
    // Shared with the call in flight, so that moving the client does not
    // pull the connection from under it.
    std::shared_ptr<HttpConnection> connection_;
};

}  // namespace ruzurizura
