/*
 * Turns request bodies into replies and keeps what the requests leave behind in memory. A request
 * is parsed and checked first; only then does it touch the device map, the mapping table or one of
 * three bounded histories, so a refused request leaves these as they were. Settings written
 * through update_device and set_mapping come back out in config_request and input_request, while
 * to_json shows both them and what devices sent in. load rebuilds the settings by running a saved
 * document through the same two setters. Nothing here takes a lock, so calls on one DevState must
 * not overlap.
 */
#include "dev_state.hpp"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace dev_server {
namespace {

// Keeps the state page and the test queries small however long it runs.
constexpr std::size_t HISTORY_LIMIT = 200;

Reply error_reply(unsigned status, std::string text) { return {status, "text/plain", std::move(text) + "\n", {}}; }
Reply json_reply(const Json& j) { return {200, "application/json", j.dump(), {}}; }

// The false turns off exceptions, so malformed text yields a discarded value instead of throwing.
// Valid JSON that is not an object, such as [1] or 7, also gives nullopt, which lets callers look
// up members without a further type check.
std::optional<Json> parse_object(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// Adds first and trims afterwards, so the newest entry is always kept: with 200 entries held, the
// next one pushes out the oldest.
void remember(std::deque<Json>& history, Json entry) {
    history.push_back(std::move(entry));
    while (history.size() > HISTORY_LIMIT) history.pop_front();
}

bool valid_command(const Json& j) { return j.is_null() || (j.is_number_integer() && j.get<int>() >= 0 && j.get<int>() <= 3); }
bool valid_mode(const Json& j) { return j.is_number_integer() && j.get<int>() >= 0 && j.get<int>() <= 2; }

// Accepts null or an object with exactly one member, so an action cannot be both a UrlChange and a
// DomChange. Strings may be empty.
bool valid_action(const Json& a) {
    if (a.is_null()) return true;
    if (!a.is_object() || a.size() != 1) return false;
    if (a.contains("UrlChange")) return a["UrlChange"].is_string();
    if (a.contains("DomChange")) {
        const auto& d = a["DomChange"];
        // is_object() has to come first because value() throws on anything else. A missing member
        // becomes null, which is not a string, so all three must be present.
        return d.is_object() && d.value("dom_element_id", Json()).is_string() &&
               d.value("dom_attribute", Json()).is_string() && d.value("dom_new_value", Json()).is_string();
    }
    return false;
}

}  // namespace

// UTC wall-clock time in whole seconds, for people to read. Durations are measured on steady
// clocks instead, since wall time can jump.
std::string DevState::now_text() {
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(std::time(nullptr)));
}

// Reads the steady clock directly rather than clock_, so moving the clock with set_clock does not
// shift the times in the histories.
std::int64_t DevState::elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
}

// Finds the device or creates it with the current defaults; changing a default later leaves
// existing devices alone. Callers may hold on to the reference while others are added, because
// std::map does not move its elements on insertion.
Device& DevState::device(const std::string& id) {
    auto it = devices_.find(id);
    if (it != devices_.end()) return it->second;
    Device d;
    d.display_url = default_url_;
    d.command = 0;
    d.screenshot = screenshots_by_default_;
    d.health = health_by_default_;
    return devices_.emplace(id, std::move(d)).first->second;
}

