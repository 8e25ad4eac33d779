// The browser control task's core: every decision of the task, with none
// of its I/O. It takes what happened (a request, the outcome of a browser
// operation, a check's probe, a reading of /proc, the time) and returns
// what to do next and what to log; the coroutine loop in
// browser_control.cpp carries that out and feeds the outcome back. Each
// part owns its own state: the session keeper (refusals, the unreachable
// clock), the operation queue (the page to show and the requests behind
// it), the watchdog's verdicts (when to check, and what checks and silent
// operations call for), and the process watch.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "browser/browser_requests.hpp"
#include "browser/control_effects.hpp"
#include "browser/operation_queue.hpp"
#include "browser/page_rules.hpp"
#include "browser/process_watch.hpp"
#include "browser/session_keeper.hpp"
#include "browser/watchdog_verdict.hpp"

namespace ruzurizura {

// The task's timings and folder, from BidiTaskSettings (whose defaults are
// the daemon's).
struct ControlSettings {
    std::chrono::steady_clock::duration watchdog_interval{};
    std::chrono::steady_clock::duration session_new_limit{};
    std::chrono::steady_clock::duration unreachable_limit{};
    RetryPauses retry = {};
    // The kiosk's own pages: the only file: pages shown.
    std::filesystem::path content_folder = {};
};

// What the core reads of the rest of the daemon at an event: the time, and
// whether the browser this daemon started runs.
struct Moment {
    std::chrono::steady_clock::time_point now{};
    bool firefox_running = false;
};

// What the loop does next.
// A relaunched browser: drop, without a word, the connections opened
// before `since` (the old browser's, dead with it).
struct ResetConnections {
    std::chrono::steady_clock::time_point since{};
    friend bool operator==(const ResetConnections&, const ResetConnections&) = default;
};
struct TakeScreenshot {
    CaptureScreenshot request;
    friend bool operator==(const TakeScreenshot&, const TakeScreenshot&) = default;
};
struct ApplyAttribute {
    SetAttribute request;
    friend bool operator==(const ApplyAttribute&, const ApplyAttribute&) = default;
};
struct CheckPage {
    friend bool operator==(const CheckPage&, const CheckPage&) = default;
};
// Wait for a request, or until `until` when given.
struct WaitForRequest {
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt;
    friend bool operator==(const WaitForRequest&, const WaitForRequest&) = default;
};
// Every sender has gone and what was due is done: the task ends.
struct Finish {
    friend bool operator==(const Finish&, const Finish&) = default;
};
using Step =
    std::variant<ResetConnections, ShowPage, TakeScreenshot, ApplyAttribute, CheckPage, WaitForRequest, Finish>;

struct Next {
    Step step;
    Effects effects = {};
};

// How an attempt to show a page ended.
enum class ShowOutcome {
    Shown,
    StillLoading,  // the operation failed, but the context holds the page
    Failed,
};

// What becomes of a connection cut short, and what to do besides.
struct LeavingPlan {
    LeavingStep step = LeavingStep::Drop;
    Effects effects = {};
};

// What a check calls for.
struct CheckPlan {
    Effects effects = {};
    // End the busy tab processes (take_busy_tabs), then tell busy_tabs_ended.
    bool end_busy_tabs = false;
};
// After busy tab processes were ended.
struct BusyTabsPlan {
    Effects effects = {};
    // Wait for them to go, then show_again.
    bool wait_for_end = false;
};

class ControlCore {
public:
    using Clock = std::chrono::steady_clock;

    explicit ControlCore(ControlSettings settings);

    // A request, taken in at once whatever the browser is doing: a newer
    // page replaces a waiting one and relaunch notices collapse into one.
    Effects accept(BidiRequest request, Moment at);
    // Every sender has gone.
    void close() { closed_ = true; }

    // The scheduler: the page to show first (when its retry is due), then
    // screenshots, then attribute changes in arrival order, then the
    // watchdog's check when due.
    Next next(Moment at);

    // An attempt of `show` is made: the generation it counts for, given
    // the one it counted for so far.
    std::uint64_t attempt_generation(const ShowPage& show, std::uint64_t current) const {
        return queue_.attempt_generation(show, current);
    }
    // An attempt of an operation failed with `error` (and is tried again).
    Effects attempt_failed(std::string_view error) const;
    // An answer over its limit failed the connection with `error`. The
    // browser keeps the session that went with it and refuses any other
    // until it restarts, so the browser this daemon started is ended at
    // once instead of after refusals in a row.
    Effects answer_over_limit(std::string_view error, Moment at);
    // An operation succeeded.
    void operation_done() { watchdog_.operation_done(); }
    // The browser gave a session.
    void session_made() { sessions_.session_made(); }
    Effects connect_failed(ConnectFailure failure, const std::string& why, Moment at);
    // An operation that `began` ran out of time with no connection at all.
    Effects unreached(Clock::time_point began, Moment at);
    // After a deadline: what becomes of the connection cut short.
    LeavingPlan leaving(const LeavingConnection& connection, Moment at);
    // After an operation ran out of time on a live connection: whether the
    // browser `answered` a status request, and whether the kernel says its
    // main process is `stopped`.
    Effects operation_unanswered(bool answered, std::optional<pid_t> stopped, Moment at);
    // The end of a ShowPage step: `error` for a failed one.
    Effects page_shown(const ShowPage& show, std::uint64_t generation, ShowOutcome outcome, std::string_view error,
                       Moment at);
    // The end of an ApplyAttribute step: `error` for a failed one.
    Effects attribute_set(const SetAttribute& request, std::optional<std::string_view> error, Moment at);

    // A CheckPage step begins.
    Effects check_begins();
    // Its probe found `probe`; `stopped` as for operation_unanswered
    // (asked only when the probe found the browser silent).
    CheckPlan check_done(const PageProbe& probe, std::optional<pid_t> stopped, Moment at);
    std::vector<pid_t> take_busy_tabs() { return processes_.take_busy(); }
    BusyTabsPlan busy_tabs_ended(const std::vector<pid_t>& ended, const std::string& detail);
    // The ended tab processes went (or the wait for them ended).
    void show_again() { (void)queue_.page().reapply(); }

    // Whether the browser's processes are watched: a page is watched and
    // the browser is not being ended.
    bool watches_processes(bool firefox_running) const { return watching(firefox_running) && !ending_; }
    ProcessWatch& processes() { return processes_; }
    // A reading of them called for an early check (`sign`) or not; whether
    // one is called for now (the loop is then woken).
    bool processes_read(std::optional<ProcessVerdict> sign);

    // The main process of the browser, once its processes were found.
    std::optional<pid_t> browser_main() const { return processes_.main(); }
    bool ending() const { return ending_; }
    const SessionKeeper& sessions() const { return sessions_; }
    const WatchdogVerdicts& watchdog() const { return watchdog_; }
    const OperationQueue& queue() const { return queue_; }

private:
    // The watchdog looks after a shown page while the browser runs; with no
    // page to show, or one still waiting to be shown, there is nothing to
    // check.
    bool watching(bool firefox_running) const { return queue_.page().is_shown() && firefox_running; }
    Effects end_browser(const Recovery& recovery);

    ControlSettings settings_;
    OperationQueue queue_;
    SessionKeeper sessions_;
    WatchdogVerdicts watchdog_;
    ProcessWatch processes_;
    // The supervisor was asked to end the browser: its processes are not
    // watched until the notice of a new one.
    bool ending_ = false;
    bool closed_ = false;
};

}  // namespace ruzurizura
