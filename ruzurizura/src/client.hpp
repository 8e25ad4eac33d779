// The management API: request bodies, reply decoding and the HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "client_messages.hpp"
#include "error.hpp"
#include "device_config.hpp"
#include "runtime_state.hpp"
#include "task.hpp"

namespace ruzurizura {

using kiosk_runtime::Awaitable;

// The whole of one exchange: connecting (with TLS), sending, the reply head
// and the reply body.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{10'000};

inline constexpr std::string_view CONFIG_PATH = "/api/v1/device/config";
inline constexpr std::string_view INPUT_PATH = "/api/v1/input";

// Replies are a few hundred bytes; a server that streams more than this is
// cut off rather than allowed to fill the device's memory.
inline constexpr std::size_t MAX_REPLY_BODY_BYTES = 16 * 1024 * 1024;

// The status report for one poll. The browser counts as running while its
// first launch is still pending.
ConfigRequest make_config_request(const DeviceConfig& config, const RuntimeStatus& status);

// `base` without its trailing "/" characters, followed by `path`.
std::string build_request_url(std::string_view base, std::string_view path);

// Settings that only tests change.
struct ClientOptions {
    std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
};

// One HTTP client of the management server, owned by one task and used for
// one call at a time. Connections stay open between calls for reuse. The
// transfer itself runs on the runtime's pool for blocking work.
class ManagementClient {
public:
    // Fails only when the HTTP library cannot be set up, with the context
    // "failed to build HTTP client".
    static Result<ManagementClient> create(std::string base_url);
    static Result<ManagementClient> create(std::string base_url, ClientOptions options);

    ManagementClient(ManagementClient&&) noexcept = default;
    ManagementClient& operator=(ManagementClient&&) noexcept = default;
    ManagementClient(const ManagementClient&) = delete;
    ManagementClient& operator=(const ManagementClient&) = delete;

    // POSTs `request` to "/api/v1/device/config". Errors: "failed to POST
    // config request to {url}" (nothing usable came back: bad URL, refused,
    // TLS, time limit before the reply head), "server returned non-success
    // status" (400 to 599, body not read), "failed to parse config response"
    // (reading the body failed or it did not decode).
    Awaitable<Result<ConfigResponse>> fetch_config(const ConfigRequest& request);

    // The same for "/api/v1/input", with "failed to POST input event to
    // {url}" and "failed to parse input response".
    Awaitable<Result<InputEventResponse>> post_input_event(const InputEventRequest& request);

    const std::string& base_url() const { return base_url_; }

    struct Connection;

private:
    ManagementClient(std::string base_url, std::shared_ptr<Connection> connection)
        : base_url_(std::move(base_url)), connection_(std::move(connection)) {}

    std::string base_url_;
    // Shared with a transfer in flight, which may outlive a caller that
    // stopped waiting for it.
    std::shared_ptr<Connection> connection_;
};

}  // namespace ruzurizura
