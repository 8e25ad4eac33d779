/*
 * Turns a recovery's reason and facts into its log line, its health report text and the effects
 * that carry it out. One table holds the wording and whether the browser is ended, and every
 * public function looks its row up through texts(). The functions keep no state, so the same
 * recovery gives the same texts each time.
 */
#include "browser/recovery_reasons.hpp"

#include <fmt/format.h>

namespace ruzurizura {
namespace {

struct ReasonTexts {
    RecoveryReason reason;
    // Decides in recovery_effects whether EndBrowser follows; it has to agree with what the row's
    // two texts announce.
    bool ends_browser;
    // fmt formats with the named arguments {detail}, {count} and {pids}.
    std::string_view log_line;
    // May name fewer facts than log_line: the row for BusyTabsEnded logs {detail} and {pids} but
    // reports neither.
    std::string_view recovery;
};

// A new RecoveryReason needs a row here, and the compiler does not ask for it. Without one,
// texts() falls back to the first row: the recovery would be reported as a lost page and the
// browser would not be ended.
constexpr ReasonTexts REASONS[] = {
    {RecoveryReason::PageLost, false, "BiDi watchdog: the page is lost ({detail}), showing it again",
     "page shown again: it was lost ({detail})"},
    {RecoveryReason::ScriptSilent, false,
     "BiDi watchdog: the page's script does not answer ({detail}), showing the page again",
     "page shown again: its script did not answer ({detail})"},
    {RecoveryReason::BusyTabsEnded, false,
     "BiDi watchdog: the page's script does not answer ({detail}) and keeps its content process (PID {pids}) busy, "
     "ending that process and showing the page again",
     "page shown again: its script ran on and did not answer; its content process was ended"},
    {RecoveryReason::SilentChecks, true, "BiDi watchdog: the browser did not answer {count} checks in a row, ending it",
     "browser ended: it did not answer {count} checks in a row"},
    {RecoveryReason::StoppedAtCheck, true,
     "BiDi watchdog: the browser's main process (PID {pids}) is stopped and did not answer, ending the browser",
     "browser ended: its main process was stopped and did not answer"},
    {RecoveryReason::LostChecks, true,
     "BiDi watchdog: the page was lost {count} checks in a row ({detail}), ending the browser",
     "browser ended: the page was lost {count} checks in a row ({detail})"},
    {RecoveryReason::RefusedSessions, true, "BiDi: the browser refused {count} sessions in a row ({detail}), ending it",
     "browser ended: it refused {count} sessions in a row ({detail})"},
    {RecoveryReason::PortHeldByAnother, true, "BiDi: {detail}, ending the browser", "browser ended: {detail}"},
    {RecoveryReason::AgentUnreachable, true,
     "BiDi: no connection to the browser's remote agent for {count} s, ending the browser",
     "browser ended: no connection to its remote agent for {count} s"},
    {RecoveryReason::SessionNewUnanswered, true,
     "BiDi: the browser left session.new unanswered for {count} s, ending it",
     "browser ended: session.new unanswered for {count} s"},
    {RecoveryReason::StoppedAtOperation, true,
     "BiDi: the browser's main process (PID {pids}) is stopped and did not answer an operation, ending the browser",
     "browser ended: its main process was stopped and did not answer an operation"},
    {RecoveryReason::SilentOperations, true, "BiDi: the browser did not answer {count} operations in a row, ending it",
     "browser ended: it did not answer {count} operations in a row"},
    {RecoveryReason::AnswerOverLimit, true,
     "BiDi: the browser's answer was over its limit ({detail}); the browser keeps the session of that connection "
     "and refuses any other, ending it",
     "browser ended: its answer was over the limit ({detail})"},
};

// Searches by value, so the rows need not follow the order of the enum. The reference stays valid
// because the table is static.
const ReasonTexts& texts(RecoveryReason reason) {
    for (const auto& entry : REASONS)
        if (entry.reason == reason) return entry;
    // Every reason has its row; an unknown value is a bug.
    return REASONS[0];
}

// The facts are passed as arguments and not parsed as format text, so braces in what the browser
// said are harmless. For RefusedSessions with count 3 and detail "x" the recovery text reads
// "browser ended: it refused 3 sessions in a row (x)".
std::string format_reason(std::string_view text, const RecoveryFacts& facts) {
    // fmt::runtime puts off the check of the format text until the call: a misspelt name in a row
    // compiles, then throws fmt::format_error when that reason comes up. All three arguments are
    // given each time, and fmt ignores those a text does not use.
    return fmt::format(fmt::runtime(text), fmt::arg("detail", facts.detail), fmt::arg("count", facts.count),
                       fmt::arg("pids", facts.pids));
}

}  // namespace

bool ends_browser(RecoveryReason reason) { return texts(reason).ends_browser; }

std::string recovery_log_line(const Recovery& recovery) {
    return format_reason(texts(recovery.reason).log_line, recovery.facts);
}

std::string recovery_text(const Recovery& recovery) {
    return format_reason(texts(recovery.reason).recovery, recovery.facts);
}

Effects recovery_effects(const Recovery& recovery) {
    // EndBrowser is added last, so that the log line and the mark come before it in the list.
    Effects effects{warn_line(recovery_log_line(recovery)), MarkRecovery{recovery_text(recovery)}};
    if (ends_browser(recovery.reason)) effects.emplace_back(EndBrowser{});
    return effects;
}

}  // namespace ruzurizura
