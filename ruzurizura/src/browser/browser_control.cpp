#include "browser/browser_control.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/ranges.h>

#include "browser/bidi_replies.hpp"
#include "browser/browser_processes.hpp"
#include "log.hpp"
#include "browser/port_owner.hpp"
#include "device/regular_file.hpp"
#include "device/service_manager.hpp"

namespace ruzurizura {
namespace {

namespace asio = boost::asio;
using kiosk_runtime::Awaitable;
using kiosk_runtime::stop_requested;
using kiosk_runtime::Error;
using kiosk_runtime::Status;

const auto control_log = kiosk_runtime::log::module_logger("ruzurizura::bidi");

// How long, after a deadline, ending an abandoned session may still take.
constexpr std::chrono::milliseconds SESSION_END_GRACE{2000};
// Sessions refused in a row before the browser is ended.
constexpr unsigned FAILED_SESSIONS_TO_END = 3;
// How long a tab process that was ended may take to go before the page is
// shown again all the same.
constexpr std::chrono::seconds PROCESS_END_WAIT{2};
// How long after the page was loaded anew for the watchdog it is checked.
constexpr std::chrono::seconds CONFIRM_AFTER{2};
// How long asking which URL a context holds may take.
constexpr std::chrono::milliseconds CONTEXT_QUERY_TIMEOUT{2000};

// One browser operation (navigate-to-URL or set-attribute) on a ready client.
using BrowserOperation = std::function<Awaitable<Status>(BidiClient&)>;

struct BidiTask {
    RuntimeState state;
    BidiTaskSettings settings;
    std::optional<BidiClient> client;
    // A connection being set up or given up, whose session may be alive.
    // If the deadline cuts either short, it is still here to be ended.
    std::optional<BidiClient> leaving;
    // What the requests asked for, taken in as soon as they arrive.
    PageToShow page;
    std::deque<SetAttribute> attributes;
    bool reset_session = false;
    // When the latest notice of a relaunched browser came.
    std::chrono::steady_clock::time_point reset_at{};
    bool closed = false;
    std::shared_ptr<kiosk_runtime::Waker> wake;
    BrowserLink link;
    // The supervisor's start, until the first StartBrowser fires it.
    std::optional<kiosk_runtime::OneshotSender> firefox_start;
    // The watchdog: silent checks in a row, checks in a row that found the
    // page `lost_page` lost, and when the next check is due.
    unsigned silent_checks = 0;
    unsigned lost_checks = 0;
    // Operations in a row that ran out of time on a live connection while
    // the browser answered nothing at all (see judge_unanswered_operation).
    unsigned silent_operations = 0;
    std::string lost_page = {};
    std::chrono::steady_clock::time_point next_check{};
    std::deque<CaptureScreenshot> captures = {};
    // Sessions the browser refused since the last one it gave, or since it
    // was started.
    unsigned failed_sessions = 0;
    // Since when operations have ended with no connection to the running
    // browser's remote agent; none once one opens.
    std::optional<std::chrono::steady_clock::time_point> unreachable_since = std::nullopt;
    // The browser's processes as the kernel sees them (see
    // browser_processes.hpp): the ones found, found again when `rescan`
    // is set; their first reading (which tells a PID taken again) and the
    // latest, and when it was made.
    struct Processes {
        bool rescan = true;
        std::optional<BrowserProcesses> found = std::nullopt;
        BrowserReading first = {};
        BrowserReading latest = {};
        std::chrono::steady_clock::time_point read_at{};
        unsigned busy_readings = 0;
        // A busy tab process calls for one early check until it calms down.
        bool busy_armed = true;
        // The tab processes that ran (RUNS_ON_PERCENT) over the latest reading.
        std::vector<pid_t> busy = {};
    } processes = {};
    // Why the next check is due at once; none: it is due at next_check.
    std::optional<ProcessVerdict> early_check = std::nullopt;
    // The page is shown again because a check found it lost: load it anew
    // even when the context still holds its URL.
    bool load_anew = false;
    // The supervisor was asked to end the browser: its processes are not
    // watched until the notice of a new one.
    bool browser_ending = false;
    // The page was just loaded anew for the watchdog: the next check comes
    // soon, to see it back (which starts the lost checks' count again).
    bool confirm_shown = false;
};

// Gives up the client. Firefox keeps a BiDi session alive after its
// WebSocket closes and refuses a second one, so while the connection still
// works the session is ended first; a dead connection is dropped without
// waiting on it. Best effort: whatever session.end yields, the client goes.
Awaitable<void> discard_client(BidiTask& task) {
    if (!task.client) co_return;
    task.leaving.emplace(std::move(*task.client));
    task.client.reset();
    if (task.leaving->connection_usable()) (void)co_await task.leaving->end_session();
    task.leaving.reset();
}

// Asks the supervisor to end the browser; the connections go with it,
// without a word to it.
// `reason`: what the health report gives as the last recovery's.
void end_browser(BidiTask& task, std::string reason) {
    task.state.mark_recovery("browser ended: " + std::move(reason));
    task.browser_ending = true;
    task.early_check.reset();
    task.failed_sessions = 0;
    task.unreachable_since.reset();
    task.client.reset();
    task.leaving.reset();
    task.link.request_end();
}

// The browser refused a session: after a few in a row it holds one that is
// never given back (left behind, or taken by another program), and only a
// new browser has one to give.
void session_refused(BidiTask& task, const std::string& why) {
    if (++task.failed_sessions < FAILED_SESSIONS_TO_END || !task.state.snapshot().firefox_running) return;
    KLOG_WARN(control_log, "BiDi: the browser refused {} sessions in a row ({}), ending it", task.failed_sessions, why);
    end_browser(task, fmt::format("it refused {} sessions in a row ({})", task.failed_sessions, why));
}

// Someone else listens on the debugging port: the browser this daemon
// started cannot (or no longer does), and a session there would hand the
// page to a stranger. A new browser gets the port once it is free.
void port_held_by_another(BidiTask& task, const std::string& why) {
    if (!task.state.snapshot().firefox_running) {
        KLOG_WARN(control_log, "BiDi: {}, while no browser of this daemon runs", why);
        return;
    }
    KLOG_WARN(control_log, "BiDi: {}, ending the browser", why);
    end_browser(task, why);
}

// An operation that `began` ran out of time without any connection to the
// remote agent. A browser that runs yet never lets one open (its agent did
// not start, or the port was not free) is ended once that has lasted
// unreachable_limit; before it runs there is nothing to end.
void agent_unreachable(BidiTask& task, std::chrono::steady_clock::time_point began) {
    if (!task.state.snapshot().firefox_running) {
        task.unreachable_since.reset();
        return;
    }
    if (!task.unreachable_since) task.unreachable_since = began;
    const auto waited = std::chrono::steady_clock::now() - *task.unreachable_since;
    if (waited < task.settings.unreachable_limit) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    KLOG_WARN(control_log, "BiDi: no connection to the browser's remote agent for {} s, ending the browser", seconds);
    end_browser(task, fmt::format("no connection to its remote agent for {} s", seconds));
}

// After a deadline: a connection cut short while being set up or given up.
// One whose session.new is unanswered stays for the next attempt, which
// waits on for the answer (a browser that starts slowly, on a busy or an
// emulated machine, answers late), until the browser has had
// session_new_limit to answer; after that it is ended. Any other may hold a
// session, which would lock every later session.new out until the browser
// restarts: end it, allowing it a short grace.
Awaitable<void> end_abandoned_session(BidiTask& task) {
    using namespace asio::experimental::awaitable_operators;
    if (!task.leaving) co_return;
    if (task.leaving->connection_usable() && task.leaving->session_pending()) {
        const auto waited = std::chrono::steady_clock::now() - task.leaving->opened_at();
        if (waited < task.settings.session_new_limit) co_return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
        if (task.state.snapshot().firefox_running) {
            KLOG_WARN(control_log, "BiDi: the browser left session.new unanswered for {} s, ending it", seconds);
            end_browser(task, fmt::format("session.new unanswered for {} s", seconds));
        } else {
            // Not the browser this daemon started: nothing to end but the
            // connection.
            KLOG_DEBUG(control_log, "BiDi: giving up a connection whose session.new went unanswered for {} s", seconds);
            task.leaving.reset();
        }
        co_return;
    }
    if (task.leaving->connection_usable()) {
        asio::steady_timer grace(co_await asio::this_coro::executor, SESSION_END_GRACE);
        (void)co_await (task.leaving->end_session() || grace.async_wait(asio::use_awaitable));
    }
    task.leaving.reset();
}

// A client with a session, made unless there is one.
Awaitable<Status> ensure_client(BidiTask& task) {
    if (task.client) co_return Status{};
    EndpointCheck check;
    if (task.settings.proc_root) {
        check = [&task] { return check_port_owner(*task.settings.proc_root, task.settings.port, task.link.browser()); };
    }
    auto connected = co_await BidiClient::connect(task.settings.port, task.leaving, check);
    if (!connected) {
        // A refusal came over an open connection: the agent is there. A
        // connection cut short by the deadline tells nothing of the kind.
        if (is_session_refusal(connected.error())) {
            task.unreachable_since.reset();
            session_refused(task, connected.error().text());
        } else if (is_port_held_by_another(connected.error())) {
            port_held_by_another(task, connected.error().text());
        }
        co_return std::move(connected).error();
    }
    task.unreachable_since.reset();
    task.failed_sessions = 0;
    task.client.emplace(std::move(connected).value());
    co_return Status{};
}

Awaitable<Status> attempt_until_done(BidiTask& task, const BrowserOperation& operation) {
    for (;;) {
        if (auto ready = co_await ensure_client(task); !ready) co_return ready;
        auto done = co_await operation(*task.client);
        if (done) co_return done;
        // A command cut short by the deadline is not a failure of the
        // browser; the client stays for the next request.
        if (co_await stop_requested()) co_return done;
        KLOG_WARN(control_log, "BiDi operation failed: {}", done.error().text());
        co_await discard_client(task);
        co_await kiosk_runtime::sleep_for(BIDI_RETRY_PAUSE);
    }
}

std::optional<pid_t> stopped_main(const BidiTask& task);

// An operation ran out of time on a live connection. A browser that is
// only slow (a page that takes long to load) still answers a plain status
// request at once; a hung one answers nothing. Operations that keep coming
// (a page to show again after each failure, input actions) leave the
// watchdog no turn to check, so two such silences in a row end the browser
// as two silent checks do, and one is enough when its main process is
// stopped.
Awaitable<void> judge_unanswered_operation(BidiTask& task) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, task.settings.watchdog_deadline);
    const nlohmann::json no_params = nlohmann::json::object();
    auto status = co_await (task.client->send_command("session.status", no_params) ||
                            deadline.async_wait(asio::use_awaitable));
    if (status.index() == 0 && task.client && task.client->connection_usable()) {
        task.silent_operations = 0;
        co_return;
    }
    ++task.silent_operations;
    if (task.browser_ending || !task.state.snapshot().firefox_running) co_return;
    if (const auto stopped = stopped_main(task)) {
        KLOG_WARN(control_log, "BiDi: the browser's main process (PID {}) is stopped and did not answer an operation, "
                          "ending the browser", *stopped);
        end_browser(task, "its main process was stopped and did not answer an operation");
    } else if (task.silent_operations >= SILENT_CHECKS_TO_END) {
        KLOG_WARN(control_log, "BiDi: the browser did not answer {} operations in a row, ending it",
                  task.silent_operations);
        end_browser(task, fmt::format("it did not answer {} operations in a row", task.silent_operations));
    }
}