Reply DevState::config_request(const std::string& body) {
    auto req = parse_object(body);
    if (!req || !req->contains("device_id") || !(*req)["device_id"].is_string())
        return error_reply(400, "expected a JSON object with a device_id string");
    const std::string id = (*req)["device_id"].get<std::string>();
    Device& d = device(id);
    d.last_report = *req;
    d.last_report_time = now_text();
    ++d.reports;
    // The three histories draw on one seq_ counter, so their entries can be merged into a single
    // order of arrival. Numbers keep rising after old entries are dropped.
    remember(config_requests_, Json{{"seq", ++seq_}, {"time", d.last_report_time}, {"at_ms", elapsed_ms()}, {"body", *req}});

    // Scripted replies go out first in, first out, one per request, and the normal reply resumes
    // when the queue is empty. The report is already recorded by now, but a one-shot command is
    // not used up and waits for the next normal reply.
    if (!d.scripted.empty()) {
        ScriptedReply s = std::move(d.scripted.front());
        d.scripted.pop_front();
        return {s.status, "application/json", std::move(s.body), s.delay, true};
    }
    Json reply{{"authorized", d.authorized},
               {"display_url", d.display_url},
               {"command", d.command ? Json(*d.command) : Json(nullptr)},
               {"security_mode", d.security_mode}};
    if (d.screenshot) reply["screenshot"] = true;
    if (d.health) reply["health"] = true;
    // Must follow the building of the reply, which has already copied the command. With command 2
    // and command_once set, this reply carries 2 and the next one null.
    if (d.command_once) {
        d.command.reset();
        d.command_once = false;
    }
    return json_reply(reply);
}

Reply DevState::input_request(const std::string& body) {
    auto req = parse_object(body);
    if (!req || !req->value("device_id", Json()).is_string() || !req->value("source", Json()).is_number_integer() ||
        !req->value("id", Json()).is_string())
        return error_reply(400, "expected {\"device_id\":string,\"source\":integer,\"id\":string}");
    remember(input_requests_, Json{{"seq", ++seq_}, {"time", now_text()}, {"at_ms", elapsed_ms()}, {"body", *req}});
    // The source and id together form the key, so the same id under two sources can have different
    // actions. An unmapped input is answered with a null action, not an error. The device_id is
    // only recorded: it does not affect the lookup or create a device.
    auto it = mappings_.find({(*req)["source"].get<int>(), (*req)["id"].get<std::string>()});
    return json_reply(Json{{"action", it == mappings_.end() ? Json(nullptr) : it->second}});
}

// The type must match exactly, without parameters, and only the first eight bytes of the picture
// are examined. The device is created only after these checks pass.
Reply DevState::screenshot_upload(const std::string& device_id, std::string_view content_type, std::string png) {
    static constexpr std::string_view PNG_SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
    if (device_id.empty()) return error_reply(400, "expected ?device_id=");
    if (content_type != "image/png") return error_reply(415, "expected Content-Type: image/png");
    if (!std::string_view(png).starts_with(PNG_SIGNATURE)) return error_reply(400, "expected a PNG");
    Device& d = device(device_id);
    d.screenshot_png = std::move(png);
    d.screenshot_time = now_text();
    return json_reply(Json::object());
}

// The type is cut at the first semicolon, so "application/json; charset=utf-8" compares as
// "application/json". Without a semicolon, find returns npos and substr keeps the whole text.
Reply DevState::health_upload(const std::string& device_id, std::string_view content_type, const std::string& body) {
    if (device_id.empty()) return error_reply(400, "expected ?device_id=");
    // "application/json", with or without parameters.
    if (content_type.substr(0, content_type.find(';')) != "application/json")
        return error_reply(415, "expected Content-Type: application/json");
    auto report = parse_object(body);
    if (!report) return error_reply(400, "expected a JSON object");
    Device& d = device(device_id);
    d.health_report = std::move(*report);
    d.health_time = now_text();
    // Taken from clock_, the same clock to_json subtracts it from; health_time beside it is only
    // for display.
    d.health_at = clock_();
    return json_reply(Json::object());
}

// Looks up with find rather than device(), so asking about an unknown id does not create it. An
// unknown device and one without a picture get the same 404.
Reply DevState::screenshot(const std::string& device_id) const {
    const auto it = devices_.find(device_id);
    if (it == devices_.end() || !it->second.screenshot_png) return {404, "text/plain", "no screenshot\n", {}};
    return {200, "image/png", *it->second.screenshot_png, {}};
}

