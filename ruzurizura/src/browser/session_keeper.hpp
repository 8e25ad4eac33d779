// The browser control task's session keeper: what it knows of the sessions
// it asks the browser for, apart from the connections themselves (which
// the loop around it holds): how many the browser refused in a row, since
// when no connection to its remote agent opens, and what becomes of a
// connection cut short while it was set up or given up.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "browser/control_effects.hpp"
#include "browser/recovery_reasons.hpp"

namespace ruzurizura {

// Sessions refused in a row before the browser is ended.
inline constexpr unsigned FAILED_SESSIONS_TO_END = 3;

// How a connection attempt failed.
enum class ConnectFailure {
    Refused,   // the browser refused the session, over an open connection
    PortHeld,  // another program holds the debugging port
    Other,     // anything else, a deadline that cut it short included
};

// A connection cut short while being set up or given up, as the loop sees it.
struct LeavingConnection {
    bool usable = false;           // its transport still works
    bool session_pending = false;  // its session.new is unanswered
    std::chrono::steady_clock::time_point opened_at{};
};
// What becomes of such a connection.
enum class LeavingStep {
    Keep,        // the next attempt waits on for its session.new's answer
    EndSession,  // end its session, allowing a short grace, then drop it
    Drop,        // drop it without a word
    EndBrowser,  // the browser is ended, and the connection with it
};
struct LeavingDecision {
    LeavingStep step = LeavingStep::Drop;
    std::optional<Recovery> recovery = std::nullopt;
    std::optional<LogLine> log = std::nullopt;
};

class SessionKeeper {
public:
    using Clock = std::chrono::steady_clock;

    SessionKeeper(Clock::duration session_new_limit, Clock::duration unreachable_limit)
        : session_new_limit_(session_new_limit), unreachable_limit_(unreachable_limit) {}

    // The browser gave a session.
    void session_made();
    // A connection attempt failed with `why`; `firefox_running`: the
    // browser this daemon started runs. A recovery when the browser is to
    // be ended; `log` gets a line to log when it is not.
    std::optional<Recovery> connect_failed(ConnectFailure failure, const std::string& why, bool firefox_running,
                                           std::optional<LogLine>& log);
    // An operation that `began` ran out of time without any connection to
    // the remote agent.
    std::optional<Recovery> unreached(Clock::time_point began, Clock::time_point now, bool firefox_running);
    // After a deadline: what becomes of the connection cut short.
    LeavingDecision leaving(const LeavingConnection& connection, Clock::time_point now, bool firefox_running) const;
    // The browser is ended, or a new one runs: what the old one did is forgotten.
    void forget();

    unsigned failed_sessions() const { return failed_sessions_; }
    std::optional<Clock::time_point> unreachable_since() const { return unreachable_since_; }

private:
    Clock::duration session_new_limit_;
    Clock::duration unreachable_limit_;
    // Sessions the browser refused since the last one it gave, or since it
    // was started.
    unsigned failed_sessions_ = 0;
    // Since when operations have ended with no connection to the running
    // browser's remote agent; none once one opens.
    std::optional<Clock::time_point> unreachable_since_ = std::nullopt;
};

}  // namespace ruzurizura
