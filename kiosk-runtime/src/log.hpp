// Logging shared by the daemon and the input library.
//
// Each module has one named logger ("ruzurizura::comms",
// "kiosk_input::pcsc_task"). All loggers write through one shared sink, so
// the daemon decides where lines go (standard output) and tests can capture
// them. Use the KLOG_* macros so that every line carries its source location.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kiosk_runtime::log {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of one module, created on first use with the filter levels
// and the line format that are installed at that moment.
Logger module_logger(const std::string& name);

// Installs the process-wide line format and level filter. `filter` is the
// value of the filter variable (empty: INFO for every module); `colour`
// selects ANSI colours. Returns false when an output was already installed.
bool install(const std::string& filter, bool colour);

// The environment variable that holds the log filter.
inline constexpr const char* FILTER_VARIABLE = "SPDLOG_LEVEL";

// Installs the output from the filter variable and NO_COLOR (colours unless
// it is set to a non-empty value). Ends the process with status 101 when an
// output is already installed.
void install_from_environment();

// Adds or removes a sink behind every module logger (standard output for
// the daemon, a capturing sink for tests).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// A message longer than this (outside text in it included) is cut, at a
// character's start, and ends with a marker saying how much was left out.
inline constexpr std::size_t LOG_TEXT_MAX_BYTES = 8 * 1024;

// Formats one record as the daemon's log line (without the line feed): the
// message with its controls escaped (escape_controls), cut after
// LOG_TEXT_MAX_BYTES with " [+N bytes]".
std::string format_line(const spdlog::details::log_msg& msg, bool colour);

// Re-applies a filter to every module logger; tests use it to switch DEBUG
// on and off.
void set_filter(const std::string& filter);

}  // namespace kiosk_runtime::log

#define KLOG_TRACE(logger, ...) SPDLOG_LOGGER_TRACE(logger, __VA_ARGS__)
#define KLOG_DEBUG(logger, ...) SPDLOG_LOGGER_DEBUG(logger, __VA_ARGS__)
#define KLOG_INFO(logger, ...) SPDLOG_LOGGER_INFO(logger, __VA_ARGS__)
#define KLOG_WARN(logger, ...) SPDLOG_LOGGER_WARN(logger, __VA_ARGS__)
#define KLOG_ERROR(logger, ...) SPDLOG_LOGGER_ERROR(logger, __VA_ARGS__)