Reply DevState::page_report(const std::string& body) {
    auto report = parse_object(body);
    if (!report) return error_reply(400, "expected a JSON object");
    remember(page_reports_, Json{{"seq", ++seq_}, {"time", now_text()}, {"at_ms", elapsed_ms()}, {"report", *report}});
    return json_reply(Json::object());
}

Reply DevState::update_device(const std::string& id, const std::string& body) {
    auto u = parse_object(body);
    if (!u) return error_reply(400, "expected a JSON object");
    // Check everything first so that a bad member changes nothing.
    if (u->contains("display_url") && !(*u)["display_url"].is_string()) return error_reply(400, "display_url: string");
    if (u->contains("command") && !valid_command((*u)["command"])) return error_reply(400, "command: null or 0..3");
    if (u->contains("command_once") && !(*u)["command_once"].is_boolean()) return error_reply(400, "command_once: bool");
    if (u->contains("authorized") && !(*u)["authorized"].is_boolean()) return error_reply(400, "authorized: bool");
    if (u->contains("security_mode") && !valid_mode((*u)["security_mode"])) return error_reply(400, "security_mode: 0..2");
    if (u->contains("screenshot") && !(*u)["screenshot"].is_boolean()) return error_reply(400, "screenshot: bool");
    if (u->contains("health") && !(*u)["health"].is_boolean()) return error_reply(400, "health: bool");
    // Collected aside so that a bad entry late in the array returns before the device is created
    // or changed.
    std::deque<ScriptedReply> scripted;
    if (u->contains("scripted")) {
        if (!(*u)["scripted"].is_array()) return error_reply(400, "scripted: array");
        for (const auto& s : (*u)["scripted"]) {
            if (!s.is_object() || !s.value("body", Json()).is_string()) return error_reply(400, "scripted: {body}");
            ScriptedReply r;
            r.body = s["body"].get<std::string>();
            r.status = s.value("status", 200u);
            r.delay = std::chrono::milliseconds(s.value("delay_ms", 0));
            if (r.status < 100 || r.status > 599) return error_reply(400, "scripted: status 100..599");
            scripted.push_back(std::move(r));
        }
    }

    Device& d = device(id);
    if (u->contains("display_url")) d.display_url = (*u)["display_url"].get<std::string>();
    if (u->contains("command")) {
        const auto& c = (*u)["command"];
        d.command = c.is_null() ? std::nullopt : std::optional<int>(c.get<int>());
        // A new command without command_once becomes a standing one, even if the previous command
        // was one-shot.
        d.command_once = u->value("command_once", false);
    } else if (u->contains("command_once")) {
        // Changes only the flag, so a standing command can be made one-shot without being sent
        // again.
        d.command_once = (*u)["command_once"].get<bool>();
    }
    if (u->contains("authorized")) d.authorized = (*u)["authorized"].get<bool>();
    if (u->contains("security_mode")) d.security_mode = (*u)["security_mode"].get<int>();
    if (u->contains("screenshot")) d.screenshot = (*u)["screenshot"].get<bool>();
    if (u->contains("health")) d.health = (*u)["health"].get<bool>();
    // Appends to replies still waiting rather than replacing them; an empty array therefore clears
    // nothing.
    for (auto& s : scripted) d.scripted.push_back(std::move(s));
    return json_reply(Json::object());
}

Reply DevState::set_mapping(const std::string& body) {
    auto m = parse_object(body);
    if (!m || !m->value("source", Json()).is_number_integer() || !m->value("id", Json()).is_string() ||
        !m->contains("action") || !valid_action((*m)["action"]))
        return error_reply(400, "expected {\"source\":0|1,\"id\":string,\"action\":{\"UrlChange\":url} | "
                                "{\"DomChange\":{...}} | null}");
    std::pair<int, std::string> key{(*m)["source"].get<int>(), (*m)["id"].get<std::string>()};
    // Null removes the mapping, and removing one that does not exist still succeeds. Any other
    // action replaces the one under the same key.
    if ((*m)["action"].is_null()) mappings_.erase(key);
    else mappings_[key] = (*m)["action"];
    return json_reply(Json::object());
}

