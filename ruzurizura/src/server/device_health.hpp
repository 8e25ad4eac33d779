// The health report a server may ask for with "health": true in a
// configuration reply: figures of the machine, the browser and the daemon,
// read at the moment the report is made. Every file is read below a root
// folder ("/" on the device) so that tests can lay out their own /proc and
// /sys. A figure that cannot be read is null in the report; the report
// itself is always made.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recent_problems.hpp"
#include "runtime_state.hpp"

namespace ruzurizura {

// What the machine says about itself.
struct SystemFigures {
    // /proc/uptime, first number.
    std::optional<double> uptime_s;
    // /proc/loadavg, the 1, 5 and 15 minute averages.
    std::optional<std::array<double, 3>> load_average;
    // /proc/meminfo MemTotal and MemAvailable.
    std::optional<std::uint64_t> memory_total_kib;
    std::optional<std::uint64_t> memory_available_kib;
    // The hottest /sys/class/thermal/thermal_zone*/temp, in degrees
    // Celsius; none on a machine without thermal zones.
    std::optional<double> temperature_c;
    // Free space (for an unprivileged user) on the state folder's file
    // system; none when there is no state folder.
    std::optional<std::uint64_t> state_free_bytes;
    friend bool operator==(const SystemFigures&, const SystemFigures&) = default;
};

// Reads the figures below `root`; `state_dir` is asked about as it is
// (statvfs), not below `root`, and may be empty.
SystemFigures read_system_figures(const std::filesystem::path& root, const std::filesystem::path& state_dir);

// The resident memory (VmRSS) summed over every process below `pid` (its
// children, theirs, ...), not counting `pid` itself: the daemon's children
// are the compositor and the browser it runs. None when no such process
// has a readable VmRSS.
std::optional<std::uint64_t> descendants_rss_kib(const std::filesystem::path& root, int pid);

// The input devices plugged in, as the kernel lists them: Stream Decks by
// their HID name (/sys/bus/hid/devices/*/uevent, Elgato's vendor id), and
// smart-card readers (a USB interface of class 0x0b, CCID) by their USB
// product name (/sys/bus/usb/devices/*/product). Sorted, without repeats.
struct InputDevices {
    std::vector<std::string> stream_decks;
    std::vector<std::string> card_readers;
    friend bool operator==(const InputDevices&, const InputDevices&) = default;
};

InputDevices read_input_devices(const std::filesystem::path& root);

// The browser as the daemon sees it.
struct BrowserFigures {
    bool running = false;
    std::uint64_t starts = 0;
    std::optional<std::uint64_t> rss_kib;
    std::optional<double> uptime_s;
    // The browser control task's recoveries (a page shown again, a browser
    // ended) since the daemon's start; the last one's reason and age.
    std::uint64_t recoveries = 0;
    std::optional<std::string> last_recovery_reason;
    std::optional<double> last_recovery_age_s;
    friend bool operator==(const BrowserFigures&, const BrowserFigures&) = default;
};

BrowserFigures browser_figures(const RuntimeStatus& status, std::optional<std::uint64_t> rss_kib,
                               std::chrono::steady_clock::time_point now);

struct HealthReport {
    std::string device_id;
    std::string version;
    double daemon_uptime_s = 0;
    SystemFigures system;
    BrowserFigures browser;
    InputDevices input_devices;
    // The last WARN and ERROR log lines, oldest first.
    std::vector<std::string> recent_problems;
};

// The report as the compact JSON body of the upload:
//   {"device_id": string, "version": string, "daemon_uptime_s": number,
//    "system": {"uptime_s", "load_average": [1, 5, 15 min] , "memory_total_kib",
//               "memory_available_kib", "temperature_c", "state_free_bytes"},
//    "browser": {"running": bool, "starts", "rss_kib", "uptime_s"},
//    "input_devices": {"stream_decks": [string, ...], "card_readers": [string, ...]},
//    "recent_problems": [string, ...]}
// Every number of "system" and the browser's "rss_kib" and "uptime_s" may
// be null.
std::string encode_health_report(const HealthReport& report);

// The daemon's version, as its package names it.
extern const char* const DAEMON_VERSION;

// What the daemon puts in its own reports.
struct HealthSources {
    std::filesystem::path root = "/";
    std::filesystem::path state_dir;
    std::string version = DAEMON_VERSION;
    // The ring behind the report's "recent_problems"; none: an empty list.
    std::shared_ptr<kiosk_runtime::log::RecentProblems> recent_problems = nullptr;
    std::chrono::steady_clock::time_point daemon_started = std::chrono::steady_clock::now();
    int daemon_pid = 0;  // 0: this process
};

// Reads every figure now and encodes the report.
std::string make_health_report(const HealthSources& sources, const std::string& device_id,
                               const RuntimeStatus& status);

// The daemon's own reports, as the comms task makes them: this machine's
// figures, the state folder's file system, and the ERROR and WARN lines
// logged from this call on.
std::function<std::string(const std::string& device_id, const RuntimeStatus& status)> daemon_health_reports(
    std::filesystem::path state_dir);

}  // namespace ruzurizura
