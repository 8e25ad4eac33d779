#include "server/device_health.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "text.hpp"

namespace ruzurizura {

#ifndef RUZURIZURA_VERSION
#define RUZURIZURA_VERSION "unknown"
#endif
const char* const DAEMON_VERSION = RUZURIZURA_VERSION;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Files under /proc and /sys are small; anything beyond this is not theirs.
constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;
// A recovery's reason quotes the page's address: as long as a log line's.
constexpr std::size_t RECOVERY_REASON_MAX_BYTES = 512;

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(MAX_FILE_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad() || got > MAX_FILE_BYTES) return std::nullopt;
    text.resize(got);
    return text;
}

// A path below `root`: "/proc/uptime" under "/tmp/x" is "/tmp/x/proc/uptime".
fs::path under(const fs::path& root, std::string_view absolute) { return root / absolute.substr(1); }

// The leading blank-separated decimal numbers of `text`, at most `n`.
std::vector<double> leading_numbers(std::string_view text, std::size_t n) {
    std::vector<double> out;
    std::size_t i = 0;
    while (out.size() < n) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        double value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
        if (ec != std::errc() || !(value >= 0) || value > 1e15) break;
        i = static_cast<std::size_t>(end - text.data());
        // A number runs up to a blank or the end of the line.
        if (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') break;
        out.push_back(value);
    }
    return out;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// "Key:   1234 kB" lines of /proc/meminfo and /proc/PID/status.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t eol = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, eol - at);
        at = eol + 1;
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        std::string_view rest = line.substr(key.size() + 1);
        auto value = parse_count(rest);
        if (!value) return std::nullopt;
        if (!rest.ends_with(" kB")) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<double> hottest_zone_c(const fs::path& root) {
    std::optional<double> hottest;
    // Stepped with an error code: a listing that fails part way ends the
    // walk rather than throwing out of the report.
    std::error_code ec;
    for (fs::directory_iterator it(under(root, "/sys/class/thermal"), ec), last; !ec && it != last; it.increment(ec)) {
        if (!it->path().filename().string().starts_with("thermal_zone")) continue;
        const auto text = read_small_file(it->path() / "temp");
        if (!text) continue;
        std::string_view digits = *text;
        bool negative = false;
        if (digits.starts_with('-')) {
            negative = true;
            digits.remove_prefix(1);
        }
        std::int64_t milli = 0;
        const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), milli);
        if (parsed != std::errc() || end == digits.data()) continue;
        if (end != digits.data() + digits.size() && *end != '\n') continue;
        const double celsius = static_cast<double>(negative ? -milli : milli) / 1000.0;
        if (!hottest || celsius > *hottest) hottest = celsius;
    }
    return hottest;
}

// Fields of /proc/PID/stat after the command: state, ppid, ...
std::optional<int> parent_of(const fs::path& stat_file) {
    const auto text = read_small_file(stat_file);
    if (!text) return std::nullopt;
    // The command may hold blanks and parentheses; it ends at the last ')'.
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text->substr(close + 1));
    std::string state;
    int ppid = 0;
    if (!(fields >> state >> ppid)) return std::nullopt;
    return ppid;
}

// Elgato's USB vendor id as the kernel writes it in HID_ID.
constexpr std::string_view ELGATO_VENDOR = "00000FD9";

// The value of "KEY=value" in a uevent file.
std::optional<std::string> uevent_value(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t eol = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, eol - at);
        at = eol + 1;
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

std::string first_line(std::string text) {
    text.resize(std::min(text.find('\n'), text.size()));
    return text;
}