// Runs `operation` with reconnects until it succeeds or the deadline passes.
Awaitable<Status> run_operation(BidiTask& task, const BrowserOperation& operation) {
    using namespace asio::experimental::awaitable_operators;
    const auto began = std::chrono::steady_clock::now();
    asio::steady_timer deadline(co_await asio::this_coro::executor, task.settings.operation_timeout);
    auto outcome = co_await (attempt_until_done(task, operation) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) {
        if (std::get<0>(outcome)) task.silent_operations = 0;
        co_return std::get<0>(std::move(outcome));
    }
    if (!task.client && !task.leaving) agent_unreachable(task, began);
    co_await end_abandoned_session(task);
    if (task.client && task.client->connection_usable()) co_await judge_unanswered_operation(task);
    co_return Error("BiDi operation timed out");
}

// A browser started with the page on its command line holds it already:
// loading it a second time would only delay it. Its error page for a page
// that failed is no reason to wait, though.
// `anew`: the page was found lost or silent, and is loaded again whatever
// the context holds.
Awaitable<Status> show_url(BidiClient& client, std::string url, bool anew) {
    if (!anew && same_page_url(client.url_at_connect(), url)) {
        auto document = co_await client.document_uri();
        if (document && !is_browser_error_page(*document)) co_return co_await client.wait_for_load();
    }
    co_return co_await client.navigate(url);
}

