// The browser control task: the one place through which the daemon acts on
// the page Firefox shows. Other tasks send it BidiRequests and go on; it
// takes every request in at once and owns the page the kiosk should show:
// the latest navigation asked for (by the server or an input action), kept
// shown through failures and browser relaunches.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bidi_client.hpp"
#include "browser_link.hpp"
#include "channel.hpp"
#include "error.hpp"
#include "runtime_state.hpp"
#include "stop_request.hpp"
#include "task.hpp"

namespace ruzurizura {

struct Navigate {
    std::string url;
    friend bool operator==(const Navigate&, const Navigate&) = default;
};
struct SetAttribute {
    std::string element_id;
    std::string attribute;
    std::string value;
    friend bool operator==(const SetAttribute&, const SetAttribute&) = default;
};
struct ReapplyCurrentUrl {
    friend bool operator==(const ReapplyCurrentUrl&, const ReapplyCurrentUrl&) = default;
};
struct ResetSession {
    friend bool operator==(const ResetSession&, const ResetSession&) = default;
};
// Lets the supervisor start the browser. It travels behind the page it is
// meant for, so the control task has taken that page (and handed it to the
// supervisor's launch) before the browser is started: the browser opens
// with it, whichever task runs first.
struct StartBrowser {
    friend bool operator==(const StartBrowser&, const StartBrowser&) = default;
};

// The PNG bytes of a picture of the shown page, or why there are none.
using ScreenshotReply = kiosk_runtime::Result<std::string>;
// Asks for a picture of the top-level context as the browser shows it; the
// answer comes back on `reply`, a channel of capacity 1, once. A request
// whose asker has gone by the time its turn comes is dropped unanswered.
struct CaptureScreenshot {
    kiosk_runtime::Sender<ScreenshotReply> reply;
    // Every capture asks for the same thing; only the reply way differs.
    friend bool operator==(const CaptureScreenshot&, const CaptureScreenshot&) { return true; }
};

using BidiRequest =
    std::variant<Navigate, SetAttribute, ReapplyCurrentUrl, ResetSession, CaptureScreenshot, StartBrowser>;
using BidiSender = kiosk_runtime::Sender<BidiRequest>;
using BidiReceiver = kiosk_runtime::Receiver<BidiRequest>;

inline constexpr std::size_t BIDI_CHANNEL_CAPACITY = 16;

// Bounds one browser operation: connecting, session set-up, the command and
// every retry.
inline constexpr std::chrono::milliseconds BIDI_OPERATION_TIMEOUT{10'000};
// Pause between a failed attempt and the next connection.
inline constexpr std::chrono::milliseconds BIDI_RETRY_PAUSE{250};

// When the daemon ends: how long ending the BiDi session may take.
inline constexpr std::chrono::milliseconds BIDI_SESSION_END_LIMIT{2000};

// Pauses before showing a page again after a failed navigation: the first,
// then doubling up to the cap.
struct RetryPauses {
    std::chrono::steady_clock::duration first = std::chrono::seconds(2);
    std::chrono::steady_clock::duration cap = std::chrono::seconds(60);
};

// How often the shown page is checked while nothing else is done, and how
// long one check may take.
inline constexpr std::chrono::seconds WATCHDOG_INTERVAL{15};
inline constexpr std::chrono::seconds WATCHDOG_DEADLINE{5};

// Where the task finds the browser, how long an operation may take, and
// what it shares with the rest of the daemon; the daemon uses the default
// timings, tests point it at their own peer.
struct BidiTaskSettings {
    std::uint16_t port = REMOTE_DEBUGGING_PORT;
    std::chrono::steady_clock::duration operation_timeout = BIDI_OPERATION_TIMEOUT;
    RetryPauses retry = {};
    std::chrono::steady_clock::duration watchdog_interval = WATCHDOG_INTERVAL;
    std::chrono::steady_clock::duration watchdog_deadline = WATCHDOG_DEADLINE;
    // The daemon's end: the task then ends its session (see spawn_bidi_task).
    StopReceiver stop = std::nullopt;
    // Shared with the supervisor: the page a new browser opens with, and
    // the request to end a browser that has stopped answering.
    BrowserLink link = {};
    // The supervisor's start, fired at the first StartBrowser request.
    std::optional<kiosk_runtime::OneshotSender> firefox_start = std::nullopt;
};

// What one check of the shown page found.
enum class PageCheck {
    Healthy,        // the page, or one it went to by itself, answers
    PageLost,       // a crash or error page, or the context is gone
    ScriptSilent,   // the context is there, its script does not answer
    BrowserSilent,  // no answer from the browser at all
};
enum class WatchdogAction { None, ShowAgain, EndBrowser };
struct WatchdogVerdict {
    WatchdogAction action = WatchdogAction::None;
    // Silent checks in a row, after this one.
    unsigned silent_checks = 0;
    friend bool operator==(const WatchdogVerdict&, const WatchdogVerdict&) = default;
};
// Silence once may be a busy moment; the second silence in a row ends the
// browser, which the supervisor then starts again.
inline constexpr unsigned SILENT_CHECKS_TO_END = 2;
WatchdogVerdict judge_page_check(PageCheck check, unsigned silent_checks);

// Whether the browser shows one of its own crash or error pages.
bool is_browser_error_page(std::string_view url);

// Whether the kiosk's tab shows one of the browser's own pages (about:…)
// in place of the page to show: where a key chord (Alt+Home, a URL typed
// into the hidden address bar) takes a person at the screen.
bool is_browser_page_instead(std::string_view shown, std::string_view to_show);

// The page the kiosk should show, as a level: the latest URL asked for,
// whether it is shown, and when a failed attempt is due again. Each new
// request starts a generation; an attempt's outcome counts only for the
// generation it was made for.
class PageToShow {
public:
    // A navigation asked for: replaces whatever was waiting.
    void navigate(std::string url);
    // After a browser relaunch: show the page again. False when none has
    // been asked for. Relaunches that follow each other leave one such
    // request.
    bool reapply();

    bool due(std::chrono::steady_clock::time_point now) const;
    // When the page is due again, if it is waiting to be shown.
    std::optional<std::chrono::steady_clock::time_point> retry_at() const;
    const std::string& url() const { return *url_; }
    bool is_reapply() const { return reapply_; }
    bool has_page() const { return url_.has_value(); }
    bool is_shown() const { return url_ && shown_; }
    std::uint64_t generation() const { return generation_; }

    void shown(std::uint64_t generation);
    void failed(std::uint64_t generation, std::chrono::steady_clock::time_point now, const RetryPauses& pauses);

private:
    void settle_new_request();

    std::optional<std::string> url_;
    bool reapply_ = false;
    bool shown_ = false;
    std::uint64_t generation_ = 0;
    std::chrono::steady_clock::duration pause_{};
    std::chrono::steady_clock::time_point retry_at_{};
};

// How long a capture may take: it is a browser operation like any other.
inline constexpr std::chrono::milliseconds SCREENSHOT_TIMEOUT = BIDI_OPERATION_TIMEOUT;

// The bytes of a `browsingContext.captureScreenshot` result: its "data"
// member decoded from base64, refused unless it is a PNG.
kiosk_runtime::Result<std::string> decode_screenshot_result(const nlohmann::json& result);

// Whether `url` would run script in the shown page's origin (the
// javascript: scheme, as a browser reads it); such a navigation is refused.
bool is_script_url(std::string_view url);

// Whether the URL a browsing context holds is the URL that was asked for.
bool same_page_url(std::string_view shown, std::string_view asked);

// Logs "starting BiDi task" and starts the task. While the browser runs and
// a page is shown, it checks the page every watchdog_interval (see
// judge_page_check) and asks the supervisor, through the link, to end a
// browser that stays silent. It ends with success once every sender is
// gone, or once `stop` fires (then within BIDI_SESSION_END_LIMIT, having
// ended its BiDi session if it can).
kiosk_runtime::JoinHandle<kiosk_runtime::Status> spawn_bidi_task(BidiReceiver requests, RuntimeState state,
                                                             BidiTaskSettings settings = {});

}  // namespace ruzurizura
