/*
 * Formats warnings and errors as they arrive and keeps the newest in a bounded queue.
 */
#include "recent_problems.hpp"

#include "log.hpp"
#include "text.hpp"

namespace kiosk_runtime::log {

std::vector<std::string> RecentProblems::lines() {
    std::lock_guard guard(mutex_);
    return {lines_.begin(), lines_.end()};
}

// The base sink already holds mutex_ during this call, so locking it here would deadlock; lines()
// is called directly and must lock.
void RecentProblems::sink_it_(const spdlog::details::log_msg& msg) {
    // With kept_ at 0, the size test below would pop from an empty deque.
    if (msg.level < spdlog::level::warn || msg.level == spdlog::level::off || kept_ == 0) return;
    std::string line = format_line(msg, false);
    line.resize(utf8_prefix(line, max_bytes_).size());
    if (lines_.size() == kept_) lines_.pop_front();
    lines_.push_back(std::move(line));
}

}  // namespace kiosk_runtime::log