Reply DevState::load(const std::string& body) {
    auto doc = parse_object(body);
    if (!doc) return error_reply(400, "expected a JSON object");
    // Everything is built in a scratch state, so an error in any device or mapping returns with
    // the current state intact. The defaults are copied because device() applies them to members
    // the document leaves out; a new default needs copying here too.
    DevState fresh(default_url_);
    fresh.screenshots_by_default_ = screenshots_by_default_;
    fresh.health_by_default_ = health_by_default_;
    if (doc->contains("devices")) {
        if (!(*doc)["devices"].is_object()) return error_reply(400, "devices: object");
        for (const auto& [id, settings] : (*doc)["devices"].items()) {
            Reply r = fresh.update_device(id, settings.dump());
            if (r.status != 200) return r;
        }
    }
    if (doc->contains("mappings")) {
        if (!(*doc)["mappings"].is_array()) return error_reply(400, "mappings: array");
        for (const auto& m : (*doc)["mappings"]) {
            Reply r = fresh.set_mapping(m.dump());
            if (r.status != 200) return r;
        }
    }
    // Only these two maps are taken over, so the histories, seq_ and the clock carry on. A section
    // absent from the document leaves its map empty.
    devices_ = std::move(fresh.devices_);
    mappings_ = std::move(fresh.mappings_);
    return json_reply(Json::object());
}

Json DevState::to_json() const {
    Json devices = Json::object();
    // Read once so that all ages in one document refer to the same moment.
    const auto now = clock_();
    for (const auto& [id, d] : devices_) {
        Json health_age = nullptr;
        bool stale = false;
        if (d.health_report) {
            const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - d.health_at);
            health_age = age.count();
            // Strictly older: 45000 ms is still fresh, 45001 ms is stale. A device no longer asked
            // for health is not flagged, nor is one that has yet to send a report, whose age stays
            // null.
            stale = d.health && age > HEALTH_STALE_AFTER;
        }
        // Uses the member names update_device reads, so replies still queued survive saving and
        // loading.
        Json scripted = Json::array();
        for (const auto& s : d.scripted)
            scripted.push_back(Json{{"status", s.status}, {"body", s.body}, {"delay_ms", s.delay.count()}});
        devices[id] = Json{{"display_url", d.display_url},
                           {"command", d.command ? Json(*d.command) : Json(nullptr)},
                           {"command_once", d.command_once},
                           {"authorized", d.authorized},
                           {"security_mode", d.security_mode},
                           {"screenshot", d.screenshot},
                           {"screenshot_time", d.screenshot_time},
                           {"screenshot_bytes", d.screenshot_png ? d.screenshot_png->size() : 0},
                           {"health", d.health},
                           {"health_report", d.health_report ? *d.health_report : Json(nullptr)},
                           {"health_time", d.health_time},
                           {"health_age_ms", health_age},
                           {"health_stale", stale},
                           {"scripted", scripted},
                           {"last_report", d.last_report ? *d.last_report : Json(nullptr)},
                           {"last_report_time", d.last_report_time},
                           {"reports", d.reports}};
    }
    // An array, since the two-part key cannot be a JSON member name. Each element has the shape
    // set_mapping expects, which lets load pass it straight on.
    Json mappings = Json::array();
    for (const auto& [key, action] : mappings_)
        mappings.push_back(Json{{"source", key.first}, {"id", key.second}, {"action", action}});
    auto list = [](const std::deque<Json>& q) { return Json(std::vector<Json>(q.begin(), q.end())); };
    return Json{{"default_url", default_url_},
                {"devices", devices},
                {"mappings", mappings},
                {"config_requests", list(config_requests_)},
                {"input_requests", list(input_requests_)},
                {"page_reports", list(page_reports_)}};
}

}  // namespace dev_server
