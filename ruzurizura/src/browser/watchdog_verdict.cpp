/*
 * Schedules the checks of the shown page and turns their results, and operations left unanswered,
 * into recoveries. judge_check hands the running counts to judge_page_check, stores the counts
 * that come back and words the action as a recovery or a log line. Silent operations have a
 * counter of their own. Nothing is carried out here: the caller acts on what is returned and calls
 * forget() for a new browser.
 */
#include "browser/watchdog_verdict.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ruzurizura {

// Past stage 0 the browser has already answered the URL request, so the silence is put down to the
// page's script.
PageProbe probe_cut_short(int stage) {
    return {stage == 0 ? PageCheck::BrowserSilent : PageCheck::ScriptSilent, "no answer within the deadline"};
}

std::string describe_sign(const ProcessVerdict& sign) {
    switch (sign.sign) {
        case ProcessSign::TabEnded: return fmt::format("a content process of the browser (PID {}) ended", sign.pid);
        case ProcessSign::MainStopped: return fmt::format("the browser's main process (PID {}) is stopped", sign.pid);
        case ProcessSign::TabBusy:
            return fmt::format("a content process of the browser (PID {}) has kept a core busy for {} s", sign.pid,
                               sign.busy_readings);
        case ProcessSign::Calm: break;
    }
    return "nothing";
}

void WatchdogVerdicts::page_shown(Clock::time_point now) {
    watch_from(now);
    // watch_from sets next_check_ afresh, so the shortening must follow it. With an interval of 30
    // s the check comes after 2 s; an interval of 1 s stays as it is. The exchange makes this hold
    // for one show only.
    if (std::exchange(confirm_shown_, false)) next_check_ = std::min(next_check_, now + CONFIRM_AFTER);
}

void WatchdogVerdicts::call_early(const ProcessVerdict& sign) {
    if (!early_check_) early_check_ = sign;
}

CheckJudgement WatchdogVerdicts::judge_check(const PageProbe& probe, const std::string& page_url,
                                             std::optional<pid_t> stopped, bool busy_tabs) {
    // Lost checks belong to a page and start again at 0 when the URL changes; silent checks belong
    // to the browser and run on.
    if (lost_page_ != page_url) {
        lost_checks_ = 0;
        lost_page_ = page_url;
    }
    const auto verdict = judge_page_check(probe.check, silent_checks_, lost_checks_, stopped.has_value());
    silent_checks_ = verdict.silent_checks;
    lost_checks_ = verdict.lost_checks;
    CheckJudgement judged{verdict.action};
    switch (verdict.action) {
        case WatchdogAction::None:
            judged.log = probe.check == PageCheck::BrowserSilent
                             ? debug_line("BiDi watchdog: no answer from the browser: " + probe.detail)
                             : debug_line("BiDi watchdog: the page answers");
            break;
        case WatchdogAction::ShowAgain:
            // No recovery is set in this case: its reason depends on which processes really get
            // ended, and busy_tabs_ended supplies it afterwards.
            if (probe.check == PageCheck::ScriptSilent && busy_tabs)
                judged.end_busy_tabs = true;
            else if (probe.check == PageCheck::ScriptSilent)
                judged.recovery = Recovery{RecoveryReason::ScriptSilent, {.detail = probe.detail}};
            else
                judged.recovery = Recovery{RecoveryReason::PageLost, {.detail = probe.detail}};
            break;
        case WatchdogAction::EndBrowser:
            // The text gives the limit, as silent_checks_ already holds the count the verdict
            // returned.
            judged.recovery = Recovery{RecoveryReason::SilentChecks, {.count = SILENT_CHECKS_TO_END}};
            break;
        case WatchdogAction::EndStoppedBrowser:
            judged.recovery =
                Recovery{RecoveryReason::StoppedAtCheck, {.pids = fmt::format("{}", stopped.value_or(0))}};
            break;
        case WatchdogAction::EndBrowserForPage:
            judged.recovery =
                Recovery{RecoveryReason::LostChecks, {.detail = probe.detail, .count = LOST_CHECKS_TO_END}};
            break;
    }
    return judged;
}

Recovery WatchdogVerdicts::busy_tabs_ended(const std::vector<pid_t>& ended, const std::string& detail) {
    if (ended.empty()) return Recovery{RecoveryReason::ScriptSilent, {.detail = detail}};
    return Recovery{RecoveryReason::BusyTabsEnded,
                    {.detail = detail, .pids = fmt::format("{}", fmt::join(ended, ", "))}};
}

std::optional<Recovery> WatchdogVerdicts::operation_unanswered(bool answered, bool judged,
                                                               std::optional<pid_t> stopped) {
    if (answered) {
        silent_operations_ = 0;
        return std::nullopt;
    }
    // Counted even when not judged, so the count can pass the limit: after two unjudged silences,
    // a third that is judged ends the browser with count 3.
    ++silent_operations_;
    if (!judged) return std::nullopt;
    if (stopped) return Recovery{RecoveryReason::StoppedAtOperation, {.pids = fmt::format("{}", *stopped)}};
    if (silent_operations_ >= SILENT_CHECKS_TO_END)
        return Recovery{RecoveryReason::SilentOperations, {.count = silent_operations_}};
    return std::nullopt;
}

// Only the counters are cleared; a check that is already scheduled or called early stays due.
void WatchdogVerdicts::forget() {
    silent_checks_ = 0;
    silent_operations_ = 0;
    lost_checks_ = 0;
}

}  // namespace ruzurizura