// Whether the top-level context already holds `url`: a page that is still
// loading (a hanging resource, a slow server) has been shown all the same,
// and loading it again would only start the wait anew.
Awaitable<bool> context_holds(BidiTask& task, const std::string& url) {
    using namespace asio::experimental::awaitable_operators;
    if (!task.client || !task.client->connection_usable()) co_return false;
    const nlohmann::json params = {{"root", task.client->context_id()}, {"maxDepth", 0}};
    asio::steady_timer deadline(co_await asio::this_coro::executor, CONTEXT_QUERY_TIMEOUT);
    auto outcome = co_await (task.client->send_command("browsingContext.getTree", params) ||
                             deadline.async_wait(asio::use_awaitable));
    if (outcome.index() != 0) co_return false;
    auto& tree = std::get<0>(outcome);
    if (!tree || !tree_holds(*tree, task.client->context_id(), url)) co_return false;
    // The context keeps the URL of a page that failed; its document is
    // then the browser's error page.
    auto document = co_await (task.client->document_uri() || deadline.async_wait(asio::use_awaitable));
    if (document.index() != 0) co_return true;
    auto& uri = std::get<0>(document);
    co_return !uri || !is_browser_error_page(*uri);
}

Awaitable<void> show_page(BidiTask& task) {
    const std::string url = task.page.url();
    const bool reapply = task.page.is_reapply();
    std::uint64_t generation = task.page.generation();
    if (reapply) KLOG_DEBUG(control_log, "BiDi reapplying current URL");
    else KLOG_DEBUG(control_log, "BiDi navigating to {}", url);
    // The attempt counts for the request that stands when the browser is
    // asked for the page: a relaunch's request to show the same page again
    // that came in meanwhile (the attempt was still connecting, and reached
    // the new browser) is met by this very load.
    const bool anew = std::exchange(task.load_anew, false) && reapply;
    const BrowserOperation operation = [&task, &generation, url, anew](BidiClient& client) {
        if (task.page.url() == url) generation = task.page.generation();
        return show_url(client, url, anew);
    };
    auto done = co_await run_operation(task, operation);
    if (!done && co_await context_holds(task, url)) {
        KLOG_DEBUG(control_log, "BiDi page {} is shown but still loading", url);
        done = Status{};
    }
    if (!done) {
        if (reapply) KLOG_WARN(control_log, "BiDi reapply failed: {}", done.error().text());
        else KLOG_WARN(control_log, "BiDi navigation failed: {}", done.error().text());
        task.page.failed(generation, std::chrono::steady_clock::now(), task.settings.retry);
        co_return;
    }
    task.state.set_current_display_url(url);
    task.page.shown(generation);
    if (anew) task.confirm_shown = true;
    // The page may be in other content processes now.
    task.processes.rescan = true;
    if (reapply) KLOG_DEBUG(control_log, "BiDi reapply complete");
    else KLOG_DEBUG(control_log, "BiDi navigation complete");
}

