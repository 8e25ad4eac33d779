/*
 * Decides what the browser control task does next and leaves the doing to its caller. Requests
 * enter through accept, next hands out one step at a time, and the caller reports how the step
 * went to the matching method, which returns the effects to carry out. The queue, session,
 * watchdog and process members keep what must be remembered between calls. The time and whether
 * Firefox runs come in with each Moment, so no clock is read here.
 */
#include "browser/control_core.hpp"
#include "server/url_rules.hpp"

#include <ostream>
#include <utility>

#include <fmt/format.h>


namespace ruzurizura {

// The parameter is moved from at once, so the other members read settings_, which has to be
// declared before them in the class.
ControlCore::ControlCore(ControlSettings settings)
    : settings_(std::move(settings)),
      sessions_(settings_.session_new_limit, settings_.unreachable_limit),
      watchdog_(settings_.watchdog_interval) {}

Effects ControlCore::accept(BidiRequest request, Moment at) {
    Effects effects;
    if (auto* navigate = std::get_if<Navigate>(&request)) {
        // A refused page changes neither the queue nor the launch page: what was wanted before
        // stays wanted.
        if (const auto refusal = page_refusal(judge_page(navigate->url, settings_.content_folder))) {
            effects.emplace_back(warn_line(
                fmt::format("BiDi refusing to navigate to {}: {}", *refusal, without_credentials(navigate->url))));
            return effects;
        }
        queue_.page().navigate(std::move(navigate->url));
        // Set when the page is accepted, not when it is shown, so a browser launched in between
        // opens with it. The URL is read back from the queue because the request's own was moved
        // away.
        effects.emplace_back(SetLaunchPage{queue_.page().url()});
    } else if (auto* set = std::get_if<SetAttribute>(&request)) {
        queue_.add(std::move(*set));
    } else if (auto* capture = std::get_if<CaptureScreenshot>(&request)) {
        queue_.add(std::move(*capture));
    } else if (std::holds_alternative<ReapplyCurrentUrl>(request)) {
        if (!queue_.page().reapply()) effects.emplace_back(debug_line("BiDi reapply skipped: no current URL"));
    } else if (std::holds_alternative<StartBrowser>(request)) {
        // Every page asked for before this request has reached the link.
        effects.emplace_back(ReleaseBrowserStart{});
    } else {
        // Only ResetSession is left of the variant here; a new request type without a branch of
        // its own would be handled as one.
        effects.emplace_back(debug_line("BiDi resetting session"));
        // Sent after Firefox was relaunched: the old connection is dead. It
        // is dropped without a word between two operations.
        queue_.note_relaunch(at.now);
    }
    return effects;
}

// The order of the tests is the priority: a relaunch, then the page, a picture, an attribute, the
// end, a check, and last the wait. Each call returns a single step, so a request accepted during
// that step is weighed afresh at the next call.
Next ControlCore::next(Moment at) {
    if (const auto since = queue_.take_relaunch()) {
        // A new browser: earlier silence, lost pages and refusals were the
        // old one's.
        watchdog_.forget();
        sessions_.forget();
        processes_.forget();
        watchdog_.cancel_early();
        // The end asked for has happened; from here on an unanswered operation may ask for the new
        // browser's end.
        ending_ = false;
        watchdog_.watch_from(at.now);
        return {ResetConnections{*since}};
    }
    if (auto show = queue_.take_due_page(at.now)) {
        // Built before the return, which moves the URL out of `show`.
        auto line =
            show->reapply ? debug_line("BiDi reapplying current URL") : debug_line("BiDi navigating to " + show->url);
        return {std::move(*show), {std::move(line)}};
    }
    if (auto capture = queue_.take_capture()) return {TakeScreenshot{std::move(*capture)}};
    if (auto set = queue_.take_attribute()) {
        auto line = debug_line(fmt::format("BiDi setting {} on #{}", set->attribute, set->element_id));
        return {ApplyAttribute{std::move(*set)}, {std::move(line)}};
    }
    // Once every sender has gone, what is due is done and nothing waits
    // for a later retry.
    if (closed_) return {Finish{}};
    // Reached only when no request is due, so a check never goes ahead of one.
    if (watching(at.firefox_running) && watchdog_.due(at.now)) return {CheckPage{}};
    // A pending retry sets the wake time, and the next check does so only when there is none. With
    // no retry and no page watched, the wait gets no time at all.
    auto wake_at = queue_.page().retry_at();
    if (!wake_at && watching(at.firefox_running)) wake_at = watchdog_.next_check();
    return {WaitForRequest{wake_at}};
}

Effects ControlCore::attempt_failed(std::string_view error) const {
    return {warn_line(fmt::format("BiDi operation failed: {}", error))};
}

Effects ControlCore::answer_over_limit(std::string_view error, Moment at) {
    // With no browser running there is nothing to end, so the failure is only logged.
    if (!at.firefox_running) return attempt_failed(error);
    return end_browser(Recovery{RecoveryReason::AnswerOverLimit, {.detail = std::string(error)}});
}

Effects ControlCore::connect_failed(ConnectFailure failure, const std::string& why, Moment at) {
    std::optional<LogLine> log;
    const auto recovery = sessions_.connect_failed(failure, why, at.firefox_running, log);
    // A recovery takes precedence, and a log line filled in along with it is dropped.
    if (recovery) return end_browser(*recovery);
    if (log) return {std::move(*log)};
    return {};
}

Effects ControlCore::unreached(Clock::time_point began, Moment at) {
    const auto recovery = sessions_.unreached(began, at.now, at.firefox_running);
    return recovery ? end_browser(*recovery) : Effects{};
}

LeavingPlan ControlCore::leaving(const LeavingConnection& connection, Moment at) {
    const auto decision = sessions_.leaving(connection, at.now, at.firefox_running);
    LeavingPlan plan{decision.step};
    if (decision.log) plan.effects.emplace_back(*decision.log);
    // Replaces the effects, including a log line added just above; the step stays as decided.
    if (decision.recovery) plan.effects = end_browser(*decision.recovery);
    return plan;
}

Effects ControlCore::operation_unanswered(bool answered, std::optional<pid_t> stopped, Moment at) {
    // While an end is under way, further silence is expected of the same browser and must not ask
    // for its end again. ending_ holds from end_browser until next takes the relaunch.
    const auto recovery = watchdog_.operation_unanswered(answered, !ending_ && at.firefox_running, stopped);
    return recovery ? end_browser(*recovery) : Effects{};
}

Effects ControlCore::page_shown(const ShowPage& show, std::uint64_t generation, ShowOutcome outcome,
                                std::string_view error, Moment at) {
    Effects effects;
    // Only adds a line: a page still loading then goes through the same branch as a complete one
    // and counts as shown.
    if (outcome == ShowOutcome::StillLoading)
        effects.emplace_back(debug_line("BiDi page " + show.url + " is shown but still loading"));
    if (outcome == ShowOutcome::Failed) {
        effects.emplace_back(warn_line(
            fmt::format(fmt::runtime(show.reapply ? "BiDi reapply failed: {}" : "BiDi navigation failed: {}"), error)));
        // Gives the queue the time and pauses for another try; next reads the result through
        // retry_at.
        queue_.page().failed(generation, at.now, settings_.retry);
    } else {
        effects.emplace_back(SetDisplayUrl{show.url});
        queue_.page().shown(generation);
        if (show.anew) watchdog_.confirm_at_next_show();
        // The page may be in other content processes now.
        processes_.rescan();
        effects.emplace_back(debug_line(show.reapply ? "BiDi reapply complete" : "BiDi navigation complete"));
    }
    watchdog_.page_shown(at.now);
    return effects;
}

Effects ControlCore::attribute_set(const SetAttribute& request, std::optional<std::string_view> error, Moment at) {
    // Done for a failed attribute as well: either way the browser was just dealt with, and
    // watching starts anew from now.
    watchdog_.watch_from(at.now);
    if (error) return {warn_line(fmt::format("BiDi set attribute failed: {}", *error))};
    return {debug_line("BiDi set attribute complete: #" + request.element_id)};
}

Effects ControlCore::check_begins() {
    Effects effects;
    if (const auto early = watchdog_.take_early())
        effects.emplace_back(debug_line("BiDi watchdog: " + describe_sign(*early) + ", checking the page"));
    // The processes are found again at each check: content processes come
    // and go with the pages.
    processes_.rescan();
    return effects;
}

// Judges the probe against the page wanted now, which may have changed since it was last shown.
// WatchdogAction::None must come with a log line, and the actions that recover at once with a
// recovery, as these are dereferenced here.
CheckPlan ControlCore::check_done(const PageProbe& probe, std::optional<pid_t> stopped, Moment at) {
    auto judged = watchdog_.judge_check(probe, queue_.page().url(), stopped, processes_.has_busy());
    watchdog_.watch_from(at.now);
    switch (judged.action) {
        case WatchdogAction::None: return CheckPlan{Effects{std::move(*judged.log)}};
        case WatchdogAction::ShowAgain: {
            queue_.load_anew();
            // The page is not shown again yet: the caller first ends the busy tab processes and
            // reports to busy_tabs_ended, which goes on from there.
            if (judged.end_busy_tabs) return CheckPlan{Effects{}, true};
            CheckPlan plan{recovery_effects(*judged.recovery)};
            show_again();
            return plan;
        }
        case WatchdogAction::EndBrowser:
        case WatchdogAction::EndStoppedBrowser:
        case WatchdogAction::EndBrowserForPage: return CheckPlan{end_browser(*judged.recovery)};
    }
    return {};
}

BusyTabsPlan ControlCore::busy_tabs_ended(const std::vector<pid_t>& ended, const std::string& detail) {
    BusyTabsPlan plan{recovery_effects(WatchdogVerdicts::busy_tabs_ended(ended, detail)), !ended.empty()};
    // If any process was ended, the caller has to wait for it to go before the page is shown
    // again; with an empty list there is nothing to wait for and it is shown at once.
    if (!plan.wait_for_end) show_again();
    return plan;
}

bool ControlCore::processes_read(std::optional<ProcessVerdict> sign) {
    // A reading without a sign leaves an earlier call standing, so the result can be true for a
    // sign from a previous reading.
    if (sign) watchdog_.call_early(*sign);
    return watchdog_.early_called();
}

// The common way to a browser's end for the methods above. An early check and the session history
// concern the browser being given up, so both are dropped before the effects are made.
Effects ControlCore::end_browser(const Recovery& recovery) {
    ending_ = true;
    watchdog_.cancel_early();
    sessions_.forget();
    return recovery_effects(recovery);
}

std::ostream& operator<<(std::ostream& out, const Effect& effect) {
    // std::visit needs an overload for each alternative of Effect, so a new kind of effect must
    // get one here to compile.
    struct Printer {
        std::ostream& out;
        void operator()(const LogLine& line) const {
            out << (line.level == LogLevel::Warn ? "WARN " : "DEBUG ") << line.text;
        }
        void operator()(const MarkRecovery& mark) const { out << "recovery: " << mark.reason; }
        void operator()(const EndBrowser&) const { out << "end the browser"; }
        void operator()(const SetDisplayUrl& set) const { out << "display URL: " << set.url; }
        void operator()(const SetLaunchPage& set) const { out << "launch page: " << set.url; }
        void operator()(const ReleaseBrowserStart&) const { out << "release the browser's start"; }
    };
    std::visit(Printer{out}, effect);
    return out;
}

}  // namespace ruzurizura
