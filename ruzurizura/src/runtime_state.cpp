/*
 * Passes the newest runtime status from its writers to one reader through a shared StatusCell.
 * make_runtime_status_channel() gives both sides the same cell; a writer's change goes through
 * update(), which alters the value and raises the version under the exclusive lock, while reads
 * copy out under the shared lock. Nothing is queued, so a slow reader sees just the latest state.
 * Once the receiver is destroyed, updates are dropped with a warning.
 */
#include "runtime_state.hpp"

#include <mutex>

#include "log.hpp"

namespace ruzurizura {
namespace {

const auto runtime_state_log = kiosk_runtime::log::module_logger("ruzurizura::runtime_state");

}  // namespace

StatusReceiver::~StatusReceiver() {
    // A moved-from receiver holds no cell, and destroying it must not mark the channel closed.
    if (!cell_) return;
    std::unique_lock guard(cell_->lock);
    cell_->reader_alive = false;
}

RuntimeStatus StatusReceiver::latest() const {
    std::shared_lock guard(cell_->lock);
    return cell_->value;
}

std::uint64_t StatusReceiver::version() const {
    std::shared_lock guard(cell_->lock);
    return cell_->version;
}

RuntimeStatus RuntimeState::snapshot() const {
    std::shared_lock guard(cell_->lock);
    return cell_->value;
}

template <class F>
void RuntimeState::update(F&& change) {
    {
        // reader_alive is tested under the lock the destructor takes to clear it, so a change is
        // either applied before the reader goes or dropped.
        std::unique_lock guard(cell_->lock);
        if (cell_->reader_alive) {
            change(cell_->value);
            ++cell_->version;
            return;
        }
    }
    KLOG_WARN(runtime_state_log, "failed to send runtime status update: {}", "channel closed");
}

void RuntimeState::mark_firefox_started() {
    update([](RuntimeStatus& s) {
        s.launch_pending = false;
        s.firefox_running = true;
        s.firefox_started_at = std::chrono::steady_clock::now();
        ++s.firefox_starts;
    });
}

void RuntimeState::mark_launch_failed(bool report_running) {
    update([report_running](RuntimeStatus& s) {
        s.launch_pending = false;
        s.firefox_running = report_running;
    });
}

void RuntimeState::mark_firefox_exited() {
    update([](RuntimeStatus& s) {
        s.firefox_running = false;
        s.firefox_started_at.reset();
    });
}

void RuntimeState::set_current_display_url(std::string url) {
    update([&url](RuntimeStatus& s) { s.current_display_url = std::move(url); });
}

void RuntimeState::mark_recovery(std::string reason) {
    update([&reason](RuntimeStatus& s) {
        ++s.recoveries;
        s.last_recovery_reason = std::move(reason);
        s.last_recovery_at = std::chrono::steady_clock::now();
    });
}

std::pair<RuntimeState, StatusReceiver> make_runtime_status_channel() {
    auto cell = std::make_shared<detail::StatusCell>();
    return {RuntimeState(cell), StatusReceiver(cell)};
}

}  // namespace ruzurizura