Awaitable<void> set_attribute(BidiTask& task, SetAttribute request) {
    KLOG_DEBUG(control_log, "BiDi setting {} on #{}", request.attribute, request.element_id);
    auto done = co_await run_operation(task, [&request](BidiClient& client) {
        return client.set_attribute(request.element_id, request.attribute, request.value);
    });
    if (!done) {
        KLOG_WARN(control_log, "BiDi set attribute failed: {}", done.error().text());
        co_return;
    }
    KLOG_DEBUG(control_log, "BiDi set attribute complete: #{}", request.element_id);
}

Awaitable<Status> take_screenshot(BidiClient& client, std::string& png) {
    const nlohmann::json params = {{"context", client.context_id()}};
    auto result = co_await client.send_command("browsingContext.captureScreenshot", params);
    if (!result) co_return std::move(result).error();
    auto decoded = decode_screenshot_result(*result);
    if (!decoded) co_return std::move(decoded).error();
    png = std::move(decoded).value();
    co_return Status{};
}

Awaitable<void> capture_screenshot(BidiTask& task, CaptureScreenshot request) {
    if (request.reply.is_closed()) co_return;
    std::string png;
    const BrowserOperation capture = [&png](BidiClient& client) { return take_screenshot(client, png); };
    auto done = co_await run_operation(task, capture);
    ScreenshotReply reply = done ? ScreenshotReply(std::move(png)) : ScreenshotReply(std::move(done).error());
    auto answering = request.reply.send(std::move(reply));
    (void)co_await std::move(answering);
}

// Lets the supervisor start the browser, once.
void release_browser_start(BidiTask& task) {
    if (!task.firefox_start) return;
    kiosk_runtime::OneshotSender signal = std::move(*task.firefox_start);
    task.firefox_start.reset();
    if (!std::move(signal).send()) KLOG_WARN(control_log, "Firefox start receiver was dropped");
}

// Takes a request in at once, whatever the browser is doing: a newer page
// replaces a waiting one and relaunch notices collapse into one, so that no
// sender ever waits behind browser work.
void accept(BidiTask& task, BidiRequest request) {
    if (auto* navigate = std::get_if<Navigate>(&request)) {
        if (is_script_url(navigate->url)) {
            KLOG_WARN(control_log, "BiDi refusing to navigate to a javascript: URL: {}", navigate->url);
            return;
        }
        if (is_file_url(navigate->url) && !is_local_page(navigate->url, task.settings.content_folder)) {
            KLOG_WARN(control_log, "BiDi refusing to navigate to a file: URL: {}", navigate->url);
            return;
        }
        task.page.navigate(std::move(navigate->url));
        task.link.set_launch_page(task.page.url());
    } else if (auto* set = std::get_if<SetAttribute>(&request)) {
        task.attributes.push_back(std::move(*set));
    } else if (auto* capture = std::get_if<CaptureScreenshot>(&request)) {
        task.captures.push_back(std::move(*capture));
    } else if (std::holds_alternative<ReapplyCurrentUrl>(request)) {
        if (!task.page.reapply()) KLOG_DEBUG(control_log, "BiDi reapply skipped: no current URL");
    } else if (std::holds_alternative<StartBrowser>(request)) {
        // Every page asked for before this request has reached the link.
        release_browser_start(task);
    } else {
        KLOG_DEBUG(control_log, "BiDi resetting session");
        // Sent after Firefox was relaunched: the old connection is dead. It
        // is dropped without a word between two operations.
        task.reset_session = true;
        task.reset_at = std::chrono::steady_clock::now();
    }
}

