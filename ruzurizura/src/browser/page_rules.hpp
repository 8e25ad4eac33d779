// The browser control task's decisions, as plain functions and values of
// what it knows: which page to show and when to try again, what a check of
// the shown page calls for, and which URLs are the browser's own pages or
// would run script.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ruzurizura {

// Pauses before showing a page again after a failed navigation: the first,
// then doubling up to the cap.
struct RetryPauses {
    std::chrono::steady_clock::duration first = std::chrono::seconds(2);
    std::chrono::steady_clock::duration cap = std::chrono::seconds(60);
};

// What one check of the shown page found.
enum class PageCheck {
    Healthy,        // the page, or one it went to by itself, answers
    PageLost,       // a crash or error page, or the context is gone
    ScriptSilent,   // the context is there, its script does not answer
    BrowserSilent,  // no answer from the browser at all
};
enum class WatchdogAction {
    None,
    ShowAgain,
    EndBrowser,         // the browser is silent
    EndBrowserForPage,  // the page stays lost however often it is shown again
    EndStoppedBrowser,  // silent, and the kernel says its main process is stopped
};
struct WatchdogVerdict {
    WatchdogAction action = WatchdogAction::None;
    // Silent checks in a row, after this one.
    unsigned silent_checks = 0;
    // Checks in a row that found the page lost or its script silent, after
    // this one.
    unsigned lost_checks = 0;
    friend bool operator==(const WatchdogVerdict&, const WatchdogVerdict&) = default;
};
// Silence once may be a busy moment; the second silence in a row ends the
// browser, which the supervisor then starts again.
inline constexpr unsigned SILENT_CHECKS_TO_END = 2;
// A page found lost (or its script silent) is shown again; when the page
// shown again is lost at the next check too, and the one after, a new
// browser is the remaining remedy: the third such check in a row ends it. A
// check the browser leaves unanswered neither counts nor breaks the row.
inline constexpr unsigned LOST_CHECKS_TO_END = 3;
// What a check calls for, given the silent and the lost checks in a row
// before it (the caller counts lost checks for one page to show), and
// whether the kernel says the browser's main process is stopped: a browser
// that answers slowly (a busy or an emulated machine) gets a second check,
// a stopped one cannot answer at all and is ended at its first silence.
WatchdogVerdict judge_page_check(PageCheck check, unsigned silent_checks, unsigned lost_checks,
                                 bool main_stopped = false);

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

// The scheme of `url` as a browser reads it, in lower case; empty when it
// is longer than any scheme the rules name.
std::string scheme_as_read(std::string_view url);

// Whether `url` would run script in the shown page's origin (the
// javascript: scheme, as a browser reads it); such a navigation is refused.
bool is_script_url(std::string_view url);

// Whether `url`'s authority holds user information ("http://user:pw@host/"),
// which is often a password. Such a page is never put on a command line,
// which every local account can read in /proc.
bool has_user_information(std::string_view url);

// Whether `url` names a file on the kiosk (the file: scheme, as a browser
// reads it). The browser's policy blocks every file: page but the kiosk's
// own (is_local_page), so the kiosk would show the browser's blocked page
// in its place: such a navigation is refused unless it is one of those.
bool is_file_url(std::string_view url);

// Which page may be shown: the one rule for a page asked for (by the
// server or an input action), a saved page read back, and the page a new
// browser opens with.
enum class PageVerdict {
    Script,       // refused: it would run script in the shown page's origin (is_script_url)
    ForeignFile,  // refused: a file: page not of the kiosk's own (is_file_url, is_local_page)
    LocalPage,    // one of the kiosk's own pages
    WebPage,      // http: or https:, as written
    OtherPage,    // any other: shown when asked for, never on the browser's command line
};
PageVerdict judge_page(std::string_view url, const std::filesystem::path& content_folder);
// What a refused page is, for the log line or error that refuses it ("a
// javascript: URL", "a file: URL"); none for a page that may be shown.
std::optional<std::string_view> page_refusal(PageVerdict verdict);
// Whether a new browser may open with the page: Firefox reads an argument
// that starts with "-" as an option and one without a scheme as a file or
// a search, so only pages whose scheme names one go on its command line.
bool opens_with(PageVerdict verdict);

// Whether the URL a browsing context holds is the URL that was asked for.
bool same_page_url(std::string_view shown, std::string_view asked);

}  // namespace ruzurizura
