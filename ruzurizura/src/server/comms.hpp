// The comms task: the device's heartbeat towards the management server.
// It reports the kiosk's status every CONFIG_POLL_INTERVAL, releases the
// browser launch (through the browser control task) after the first configuration reply (or, without one, on
// the page saved by the last run), hands each reply's command to the
// command handler and sends the server a screenshot or a health report
// when a reply asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "browser/browser_requests.hpp"
#include "channel.hpp"
#include "server/client.hpp"
#include "error.hpp"
#include "device/device_config.hpp"
#include "runtime_state.hpp"
#include "server/saved_page.hpp"
#include "task.hpp"

namespace ruzurizura {

class ServiceHealth;

inline constexpr std::chrono::milliseconds CONFIG_POLL_INTERVAL{15'000};

// The whole of one screenshot upload. The largest picture a capture can
// give is about 34 MB (SCREENSHOT_PNG_MAX_BYTES: a 4K screen's capture that
// did not compress); at 1 Mbit/s that takes 274 s. A 4K capture of
// photographs, about 28 MiB, takes 231 s.
inline constexpr std::chrono::milliseconds SCREENSHOT_UPLOAD_TIMEOUT{300'000};

// The whole of one health report upload: a few kilobytes.
inline constexpr std::chrono::milliseconds HEALTH_UPLOAD_TIMEOUT{10'000};

// Makes the body of a health report (device_health.hpp) for the device,
// from the runtime status at the reply that asked.
using HealthReportMaker = std::function<std::string(const std::string& device_id, const RuntimeStatus& status)>;

// The status report for one poll. The browser counts as running while its
// first launch is still pending.
ConfigRequest make_config_request(const DeviceConfig& config, const RuntimeStatus& status);

// What the daemon sets from its environment and tests shorten.
struct CommsSettings {
    std::chrono::milliseconds poll_interval = CONFIG_POLL_INTERVAL;
    // The page kept between runs; none: pages are neither read nor kept.
    // With a saved page and no configuration reply `offline_start_delay`
    // after the start, the browser is started on it (a Navigate to it);
    // the first reply then takes over as usual.
    std::shared_ptr<SavedPage> saved_page = nullptr;
    std::chrono::milliseconds offline_start_delay = OFFLINE_START_DELAY;
    ClientOptions client_options = {};
    // The time limit of a screenshot upload, in place of the client
    // options' request limit. Uploads go through a connection of their
    // own, beside the polls, one at a time.
    std::chrono::milliseconds screenshot_upload_timeout = SCREENSHOT_UPLOAD_TIMEOUT;
    // The same for a health report, sent over a third connection, one at
    // a time; none: a report of the machine's own /proc and /sys without
    // a state folder or recent log lines.
    std::chrono::milliseconds health_upload_timeout = HEALTH_UPLOAD_TIMEOUT;
    HealthReportMaker health_report = nullptr;
    // Told of the task's progress and of each poll's outcome (the service
    // manager's watchdog and status line); none: nobody is told.
    std::shared_ptr<ServiceHealth> health = nullptr;
};

// Logs "starting comms task" and starts the task. The browser's start
// goes to the browser control task as a StartBrowser request, once, behind
// the first page. The task ends with success only when the server asked
// for a restart (the main routine then ends the daemon with status 0), and
// with an error when the HTTP client could not be built or the browser
// control task has gone.
kiosk_runtime::JoinHandle<kiosk_runtime::Status> spawn_comms_task(BidiSender bidi_sender, StatusReceiver status,
                                                              SharedDeviceConfig config,
                                                              CommsSettings settings = {});

// The poll schedule: tick n is due at start + n × period, so a slow poll
// neither shifts later ticks nor drops the ones that fell due meanwhile;
// those complete at once, one per turn.
class PollSchedule {
public:
    PollSchedule(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period)
        : start_(start), period_(period) {}
    // When the next tick is due; the first is due at the start.
    std::chrono::steady_clock::time_point next_due() const { return start_ + period_ * ticks_; }
    void advance() { ++ticks_; }

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::duration period_;
    std::uint64_t ticks_ = 0;
};

}  // namespace ruzurizura
