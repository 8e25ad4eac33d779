// The browser control task's watchdog verdicts: when the shown page is
// checked next, and what a check of it, or an operation the browser left
// unanswered, calls for, counted over the checks and operations in a row.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser_processes.hpp"
#include "browser/control_effects.hpp"
#include "browser/page_rules.hpp"
#include "browser/recovery_reasons.hpp"

namespace ruzurizura {

// How long after the page was loaded anew for the watchdog it is checked.
inline constexpr std::chrono::seconds CONFIRM_AFTER{2};

// What one check of the page found, and what the browser said.
struct PageProbe {
    PageCheck check = PageCheck::Healthy;
    std::string detail;
    friend bool operator==(const PageProbe&, const PageProbe&) = default;
};
// A check its deadline cut short at `stage`: 0 while the context's URL
// was asked for, 1 while its document was read.
PageProbe probe_cut_short(int stage);

// What a check calls for.
struct CheckJudgement {
    WatchdogAction action = WatchdogAction::None;
    // The page is shown again or the browser ended, and why.
    std::optional<Recovery> recovery = std::nullopt;
    // When the check calls for nothing: what it found.
    std::optional<LogLine> log = std::nullopt;
    // The page's script is silent and tab processes ran over the latest
    // reading: they are to be ended before the page is shown again (see
    // busy_tabs_ended).
    bool end_busy_tabs = false;
};

// What a reading of the browser's processes that calls for an early check
// found, as the log line gives it.
std::string describe_sign(const ProcessVerdict& sign);

class WatchdogVerdicts {
public:
    using Clock = std::chrono::steady_clock;

    explicit WatchdogVerdicts(Clock::duration interval) : interval_(interval) {}

    // The next check is due an interval after `now`.
    void watch_from(Clock::time_point now) { next_check_ = now + interval_; }
    // The page was just loaded anew for the watchdog: the next check comes
    // soon, to see it back (which starts the lost checks' count again).
    void confirm_at_next_show() { confirm_shown_ = true; }
    // After a page was shown at `now`.
    void page_shown(Clock::time_point now);
    bool due(Clock::time_point now) const { return now >= next_check_ || early_check_; }
    Clock::time_point next_check() const { return next_check_; }

    // A reading calls for a check at once (the first reason stands until the check).
    void call_early(const ProcessVerdict& sign);
    bool early_called() const { return early_check_.has_value(); }
    std::optional<ProcessVerdict> take_early() { return std::exchange(early_check_, std::nullopt); }
    void cancel_early() { early_check_.reset(); }

    // A check made for the page `page_url` found `probe`; `stopped`: the
    // kernel says the browser's main process is stopped (asked only when
    // the browser was silent); `busy_tabs`: tab processes ran over the
    // latest reading. Lost checks count for the page they were made for.
    CheckJudgement judge_check(const PageProbe& probe, const std::string& page_url, std::optional<pid_t> stopped,
                               bool busy_tabs);
    // After judge_check asked for the busy tab processes to be ended: why
    // the page is shown again, given the ones that were.
    static Recovery busy_tabs_ended(const std::vector<pid_t>& ended, const std::string& detail);

    // An operation ran out of time on a live connection, and a plain
    // status request then went unanswered (or was answered: `answered`).
    // A browser that is only slow (a page that takes long to load) still
    // answers it at once; a hung one answers nothing. Operations that keep
    // coming leave the watchdog no turn to check, so two such silences in a
    // row end the browser as two silent checks do, and one is enough when
    // its main process is `stopped`. `judged`: the browser runs and is not
    // being ended already.
    std::optional<Recovery> operation_unanswered(bool answered, bool judged, std::optional<pid_t> stopped);
    // An operation succeeded.
    void operation_done() { silent_operations_ = 0; }

    // A new browser: earlier silence and lost pages were the old one's.
    void forget();

    unsigned silent_checks() const { return silent_checks_; }
    unsigned lost_checks() const { return lost_checks_; }
    unsigned silent_operations() const { return silent_operations_; }

private:
    Clock::duration interval_;
    Clock::time_point next_check_{};
    // Why the next check is due at once; none: it is due at next_check_.
    std::optional<ProcessVerdict> early_check_ = std::nullopt;
    bool confirm_shown_ = false;
    // Silent checks in a row, and checks in a row that found the page
    // `lost_page_` lost.
    unsigned silent_checks_ = 0;
    unsigned lost_checks_ = 0;
    std::string lost_page_ = {};
    // Operations in a row that ran out of time on a live connection while
    // the browser answered nothing at all.
    unsigned silent_operations_ = 0;
};

}  // namespace ruzurizura
