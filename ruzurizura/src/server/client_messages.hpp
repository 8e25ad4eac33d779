// The management API's four JSON documents: the two request bodies the
// daemon writes and the two replies it accepts from the server. Pure code
// (no I/O, no runtime) so that it can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace ruzurizura {

using kiosk_runtime::Error;
using kiosk_runtime::Result;

enum class DeviceCommand : std::uint8_t { UrlChange = 0, Restart = 1, Shutdown = 2, Reboot = 3 };
enum class SecurityMode : std::uint8_t { MacAddress = 0, SignedCert = 1, Tpm = 2 };

struct ConfigRequest {
    std::string device_id;
    std::string current_display_url;
    bool firefox_running = true;
    std::optional<std::string> error;
    friend bool operator==(const ConfigRequest&, const ConfigRequest&) = default;
};

// "source" of an InputEventRequest.
inline constexpr std::uint32_t SOURCE_NFC = 0;
inline constexpr std::uint32_t SOURCE_STREAM_DECK = 1;

struct InputEventRequest {
    std::string device_id;
    std::uint32_t source = SOURCE_NFC;
    std::string id;
    friend bool operator==(const InputEventRequest&, const InputEventRequest&) = default;
};

struct ConfigResponse {
    bool authorized = false;
    std::string display_url;
    std::optional<DeviceCommand> command;
    SecurityMode security_mode = SecurityMode::MacAddress;
    // "screenshot": true asks for a picture of the shown page after this
    // reply; servers that do not know the member leave it out.
    bool screenshot = false;
    // "health": true asks for one health report after this reply, the
    // same way.
    bool health = false;
    friend bool operator==(const ConfigResponse&, const ConfigResponse&) = default;
};

struct DomChangeInfo {
    std::string dom_element_id;
    std::string dom_attribute;
    std::string dom_new_value;
    friend bool operator==(const DomChangeInfo&, const DomChangeInfo&) = default;
};

// The two InputAction variants: {"UrlChange": url} and {"DomChange": {...}}.
struct UrlChangeAction {
    std::string url;
    friend bool operator==(const UrlChangeAction&, const UrlChangeAction&) = default;
};
using InputAction = std::variant<UrlChangeAction, DomChangeInfo>;

struct InputEventResponse {
    std::optional<InputAction> action;
    friend bool operator==(const InputEventResponse&, const InputEventResponse&) = default;
};

// Compact JSON bodies, members in their declared order, "error" always
// written (null when absent). Cannot fail.
std::string encode_config_request(const ConfigRequest& request);
std::string encode_input_event_request(const InputEventRequest& request);

// A JSON string literal with the minimal escapes: quote, backslash, \b \t \n
// \f \r, other control characters as \u00xx; everything else as it is.
std::string encode_json_string(std::string_view text);

// Decode a whole reply body. The error names the first problem found:
// "missing field `…`", "duplicate field `…`", "invalid enum value",
// "unknown variant `…`, expected `UrlChange` or `DomChange`", or a type,
// syntax, end-of-input or trailing-characters error with its position.
// Runs in time and memory linear in the body, whatever its bytes.
Result<ConfigResponse> decode_config_response(std::string_view body);
Result<InputEventResponse> decode_input_event_response(std::string_view body);

// Text forms for log lines: "Reboot", "Some(Reboot)", "None", "Tpm".
std::string_view to_string(DeviceCommand command);
std::string to_string(const std::optional<DeviceCommand>& command);
std::string_view to_string(SecurityMode mode);

}  // namespace ruzurizura
