// What the browser control task's core asks of the loop around it besides
// browser operations: the lines to log and the changes to make in what the
// task shares with the rest of the daemon. The core returns them in the
// order they are to be carried out; they are plain values, so a test
// compares them as they are.
#pragma once

#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace ruzurizura {

enum class LogLevel { Debug, Warn };

// One line for the task's log ("ruzurizura::bidi"), as it is to read.
struct LogLine {
    LogLevel level = LogLevel::Debug;
    std::string text;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};
// What the health report gives as the last recovery's reason.
struct MarkRecovery {
    std::string reason;
    friend bool operator==(const MarkRecovery&, const MarkRecovery&) = default;
};
// Asks the supervisor to end the browser; the connections to it go without
// a word to it.
struct EndBrowser {
    friend bool operator==(const EndBrowser&, const EndBrowser&) = default;
};
// The page the browser shows now, for the status report.
struct SetDisplayUrl {
    std::string url;
    friend bool operator==(const SetDisplayUrl&, const SetDisplayUrl&) = default;
};
// The page a new browser opens with.
struct SetLaunchPage {
    std::string url;
    friend bool operator==(const SetLaunchPage&, const SetLaunchPage&) = default;
};
// Lets the supervisor start the browser (once; later ones change nothing).
struct ReleaseBrowserStart {
    friend bool operator==(const ReleaseBrowserStart&, const ReleaseBrowserStart&) = default;
};

using Effect = std::variant<LogLine, MarkRecovery, EndBrowser, SetDisplayUrl, SetLaunchPage, ReleaseBrowserStart>;
using Effects = std::vector<Effect>;

inline LogLine debug_line(std::string text) { return {LogLevel::Debug, std::move(text)}; }
inline LogLine warn_line(std::string text) { return {LogLevel::Warn, std::move(text)}; }

// For test failures.
std::ostream& operator<<(std::ostream& out, const Effect& effect);

}  // namespace ruzurizura