std::vector<std::string> sorted(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

Json optional_number(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

SystemFigures read_system_figures(const fs::path& root, const fs::path& state_dir) {
    SystemFigures out;
    if (const auto text = read_small_file(under(root, "/proc/uptime"))) {
        const auto numbers = leading_numbers(*text, 1);
        if (numbers.size() == 1) out.uptime_s = numbers[0];
    }
    if (const auto text = read_small_file(under(root, "/proc/loadavg"))) {
        const auto numbers = leading_numbers(*text, 3);
        if (numbers.size() == 3) out.load_average = std::array<double, 3>{numbers[0], numbers[1], numbers[2]};
    }
    if (const auto text = read_small_file(under(root, "/proc/meminfo"))) {
        out.memory_total_kib = kib_field(*text, "MemTotal");
        out.memory_available_kib = kib_field(*text, "MemAvailable");
    }
    out.temperature_c = hottest_zone_c(root);
    struct statvfs fs_info {};
    if (!state_dir.empty() && ::statvfs(state_dir.c_str(), &fs_info) == 0)
        out.state_free_bytes = static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
    return out;
}

std::optional<std::uint64_t> descendants_rss_kib(const fs::path& root, int pid) {
    std::error_code ec;
    std::map<int, int> parents;
    // Processes come and go while /proc is listed.
    for (fs::directory_iterator it(under(root, "/proc"), ec), last; !ec && it != last; it.increment(ec)) {
        const fs::path& entry = it->path();
        const std::string name = entry.filename().string();
        int child = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), child);
        if (parsed != std::errc() || end != name.data() + name.size()) continue;
        if (const auto ppid = parent_of(entry / "stat")) parents[child] = *ppid;
    }
    std::optional<std::uint64_t> total;
    for (const auto& [child, ppid] : parents) {
        // Walk up to the root of the tree; a cycle in a torn read ends the walk.
        int up = ppid;
        bool below = false;
        for (std::size_t steps = 0; steps < parents.size() + 1 && up > 0; ++steps) {
            if (up == pid) {
                below = true;
                break;
            }
            const auto next = parents.find(up);
            if (next == parents.end()) break;
            up = next->second;
        }
        if (!below) continue;
        const auto text = read_small_file(under(root, "/proc") / std::to_string(child) / "status");
        if (!text) continue;
        // Kernel threads and zombies have no VmRSS.
        if (const auto rss = kib_field(*text, "VmRSS")) total = total.value_or(0) + *rss;
    }
    return total;
}

InputDevices read_input_devices(const fs::path& root) {
    std::set<std::string> decks;
    std::set<std::string> readers;
    std::error_code ec;
    for (fs::directory_iterator it(under(root, "/sys/bus/hid/devices"), ec), end; !ec && it != end; it.increment(ec)) {
        const auto text = read_small_file(it->path() / "uevent");
        if (!text) continue;
        // HID_ID=BUS:VENDOR:PRODUCT, eight hex digits each.
        const auto id = uevent_value(*text, "HID_ID");
        const auto name = uevent_value(*text, "HID_NAME");
        if (!id || !name || name->empty()) continue;
        const auto colon = id->find(':');
        if (colon == std::string::npos) continue;
        std::string vendor = id->substr(colon + 1, 8);
        std::transform(vendor.begin(), vendor.end(), vendor.begin(), [](unsigned char c) { return std::toupper(c); });
        if (vendor == ELGATO_VENDOR) decks.insert(*name);
    }
    ec.clear();
    for (fs::directory_iterator it(under(root, "/sys/bus/usb/devices"), ec), end; !ec && it != end; it.increment(ec)) {
        // Interfaces are named "DEVICE:CONFIG.INTERFACE".
        const std::string name = it->path().filename().string();
        const auto colon = name.find(':');
        if (colon == std::string::npos) continue;
        const auto klass = read_small_file(it->path() / "bInterfaceClass");
        if (!klass || first_line(*klass) != "0b") continue;
        const auto product = read_small_file(under(root, "/sys/bus/usb/devices") / name.substr(0, colon) / "product");
        const std::string shown = product ? first_line(*product) : "";
        readers.insert(shown.empty() ? "USB smart-card reader " + name.substr(0, colon) : shown);
    }
    return {sorted(decks), sorted(readers)};
}

