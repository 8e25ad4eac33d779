/*
 * Gives each module a named logger that writes into one fan-out sink, and formats a record as a
 * single line. A process-wide registry holds the filter, the loggers and that sink.
 * module_logger() reads the filter when it creates a logger, and set_filter() updates the loggers
 * that already exist. install() attaches standard output once, with a LineFormatter that passes
 * records to format_line(). Sinks attached through add_sink() share the records but are not given
 * that formatter here.
 */
#include "log.hpp"

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "text.hpp"

namespace kiosk_runtime::log {
namespace {

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

struct Filter {
    spdlog::level::level_enum global = spdlog::level::info;
    std::unordered_map<std::string, spdlog::level::level_enum> modules;

    spdlog::level::level_enum level_for(const std::string& name) const {
        auto it = modules.find(name);
        return it == modules.end() ? global : it->second;
    }
};

std::optional<spdlog::level::level_enum> parse_level(std::string text) {
    for (auto& c : text) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
    if (text == "warning") text = "warn";
    auto level = spdlog::level::from_str(text);
    // from_str() answers off for a name it does not know, so off counts as a real level only when
    // the text says "off".
    if (level == spdlog::level::off && text != "off") return std::nullopt;
    return level;
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// "debug" sets every module; "a::b=debug,info" sets one module and the rest.
// Entries that do not parse are ignored.
Filter parse_filter(std::string_view text) {
    Filter filter;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto entry = text.substr(0, comma);
        // Without a comma the entry is the whole remainder, and clearing text ends the loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) {
            // A later bare level replaces an earlier one: "debug,info" leaves global at info.
            if (auto level = parse_level(trim(entry))) filter.global = *level;
        } else if (auto level = parse_level(trim(entry.substr(eq + 1)))) {
            // Both sides are trimmed, so " a::b = debug" is stored under "a::b". A repeated module
            // takes its last valid level.
            filter.modules[trim(entry.substr(0, eq))] = *level;
        }
    }
    return filter;
}

// The mutex guards filter, installed and loggers. The sink does its own locking, which lets
// records and add_sink() reach it without this mutex.
struct Registry {
    std::mutex mutex;
    Filter filter;
    bool installed = false;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::unordered_map<std::string, Logger> loggers;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: loggers outlive static teardown
    return *r;
}

class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const auto line = format_line(msg, colour_);
        dest.append(line.data(), line.data() + line.size());
        // A custom spdlog formatter has to end the line itself; format_line() leaves the line feed
        // out.
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

private:
    bool colour_;
};

std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "\x1b[35m";
        case spdlog::level::debug: return "\x1b[34m";
        case spdlog::level::info: return "\x1b[32m";
        case spdlog::level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

// Names are padded to five characters so that the columns line up; critical falls to the default
// and prints as ERROR.
std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        default: return "ERROR";
    }
}

}  // namespace

std::string format_line(const spdlog::details::log_msg& msg, bool colour) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(msg.time.time_since_epoch()).count();
    // Splits the time into whole seconds for the calendar and a six-digit rest: 1'500'000
    // microseconds gives 1 second and "500000", printed as 1970-01-01T00:00:01.500000Z.
    const std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    const auto stamp = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", utc, micros % 1'000'000);

    auto name = level_name(msg.level);
    // Keep the padding outside the colour so the visible layout is the same.
    const auto pad = name.find_first_not_of(' ');
    // " INFO" splits into padding " " and name "INFO"; "ERROR" has no leading space, so its
    // padding is empty.
    const auto padding = name.substr(0, pad);
    name.remove_prefix(pad);

    // A record logged without a source location has a null filename, which must not reach fmt as a
    // C string; an empty one is printed instead.
    const auto location = fmt::format("{}:{}:", msg.source.filename ? msg.source.filename : "", msg.source.line);
    // Messages carry outside text (server replies, URLs, card and device
    // names): a control character in it must not start a forged line or
    // move the terminal's cursor, so one event stays one line.
    // A bidirectional override or a C1 control must not reorder or hide
    // what follows, and a flood of outside text is cut.
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    // The cut comes before escaping, so the limit and the marker count bytes of the original
    // message, and the escaped text can be longer. A 10000-byte ASCII message keeps 8192 bytes and
    // ends with " [+1808 bytes]".
    const std::string_view kept = utf8_prefix(payload, LOG_TEXT_MAX_BYTES);
    std::string text = escape_controls(kept);
    if (kept.size() < payload.size()) text += fmt::format(" [+{} bytes]", payload.size() - kept.size());
    if (!colour) return fmt::format("{} {}{} {} {}", stamp, padding, name, location, text);
    return fmt::format("{}{}{} {}{}{}{} {}{}{} {}", DIM, stamp, RESET, padding, level_colour(msg.level), name, RESET,
                       DIM, location, RESET, text);
}

Logger module_logger(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Lookup and creation happen under one lock, so two threads asking for the same new name get
    // the same logger.
    if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, r.sink);
    logger->set_level(r.filter.level_for(name));
    // Trace is the lowest level, so every record that passes the filter is flushed at once rather
    // than left in a buffer.
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(name, logger);
    return logger;
}

void set_filter(const std::string& filter) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.filter = parse_filter(filter);
    // Loggers created later take their level from the stored filter; the existing ones have to be
    // updated here.
    for (auto& [name, logger] : r.loggers) logger->set_level(r.filter.level_for(name));
}

bool install(const std::string& filter, bool colour) {
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.installed) return false;
        // Tested and set under the same lock, so concurrent calls cannot attach standard output
        // twice.
        r.installed = true;
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        out->set_formatter(std::make_unique<LineFormatter>(colour));
        // Loggers hold the shared sink, not this output, so those created before install() start
        // printing too.
        r.sink->add_sink(out);
    }
    // Must stay outside the block above: set_filter() locks the same non-recursive mutex and would
    // deadlock if it were still held.
    set_filter(filter);
    return true;
}

void install_from_environment() {
    const char* filter = std::getenv(FILTER_VARIABLE);
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = !(no_color && *no_color);
    if (!install(filter ? filter : "", colour)) {
        std::fputs("Unable to install global subscriber\n", stderr);
        // _Exit() skips the stdio flush of a normal exit, so buffered output has to be written out
        // first.
        std::fflush(stdout);
        std::_Exit(101);
    }
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().sink->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sink->remove_sink(sink); }

}  // namespace kiosk_runtime::log
