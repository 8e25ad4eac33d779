#include "browser/session_keeper.hpp"

#include <fmt/format.h>

namespace ruzurizura {
namespace {

long long whole_seconds(std::chrono::steady_clock::duration waited) {
    return std::chrono::duration_cast<std::chrono::seconds>(waited).count();
}

}  // namespace

void SessionKeeper::session_made() {
    unreachable_since_.reset();
    failed_sessions_ = 0;
}

std::optional<Recovery> SessionKeeper::connect_failed(ConnectFailure failure, const std::string& why,
                                                      bool firefox_running, std::optional<LogLine>& log) {
    switch (failure) {
        case ConnectFailure::Refused:
            // A refusal came over an open connection: the agent is there.
            // After a few in a row the browser holds a session that is
            // never given back (left behind, or taken by another program),
            // and only a new browser has one to give.
            unreachable_since_.reset();
            if (++failed_sessions_ < FAILED_SESSIONS_TO_END || !firefox_running) return std::nullopt;
            return Recovery{RecoveryReason::RefusedSessions, {.detail = why, .count = failed_sessions_}};
        case ConnectFailure::PortHeld:
            // The browser this daemon started cannot (or no longer does)
            // listen there, and a session would hand the page to a
            // stranger. A new browser gets the port once it is free.
            if (!firefox_running) {
                log = warn_line(fmt::format("BiDi: {}, while no browser of this daemon runs", why));
                return std::nullopt;
            }
            return Recovery{RecoveryReason::PortHeldByAnother, {.detail = why}};
        case ConnectFailure::Other:
            // A connection cut short by the deadline tells nothing of the kind.
            break;
    }
    return std::nullopt;
}

std::optional<Recovery> SessionKeeper::unreached(Clock::time_point began, Clock::time_point now, bool firefox_running) {
    // A browser that runs yet never lets a connection open (its agent did
    // not start, or the port was not free) is ended once that has lasted
    // the limit; before it runs there is nothing to end.
    if (!firefox_running) {
        unreachable_since_.reset();
        return std::nullopt;
    }
    if (!unreachable_since_) unreachable_since_ = began;
    const auto waited = now - *unreachable_since_;
    if (waited < unreachable_limit_) return std::nullopt;
    return Recovery{RecoveryReason::AgentUnreachable, {.count = whole_seconds(waited)}};
}

LeavingDecision SessionKeeper::leaving(const LeavingConnection& connection, Clock::time_point now,
                                       bool firefox_running) const {
    // One whose session.new is unanswered stays for the next attempt, which
    // waits on for the answer (a browser that starts slowly, on a busy or
    // an emulated machine, answers late), until the browser has had
    // session_new_limit to answer. Any other may hold a session, which
    // would lock every later session.new out until the browser restarts.
    if (connection.usable && connection.session_pending) {
        const auto waited = now - connection.opened_at;
        if (waited < session_new_limit_) return {LeavingStep::Keep};
        const auto seconds = whole_seconds(waited);
        if (firefox_running)
            return {LeavingStep::EndBrowser, Recovery{RecoveryReason::SessionNewUnanswered, {.count = seconds}}};
        // Not the browser this daemon started: nothing to end but the
        // connection.
        return {LeavingStep::Drop, std::nullopt,
                debug_line(
                    fmt::format("BiDi: giving up a connection whose session.new went unanswered for {} s", seconds))};
    }
    if (connection.usable) return {LeavingStep::EndSession};
    return {LeavingStep::Drop};
}

void SessionKeeper::forget() {
    failed_sessions_ = 0;
    unreachable_since_.reset();
}

}  // namespace ruzurizura
