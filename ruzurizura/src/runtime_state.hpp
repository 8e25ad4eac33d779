// The shared picture of what the kiosk is doing: a latest-value cell written
// by the Firefox supervisor and the browser control task, read by the comms
// task for every configuration request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace ruzurizura {

struct RuntimeStatus {
    std::string current_display_url;
    std::optional<std::string> error;
    bool launch_pending = true;
    bool firefox_running = false;
    // When the running browser was started; none while none runs.
    std::optional<std::chrono::steady_clock::time_point> firefox_started_at;
    // How many times the browser has been started in this run.
    std::uint64_t firefox_starts = 0;
    // The browser control task's recoveries in this run (a page shown
    // again, a browser ended), the last one's reason and time.
    std::uint64_t recoveries = 0;
    std::string last_recovery_reason;
    std::optional<std::chrono::steady_clock::time_point> last_recovery_at;

    // The browser state reported to the server: running while the first
    // launch is still pending, or while the process runs.
    bool reported_running() const { return launch_pending || firefox_running; }

    friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};

namespace detail {
struct StatusCell {
    std::shared_mutex lock;
    RuntimeStatus value;
    std::uint64_t version = 0;
    bool reader_alive = true;
};
}  // namespace detail

// The reading side, held by the comms task.
class StatusReceiver {
public:
    explicit StatusReceiver(std::shared_ptr<detail::StatusCell> cell) : cell_(std::move(cell)) {}
    StatusReceiver(StatusReceiver&&) noexcept = default;
    StatusReceiver& operator=(StatusReceiver&&) noexcept = default;
    ~StatusReceiver();

    // A copy of the current value; never waits for a change.
    RuntimeStatus latest() const;
    // Counts the updates applied so far.
    std::uint64_t version() const;

private:
    std::shared_ptr<detail::StatusCell> cell_;
};

// A writing handle; cloned for each writer task.
class RuntimeState {
public:
    explicit RuntimeState(std::shared_ptr<detail::StatusCell> cell) : cell_(std::move(cell)) {}

    RuntimeStatus snapshot() const;
    void mark_firefox_started();
    void mark_launch_failed(bool report_running);
    void mark_firefox_exited();
    void set_current_display_url(std::string url);
    void mark_recovery(std::string reason);

private:
    template <class F>
    void update(F&& change);

    std::shared_ptr<detail::StatusCell> cell_;
};

// Creates the cell with the initial status and returns its two sides.
std::pair<RuntimeState, StatusReceiver> make_runtime_status_channel();

}  // namespace ruzurizura
