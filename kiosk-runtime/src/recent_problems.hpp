// A log sink that keeps the last WARN and ERROR lines, so that the daemon
// can show a server what went wrong lately (the health report) without a
// log file of its own.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace kiosk_runtime::log {

inline constexpr std::size_t RECENT_PROBLEMS_KEPT = 20;
inline constexpr std::size_t RECENT_PROBLEM_MAX_BYTES = 512;

// Add it with add_sink(). Each line is format_line()'s (controls escaped,
// no colours), cut at a character's start after `max_bytes`; only the last
// `kept` lines stay.
class RecentProblems final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RecentProblems(std::size_t kept = RECENT_PROBLEMS_KEPT, std::size_t max_bytes = RECENT_PROBLEM_MAX_BYTES)
        : kept_(kept), max_bytes_(max_bytes) {}

    // The kept lines, oldest first.
    std::vector<std::string> lines();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::size_t kept_;
    std::size_t max_bytes_;
    std::deque<std::string> lines_;
};

}  // namespace kiosk_runtime::log
