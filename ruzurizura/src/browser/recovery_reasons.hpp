// Why the browser control task shows the page again or ends the browser:
// each reason's log line and the recovery text the health report gives,
// written once, in one table.
#pragma once

#include <string>
#include <string_view>

#include "browser/control_effects.hpp"

namespace ruzurizura {

enum class RecoveryReason {
    // The page is shown again.
    PageLost,       // a check found it lost
    ScriptSilent,   // a check found its script silent
    BusyTabsEnded,  // its script ran on: the tab processes that ran it were ended
    // The browser is ended.
    SilentChecks,          // it answered no check, twice in a row
    StoppedAtCheck,        // it answered no check, and its main process is stopped
    LostChecks,            // the page stayed lost however often it was shown again
    RefusedSessions,       // it refused sessions, three in a row
    PortHeldByAnother,     // another program holds its debugging port
    AgentUnreachable,      // no connection to its remote agent opened for too long
    SessionNewUnanswered,  // it left session.new unanswered for too long
    StoppedAtOperation,    // an operation ran out of time, and its main process is stopped
    SilentOperations,      // it answered no operation, twice in a row
    AnswerOverLimit,       // an answer over its limit failed the connection, and the session stays with it
};

// What the texts of a reason name: `detail` (what the browser or the
// kernel said), `count` (checks, sessions, operations or seconds), `pids`
// (the processes, written "1, 2").
struct RecoveryFacts {
    std::string detail = {};
    long long count = 0;
    std::string pids = {};
};

struct Recovery {
    RecoveryReason reason;
    RecoveryFacts facts = {};
};

// Whether the reason ends the browser (else the page is shown again).
bool ends_browser(RecoveryReason reason);

// The WARN line that says what was found and what is done about it.
std::string recovery_log_line(const Recovery& recovery);
// The reason the health report gives as the last recovery's ("browser
// ended: …", "page shown again: …").
std::string recovery_text(const Recovery& recovery);

// The log line, the recovery mark and, for a reason that ends the
// browser, the end, in that order.
Effects recovery_effects(const Recovery& recovery);

}  // namespace ruzurizura
