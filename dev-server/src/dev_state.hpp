// What the development management server knows: per device the URL to
// show, a command, `authorized` and `security_mode`, the last status each
// device reported; the input mappings; and what the sample kiosk page
// reported back. Plain data and decisions, no I/O, so it is tested without
// a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace dev_server {

using Json = nlohmann::ordered_json;

// A canned reply that is served instead of the device's normal one, for
// trying out how the daemon handles slow or broken servers.
struct ScriptedReply {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
};

struct Device {
    std::string display_url;
    // Integer code of the command, or none.
    std::optional<int> command;
    // A one-shot command is cleared once it has been delivered; a standing
    // one (the usual UrlChange) is sent with every reply.
    bool command_once = false;
    bool authorized = true;
    int security_mode = 0;
    std::deque<ScriptedReply> scripted;

    // Ask for a screenshot with every reply.
    bool screenshot = false;
    // The latest picture the device sent, PNG.
    std::optional<std::string> screenshot_png;
    std::string screenshot_time;

    // Ask for a health report with every reply.
    bool health = false;
    // The latest health report the device sent, and when it came.
    std::optional<Json> health_report;
    std::string health_time;
    std::chrono::steady_clock::time_point health_at{};

    std::optional<Json> last_report;
    std::string last_report_time;
    std::uint64_t reports = 0;
};

// A device asked for health reports whose latest one is older than this
// (three poll periods of the daemon) is flagged as stale: it has missed
// three chances to send one.
inline constexpr std::chrono::milliseconds HEALTH_STALE_AFTER{45'000};

struct Reply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::chrono::milliseconds delay{0};
    // A scripted reply, served as the tester wrote it.
    bool scripted = false;
};

class DevState {
public:
    // `default_url`: what a device that the server has not seen yet is told
    // to show.
    explicit DevState(std::string default_url) : default_url_(std::move(default_url)) {}

    // POST /api/v1/device/config: records the report, answers with the
    // device's configuration.
    Reply config_request(const std::string& body);
    // POST /api/v1/input: records the event, answers with its mapped action.
    Reply input_request(const std::string& body);
    // POST /api/v1/device/screenshot?device_id=…: keeps the device's latest
    // picture; refuses anything but a PNG sent as image/png.
    Reply screenshot_upload(const std::string& device_id, std::string_view content_type, std::string png);
    // GET /dev/screenshots/{id}.png.
    Reply screenshot(const std::string& device_id) const;
    // Whether devices the server has not seen yet are asked for screenshots.
    void ask_for_screenshots(bool ask) { screenshots_by_default_ = ask; }
    // POST /api/v1/device/health?device_id=…: keeps the device's latest
    // report; refuses anything but a JSON object sent as application/json.
    Reply health_upload(const std::string& device_id, std::string_view content_type, const std::string& body);
    // Whether devices the server has not seen yet are asked for health reports.
    void ask_for_health(bool ask) { health_by_default_ = ask; }
    // The clock behind report ages (tests move it).
    void set_clock(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }

    // POST /kiosk/report: what the sample page shows right now.
    Reply page_report(const std::string& body);

    // POST /dev/devices/{id}: changes the members given in `body` (a JSON
    // object with any of display_url, command, command_once, authorized,
    // security_mode, screenshot, health, scripted), creating the device if
    // needed.
    Reply update_device(const std::string& id, const std::string& body);
    // POST /dev/mappings: {"source":0,"id":"...","action":{...} or null}.
    Reply set_mapping(const std::string& body);
    // Replaces devices and mappings with those of a saved state document.
    Reply load(const std::string& body);

    // GET /dev/state.
    Json to_json() const;

private:
    Device& device(const std::string& id);
    static std::string now_text();

    // Milliseconds since the server started, for the request history: lets
    // a person (or a test) see the daemon's poll rhythm.
    std::int64_t elapsed_ms() const;

    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::string default_url_;
    bool screenshots_by_default_ = false;
    bool health_by_default_ = false;
    std::function<std::chrono::steady_clock::time_point()> clock_ = [] { return std::chrono::steady_clock::now(); };
    std::map<std::string, Device> devices_;
    std::map<std::pair<int, std::string>, Json> mappings_;
    std::uint64_t seq_ = 0;
    std::deque<Json> config_requests_;
    std::deque<Json> input_requests_;
    std::deque<Json> page_reports_;
};

}  // namespace dev_server