// The watchdog looks after a shown page while the browser runs; with no
// page to show, or one still waiting to be shown, there is nothing to check.
bool watching(const BidiTask& task) { return task.page.is_shown() && task.state.snapshot().firefox_running; }

void watch_from_now(BidiTask& task) {
    task.next_check = std::chrono::steady_clock::now() + task.settings.watchdog_interval;
}

struct PageProbe {
    PageCheck check = PageCheck::Healthy;
    std::string detail;
};

PageCheck failure_check(const BidiTask& task, PageCheck answered) {
    return task.client && task.client->connection_usable() ? answered : PageCheck::BrowserSilent;
}

// Asks for the top-level context's URL, then reads document.documentURI
// (which also names an error page shown under the page's URL) in the
// probe's sandbox realm, where the page's own script cannot change what it
// says; `stage` tells a deadline which of the two went unanswered.
Awaitable<PageProbe> probe_page(BidiTask& task, int& stage) {
    if (auto ready = co_await ensure_client(task); !ready) co_return PageProbe{PageCheck::PageLost, ready.error().text()};
    const nlohmann::json tree_params = top_level_tree_params();
    auto tree = co_await task.client->send_command("browsingContext.getTree", tree_params);
    if (!tree) co_return PageProbe{failure_check(task, PageCheck::PageLost), tree.error().text()};
    stage = 1;
    const auto contexts = read_shown_contexts(*tree, task.client->context_id());
    for (const auto& context : contexts.beside) {
        // A window or tab beside the kiosk's own: the page cannot open one
        // (the browser's settings keep new windows in its tab), so a person
        // at the screen did, with a key chord.
        KLOG_WARN(control_log, "BiDi watchdog: closing a window or tab beside the page ({})", context.url);
        const nlohmann::json close_params = close_context_params(context.id);
        auto closed = co_await task.client->send_command("browsingContext.close", close_params);
        if (!closed) KLOG_WARN(control_log, "BiDi watchdog: failed to close it: {}", closed.error().text());
    }
    if (auto lost = why_tab_lost(contexts.shown, task.page.url())) co_return PageProbe{PageCheck::PageLost, *lost};
    auto document = co_await task.client->document_uri();
    // An answer that is an error (a crashed tab's context runs no page
    // script) means the page is gone; no answer at all is the deadline's.
    if (!document) co_return PageProbe{failure_check(task, PageCheck::PageLost), document.error().text()};
    if (auto lost = why_document_lost(*document)) co_return PageProbe{PageCheck::PageLost, *lost};
    co_return PageProbe{};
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

std::optional<ProcessStat> read_stat(const BidiTask& task, pid_t pid) {
    if (!task.settings.proc_root) return std::nullopt;
    const auto text = read_whole_file(*task.settings.proc_root / std::to_string(pid) / "stat");
    return text ? parse_process_stat(*text) : std::nullopt;
}

// The browser's main process, when the kernel says it is stopped now.
std::optional<pid_t> stopped_main(const BidiTask& task) {
    const auto& found = task.processes.found;
    if (!found || !found->main) return std::nullopt;
    const auto stat = read_stat(task, *found->main);
    if (stat && is_stopped_state(stat->state)) return *found->main;
    return std::nullopt;
}

// Waits (at most `bound`) until the processes `pids` have ended, so that
// the page is shown again once the browser knows its tab crashed.
Awaitable<void> until_ended(const BidiTask& task, const std::vector<pid_t>& pids,
                            std::chrono::steady_clock::duration bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        const bool alive = std::any_of(pids.begin(), pids.end(), [&task](pid_t pid) {
            const auto stat = read_stat(task, pid);
            return stat && stat->state != 'Z';
        });
        if (!alive) co_return;
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// Ends the tab processes that ran over the latest reading
// (the script of the page they render runs on and answers nothing); the
// browser then shows its crashed tab's page there, and the page is loaded
// anew in a new content process. Each is checked to be the process first
// seen under its PID. The PIDs ended.
std::vector<pid_t> end_busy_tabs(BidiTask& task) {
    std::vector<pid_t> ended;
    for (pid_t pid : task.processes.busy) {
        const auto stat = read_stat(task, pid);
        bool same = false;
        for (const auto& first : task.processes.first.processes)
            if (first.pid == pid && first.stat && stat && first.stat->start_ticks == stat->start_ticks) same = true;
        if (same && kill(pid, SIGKILL) == 0) ended.push_back(pid);
    }
    task.processes.busy.clear();
    task.processes.rescan = true;
    return ended;
}

Awaitable<void> check_page(BidiTask& task) {
    using namespace asio::experimental::awaitable_operators;
    if (const auto early = std::exchange(task.early_check, std::nullopt))
        KLOG_DEBUG(control_log, "BiDi watchdog: {}, checking the page", describe_sign(*early));
    // The processes are found again at each check: content processes come
    // and go with the pages.
    task.processes.rescan = true;
    int stage = 0;
    asio::steady_timer deadline(co_await asio::this_coro::executor, task.settings.watchdog_deadline);
    auto outcome = co_await (probe_page(task, stage) || deadline.async_wait(asio::use_awaitable));
    PageProbe probe;
    if (outcome.index() == 0) {
        probe = std::get<0>(std::move(outcome));
    } else {
        probe = {stage == 0 ? PageCheck::BrowserSilent : PageCheck::ScriptSilent, "no answer within the deadline"};
        co_await end_abandoned_session(task);
    }
    // A connection that failed is of no more use; one that merely waits
    // for a late answer stays (the answer is skipped by id).
    if (task.client && !task.client->connection_usable()) task.client.reset();
    // Lost checks count for the page they were made for.
    if (task.lost_page != task.page.url()) {
        task.lost_checks = 0;
        task.lost_page = task.page.url();
    }
    const auto stopped = probe.check == PageCheck::BrowserSilent ? stopped_main(task) : std::nullopt;
    const auto verdict = judge_page_check(probe.check, task.silent_checks, task.lost_checks, stopped.has_value());
    task.silent_checks = verdict.silent_checks;
    task.lost_checks = verdict.lost_checks;
    watch_from_now(task);
    switch (verdict.action) {
        case WatchdogAction::None:
            if (probe.check == PageCheck::BrowserSilent)
                KLOG_DEBUG(control_log, "BiDi watchdog: no answer from the browser: {}", probe.detail);
            else KLOG_DEBUG(control_log, "BiDi watchdog: the page answers");
            break;
        case WatchdogAction::ShowAgain:
            task.load_anew = true;
            if (probe.check == PageCheck::ScriptSilent && !task.processes.busy.empty()) {
                const auto ended = end_busy_tabs(task);
                if (!ended.empty()) {
                    KLOG_WARN(control_log,
                              "BiDi watchdog: the page's script does not answer ({}) and keeps its content process "
                              "(PID {}) busy, ending that process and showing the page again",
                              probe.detail, fmt::join(ended, ", "));
                    task.state.mark_recovery("page shown again: its script ran on and did not answer; its content "
                                             "process was ended");
                    const std::chrono::steady_clock::duration bound = PROCESS_END_WAIT;
                    co_await until_ended(task, ended, bound);
                    (void)task.page.reapply();
                    break;
                }
            }
            if (probe.check == PageCheck::ScriptSilent) {
                KLOG_WARN(control_log, "BiDi watchdog: the page's script does not answer ({}), showing the page again",
                          probe.detail);
                task.state.mark_recovery("page shown again: its script did not answer (" + probe.detail + ")");
            } else {
                KLOG_WARN(control_log, "BiDi watchdog: the page is lost ({}), showing it again", probe.detail);
                task.state.mark_recovery("page shown again: it was lost (" + probe.detail + ")");
            }
            (void)task.page.reapply();
            break;
        case WatchdogAction::EndBrowser:
            KLOG_WARN(control_log, "BiDi watchdog: the browser did not answer {} checks in a row, ending it",
                      SILENT_CHECKS_TO_END);
            end_browser(task, fmt::format("it did not answer {} checks in a row", SILENT_CHECKS_TO_END));
            break;
        case WatchdogAction::EndStoppedBrowser:
            KLOG_WARN(control_log, "BiDi watchdog: the browser's main process (PID {}) is stopped and did not answer, "
                              "ending the browser", *stopped);
            end_browser(task, "its main process was stopped and did not answer");
            break;
        case WatchdogAction::EndBrowserForPage:
            KLOG_WARN(control_log, "BiDi watchdog: the page was lost {} checks in a row ({}), ending the browser",
                      LOST_CHECKS_TO_END, probe.detail);
            end_browser(task, fmt::format("the page was lost {} checks in a row ({})", LOST_CHECKS_TO_END,
                                          probe.detail));
            break;
    }
}

// One reading of the browser's processes, with `fresh` the processes
// found again when they were looked for; what it calls for, an early
// check, is left in task.early_check.
void read_processes(BidiTask& task, std::optional<BrowserProcesses> fresh) {
    auto& seen = task.processes;
    const auto& proc_root = *task.settings.proc_root;
    const bool had = seen.found.has_value();
    BrowserProcesses watched = seen.found.value_or(BrowserProcesses{});
    if (fresh) {
        // A tab process of the last reading that the scan no longer finds
        // has ended: this reading says so.
        for (pid_t tab : watched.tabs)
            if (std::find(fresh->tabs.begin(), fresh->tabs.end(), tab) == fresh->tabs.end()) fresh->tabs.push_back(tab);
        if (!had || fresh->main != watched.main || fresh->tabs != watched.tabs)
            KLOG_DEBUG(control_log, "BiDi watchdog: the browser's main process is PID {}, its tab processes {}",
                       fresh->main.value_or(0), fmt::join(fresh->tabs, ", "));
        watched = std::move(*fresh);
    }
    const auto now = std::chrono::steady_clock::now();
    static const auto ticks_per_second = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
    const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(now - seen.read_at).count();
    const std::uint64_t elapsed = had ? static_cast<std::uint64_t>(elapsed_us) * ticks_per_second / 1'000'000 : 0;
    BrowserReading reading = read_browser(proc_root, watched, &seen.first, elapsed);
    const ProcessVerdict verdict = had ? judge_processes(seen.latest, reading, seen.busy_readings) : ProcessVerdict{};
    seen.busy = had ? busy_tabs(seen.latest, reading, RUNS_ON_PERCENT) : std::vector<pid_t>{};
    seen.busy_readings = verdict.busy_readings;
    // Gone processes leave the watch; the first reading of each one stays
    // while it is watched.
    std::erase_if(watched.tabs, [&reading](pid_t pid) {
        return std::any_of(reading.processes.begin(), reading.processes.end(),
                           [pid](const ProcessReading& p) { return p.pid == pid && !p.stat; });
    });
    const auto watched_pid = [&watched](pid_t pid) {
        return watched.main == pid || std::find(watched.tabs.begin(), watched.tabs.end(), pid) != watched.tabs.end();
    };
    std::erase_if(seen.first.processes, [&](const ProcessReading& p) { return !watched_pid(p.pid); });
    for (const auto& process : reading.processes) {
        if (!process.stat || !watched_pid(process.pid)) continue;
        const bool known = std::any_of(seen.first.processes.begin(), seen.first.processes.end(),
                                       [&process](const ProcessReading& p) { return p.pid == process.pid; });
        if (!known) seen.first.processes.push_back(process);
    }
    seen.found = std::move(watched);
    seen.latest = std::move(reading);
    seen.read_at = now;
    switch (verdict.sign) {
        case ProcessSign::Calm:
            if (verdict.busy_readings == 0) seen.busy_armed = true;
            return;
        case ProcessSign::TabBusy:
            // A busy page whose script answered is left to its work.
            if (!seen.busy_armed) return;
            seen.busy_armed = false;
            break;
        case ProcessSign::TabEnded:
        case ProcessSign::MainStopped:
            break;
    }
    if (!task.early_check) task.early_check = verdict;
}

// Reads the browser's processes every process_interval while a page is
// watched, and has the page checked at once when they call for it.
Awaitable<void> watch_processes(BidiTask& task) {
    for (;;) {
        asio::steady_timer pause(co_await asio::this_coro::executor, task.settings.process_interval);
        co_await pause.async_wait(asio::use_awaitable);
        const auto compositor = task.link.browser();
        const auto still_watched = [&task, compositor] {
            return task.settings.proc_root && compositor && task.link.browser() == compositor && watching(task) &&
                   !task.browser_ending;
        };
        if (!still_watched()) {
            task.processes = {};
            continue;
        }
        std::optional<BrowserProcesses> fresh;
        if (task.processes.rescan || !task.processes.found) {
            task.processes.rescan = false;
            // Finding them walks the whole of /proc (milliseconds): on a
            // thread of its own, so that the page and the input actions
            // never wait for it.
            auto find = [proc_root = *task.settings.proc_root, browser = *compositor] {
                return find_browser_processes(proc_root, browser);
            };
            auto finding = kiosk_runtime::spawn_blocking(std::move(find));
            auto found = co_await finding.join();
            // The browser may have gone meanwhile: what was found is its.
            if (!found.joined() || !still_watched()) {
                task.processes = {};
                continue;
            }
            fresh = std::move(found.value());
        }
        read_processes(task, std::move(fresh));
        if (task.early_check) task.wake->wake();
    }
}

Awaitable<void> receive_requests(BidiReceiver& requests, BidiTask& task) {
    while (auto request = co_await requests.recv()) {
        accept(task, std::move(*request));
        task.wake->wake();
    }
    task.closed = true;
    task.wake->wake();
}

// Does the browser work one step at a time: the page to show first (when
// its retry is due), then attribute changes in arrival order.
Awaitable<void> work(BidiTask& task) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        if (task.reset_session) {
            task.reset_session = false;
            // Connections opened before the notice are the old browser's,
            // dead with it. One that an operation under way opened since
            // is the new browser's, with a session: dropped without a
            // word, that session would keep every later one out.
            if (task.client && task.client->opened_at() < task.reset_at) task.client.reset();
            if (task.leaving && task.leaving->opened_at() < task.reset_at) task.leaving.reset();
            // A new browser: earlier silence, lost pages and refusals were the
            // old one's.
            task.silent_checks = 0;
            task.silent_operations = 0;
            task.lost_checks = 0;
            task.failed_sessions = 0;
            task.unreachable_since.reset();
            task.processes = {};
            task.early_check.reset();
            task.browser_ending = false;
            watch_from_now(task);
        }
        const auto now = std::chrono::steady_clock::now();
        if (task.page.due(now)) {
            co_await show_page(task);
            watch_from_now(task);
            if (std::exchange(task.confirm_shown, false))
                task.next_check = std::min(task.next_check, std::chrono::steady_clock::now() + CONFIRM_AFTER);
            continue;
        }
        if (!task.captures.empty()) {
            CaptureScreenshot request = std::move(task.captures.front());
            task.captures.pop_front();
            co_await capture_screenshot(task, std::move(request));
            continue;
        }
        if (!task.attributes.empty()) {
            SetAttribute request = std::move(task.attributes.front());
            task.attributes.pop_front();
            co_await set_attribute(task, std::move(request));
            watch_from_now(task);
            continue;
        }
        // Once every sender has gone, what is due is done and nothing
        // waits for a later retry.
        if (task.closed) co_return;
        if (watching(task) && (now >= task.next_check || task.early_check)) {
            co_await check_page(task);
            continue;
        }
        auto wake_at = task.page.retry_at();
        if (!wake_at && watching(task)) wake_at = task.next_check;
        if (task.settings.health) task.settings.health->browser_control.idle();
        if (wake_at) {
            asio::steady_timer timer(co_await asio::this_coro::executor, *wake_at);
            (void)co_await (task.wake->wait() || timer.async_wait(asio::use_awaitable));
        } else {
            co_await task.wake->wait();
        }
        if (task.settings.health) task.settings.health->browser_control.busy();
    }
}

