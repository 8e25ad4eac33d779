// Captures what the module loggers write, for tests that assert log lines.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "log.hpp"

namespace kiosk_test {

struct CapturedLine {
    std::string module;
    spdlog::level::level_enum level;
    std::string message;
    std::string line;  // the whole line as the daemon writes it, without colours
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Messages at `level` (any module when `module` is empty), in order.
    std::vector<std::string> messages(spdlog::level::level_enum level, const std::string& module = "") {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.level == level && (module.empty() || l.module == module)) out.push_back(l.message);
        return out;
    }
    bool contains(spdlog::level::level_enum level, const std::string& message) {
        auto m = messages(level);
        return std::find(m.begin(), m.end(), message) != m.end();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                          std::string(msg.payload.data(), msg.payload.size()),
                          kiosk_runtime::log::format_line(msg, false)});
    }
    void flush_() override {}

private:
    std::vector<CapturedLine> lines_;
};

// Installs a CaptureSink for the lifetime of the object, with `filter`
// applied to every module logger (restored to INFO afterwards).
class LogCapture {
public:
    explicit LogCapture(const std::string& filter = "debug") : sink_(std::make_shared<CaptureSink>()) {
        kiosk_runtime::log::set_filter(filter);
        kiosk_runtime::log::add_sink(sink_);
    }
    ~LogCapture() {
        kiosk_runtime::log::remove_sink(sink_);
        kiosk_runtime::log::set_filter("");
    }
    CaptureSink& operator*() { return *sink_; }
    CaptureSink* operator->() { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace kiosk_test