BrowserFigures browser_figures(const RuntimeStatus& status, std::optional<std::uint64_t> rss_kib,
                               std::chrono::steady_clock::time_point now) {
    BrowserFigures out;
    out.running = status.firefox_running;
    out.starts = status.firefox_starts;
    out.recoveries = status.recoveries;
    if (status.last_recovery_at) {
        out.last_recovery_reason = kiosk_runtime::utf8_prefix(status.last_recovery_reason, RECOVERY_REASON_MAX_BYTES);
        out.last_recovery_age_s = std::chrono::duration<double>(now - *status.last_recovery_at).count();
    }
    if (status.firefox_running) {
        out.rss_kib = rss_kib;
        if (status.firefox_started_at)
            out.uptime_s = std::chrono::duration<double>(now - *status.firefox_started_at).count();
    }
    return out;
}

std::string encode_health_report(const HealthReport& report) {
    const SystemFigures& s = report.system;
    Json load = nullptr;
    if (s.load_average) load = Json::array({(*s.load_average)[0], (*s.load_average)[1], (*s.load_average)[2]});
    Json problems = Json::array();
    for (const auto& line : report.recent_problems) problems.push_back(line);
    const Json body = {
        {"device_id", report.device_id},
        {"version", report.version},
        {"daemon_uptime_s", report.daemon_uptime_s},
        {"system",
         {{"uptime_s", optional_number(s.uptime_s)},
          {"load_average", load},
          {"memory_total_kib", optional_number(s.memory_total_kib)},
          {"memory_available_kib", optional_number(s.memory_available_kib)},
          {"temperature_c", optional_number(s.temperature_c)},
          {"state_free_bytes", optional_number(s.state_free_bytes)}}},
        {"browser",
         {{"running", report.browser.running},
          {"starts", report.browser.starts},
          {"rss_kib", optional_number(report.browser.rss_kib)},
          {"uptime_s", optional_number(report.browser.uptime_s)},
          {"recoveries", report.browser.recoveries},
          {"last_recovery_reason",
           report.browser.last_recovery_reason ? Json(*report.browser.last_recovery_reason) : Json(nullptr)},
          {"last_recovery_age_s", optional_number(report.browser.last_recovery_age_s)}}},
        {"input_devices",
         {{"stream_decks", report.input_devices.stream_decks}, {"card_readers", report.input_devices.card_readers}}},
        {"recent_problems", problems},
    };
    // Log lines may hold any bytes; they go out with U+FFFD in place of
    // what is not UTF-8 rather than failing the report.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string make_health_report(const HealthSources& sources, const std::string& device_id,
                               const RuntimeStatus& status) {
    const auto now = std::chrono::steady_clock::now();
    HealthReport report;
    report.device_id = device_id;
    report.version = sources.version;
    report.daemon_uptime_s = std::chrono::duration<double>(now - sources.daemon_started).count();
    report.system = read_system_figures(sources.root, sources.state_dir);
    const int pid = sources.daemon_pid != 0 ? sources.daemon_pid : static_cast<int>(::getpid());
    std::optional<std::uint64_t> rss;
    if (status.firefox_running) rss = descendants_rss_kib(sources.root, pid);
    report.browser = browser_figures(status, rss, now);
    report.input_devices = read_input_devices(sources.root);
    if (sources.recent_problems) report.recent_problems = sources.recent_problems->lines();
    return encode_health_report(report);
}

std::function<std::string(const std::string& device_id, const RuntimeStatus& status)> daemon_health_reports(
    std::filesystem::path state_dir) {
    HealthSources sources;
    sources.state_dir = std::move(state_dir);
    sources.recent_problems = std::make_shared<kiosk_runtime::log::RecentProblems>();
    kiosk_runtime::log::add_sink(sources.recent_problems);
    return [sources = std::move(sources)](const std::string& device_id, const RuntimeStatus& status) {
        return make_health_report(sources, device_id, status);
    };
}

}  // namespace ruzurizura