Awaitable<void> end_every_session(BidiTask& task) {
    // A set-up still waiting for session.new included: the session it makes
    // is ended once it is made.
    if (task.leaving && task.leaving->connection_usable()) (void)co_await task.leaving->end_session();
    task.leaving.reset();
    co_await discard_client(task);
}

// Leaves no session behind in a browser that outlives this task (or that
// an ending daemon is about to end), within `limit`.
Awaitable<void> close_client(BidiTask& task, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    if (!task.client && !task.leaving) co_return;
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    co_await (end_every_session(task) || deadline.async_wait(asio::use_awaitable));
}

Awaitable<Status> run_bidi_task(BidiReceiver requests, BidiTask task) {
    using namespace asio::experimental::awaitable_operators;
    task.wake = std::make_shared<kiosk_runtime::Waker>(co_await asio::this_coro::executor);
    StopReceiver stop = std::move(task.settings.stop);
    auto ended = co_await ((receive_requests(requests, task) && (work(task) || watch_processes(task))) ||
                           until_stopped(stop));
    if (ended.index() == 1) {
        co_await close_client(task, BIDI_SESSION_END_LIMIT);
        co_return Status{};
    }
    co_await close_client(task, task.settings.operation_timeout);
    co_return Status{};
}

}  // namespace

kiosk_runtime::JoinHandle<Status> spawn_bidi_task(BidiReceiver requests, RuntimeState state,
                                                BidiTaskSettings settings) {
    KLOG_INFO(control_log, "starting BiDi task");
    BidiTask task{.state = std::move(state), .link = settings.link, .firefox_start = std::move(settings.firefox_start)};
    task.settings = std::move(settings);
    return kiosk_runtime::spawn(run_bidi_task(std::move(requests), std::move(task)));
}

}  // namespace ruzurizura
