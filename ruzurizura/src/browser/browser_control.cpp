#include "browser/browser_control.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "browser/bidi_replies.hpp"
#include "browser/browser_processes.hpp"
#include "browser/control_core.hpp"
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
// How long a tab process that was ended may take to go before the page is
// shown again all the same.
constexpr std::chrono::seconds PROCESS_END_WAIT{2};
// How long asking which URL a context holds may take.
constexpr std::chrono::milliseconds CONTEXT_QUERY_TIMEOUT{2000};

// One browser operation (navigate-to-URL or set-attribute) on a ready client.
using BrowserOperation = std::function<Awaitable<Status>(BidiClient&)>;

// The task: its core (every decision, see control_core.hpp) and the I/O
// that the core's steps and effects are carried out with.
struct BidiTask {
    RuntimeState state;
    BidiTaskSettings settings;
    ControlCore core;
    std::optional<BidiClient> client;
    // A connection being set up or given up, whose session may be alive.
    // If the deadline cuts either short, it is still here to be ended.
    std::optional<BidiClient> leaving;
    std::shared_ptr<kiosk_runtime::Waker> wake;
    BrowserLink link;
    // The supervisor's start, until the first StartBrowser fires it.
    std::optional<kiosk_runtime::OneshotSender> firefox_start;
};

Moment moment(const BidiTask& task) {
    return {std::chrono::steady_clock::now(), task.state.snapshot().firefox_running};
}

// Lets the supervisor start the browser, once.
void release_browser_start(BidiTask& task) {
    if (!task.firefox_start) return;
    kiosk_runtime::OneshotSender signal = std::move(*task.firefox_start);
    task.firefox_start.reset();
    if (!std::move(signal).send()) KLOG_WARN(control_log, "Firefox start receiver was dropped");
}

void carry_out(BidiTask& task, const Effects& effects) {
    struct Carrier {
        BidiTask& task;
        void operator()(const LogLine& line) const {
            if (line.level == LogLevel::Warn) KLOG_WARN(control_log, "{}", line.text);
            else KLOG_DEBUG(control_log, "{}", line.text);
        }
        void operator()(const MarkRecovery& mark) const { task.state.mark_recovery(mark.reason); }
        void operator()(const EndBrowser&) const {
            task.client.reset();
            task.leaving.reset();
            task.link.request_end();
        }
        void operator()(const SetDisplayUrl& set) const { task.state.set_current_display_url(set.url); }
        void operator()(const SetLaunchPage& set) const { task.link.set_launch_page(set.url); }
        void operator()(const ReleaseBrowserStart&) const { release_browser_start(task); }
    };
    for (const auto& effect : effects) std::visit(Carrier{task}, effect);
}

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

// After a deadline: a connection cut short while being set up or given up
// is kept, ended or dropped as the core says (see SessionKeeper::leaving).
Awaitable<void> settle_leaving(BidiTask& task) {
    using namespace asio::experimental::awaitable_operators;
    if (!task.leaving) co_return;
    const LeavingConnection connection{task.leaving->connection_usable(), task.leaving->session_pending(),
                                       task.leaving->opened_at()};
    const auto plan = task.core.leaving(connection, moment(task));
    carry_out(task, plan.effects);
    switch (plan.step) {
        case LeavingStep::Keep:
        case LeavingStep::EndBrowser: co_return;
        case LeavingStep::EndSession: {
            asio::steady_timer grace(co_await asio::this_coro::executor, SESSION_END_GRACE);
            (void)co_await (task.leaving->end_session() || grace.async_wait(asio::use_awaitable));
            break;
        }
        case LeavingStep::Drop: break;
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
        const auto failure = is_session_refusal(connected.error())        ? ConnectFailure::Refused
                             : is_port_held_by_another(connected.error()) ? ConnectFailure::PortHeld
                                                                          : ConnectFailure::Other;
        carry_out(task, task.core.connect_failed(failure, connected.error().text(), moment(task)));
        co_return std::move(connected).error();
    }
    task.core.session_made();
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
        if (task.client->answer_over_limit()) {
            carry_out(task, task.core.answer_over_limit(done.error().text(), moment(task)));
            co_await discard_client(task);
            co_return done;
        }
        carry_out(task, task.core.attempt_failed(done.error().text()));
        co_await discard_client(task);
        co_await kiosk_runtime::sleep_for(BIDI_RETRY_PAUSE);
    }
}

std::optional<ProcessStat> read_stat(const BidiTask& task, pid_t pid) {
    if (!task.settings.proc_root) return std::nullopt;
    const auto text = read_whole_file(*task.settings.proc_root / std::to_string(pid) / "stat");
    return text ? parse_process_stat(*text) : std::nullopt;
}

// The browser's main process, when the kernel says it is stopped now.
std::optional<pid_t> stopped_main(const BidiTask& task) {
    const auto main = task.core.browser_main();
    if (!main) return std::nullopt;
    const auto stat = read_stat(task, *main);
    if (stat && is_stopped_state(stat->state)) return *main;
    return std::nullopt;
}

// An operation ran out of time on a live connection: whether the browser
// still answers a plain status request at once is for the core to judge
// (see WatchdogVerdicts::operation_unanswered).
Awaitable<void> judge_unanswered_operation(BidiTask& task) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, task.settings.watchdog_deadline);
    const nlohmann::json no_params = nlohmann::json::object();
    auto status = co_await (task.client->send_command("session.status", no_params) ||
                            deadline.async_wait(asio::use_awaitable));
    const bool answered = status.index() == 0 && task.client && task.client->connection_usable();
    const auto at = moment(task);
    const auto stopped = !answered && !task.core.ending() && at.firefox_running ? stopped_main(task) : std::nullopt;
    carry_out(task, task.core.operation_unanswered(answered, stopped, at));
}

// Runs `operation` with reconnects until it succeeds or the deadline passes.
Awaitable<Status> run_operation(BidiTask& task, const BrowserOperation& operation) {
    using namespace asio::experimental::awaitable_operators;
    const auto began = std::chrono::steady_clock::now();
    asio::steady_timer deadline(co_await asio::this_coro::executor, task.settings.operation_timeout);
    auto outcome = co_await (attempt_until_done(task, operation) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) {
        if (std::get<0>(outcome)) task.core.operation_done();
        co_return std::get<0>(std::move(outcome));
    }
    if (!task.client && !task.leaving) carry_out(task, task.core.unreached(began, moment(task)));
    co_await settle_leaving(task);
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

Awaitable<void> show_page(BidiTask& task, const ShowPage& show) {
    std::uint64_t generation = show.generation;
    const BrowserOperation operation = [&task, &generation, &show](BidiClient& client) {
        generation = task.core.attempt_generation(show, generation);
        return show_url(client, show.url, show.anew);
    };
    auto done = co_await run_operation(task, operation);
    auto outcome = done ? ShowOutcome::Shown : ShowOutcome::Failed;
    if (!done && co_await context_holds(task, show.url)) outcome = ShowOutcome::StillLoading;
    const std::string error = outcome == ShowOutcome::Failed ? done.error().text() : std::string();
    carry_out(task, task.core.page_shown(show, generation, outcome, error, moment(task)));
}

Awaitable<void> set_attribute(BidiTask& task, const SetAttribute& request) {
    const BrowserOperation operation = [&request](BidiClient& client) {
        return client.set_attribute(request.element_id, request.attribute, request.value);
    };
    auto done = co_await run_operation(task, operation);
    const std::optional<std::string> error = done ? std::nullopt : std::optional(done.error().text());
    carry_out(task, task.core.attribute_set(request, error, moment(task)));
}

Awaitable<Status> take_screenshot(BidiClient& client, std::string& png) {
    const nlohmann::json params = {{"context", client.context_id()}};
    auto result = co_await client.send_command("browsingContext.captureScreenshot", params, SCREENSHOT_MESSAGE_MAX_BYTES);
    if (!result) co_return std::move(result).error();
    auto decoded = decode_screenshot_result(*result);
    if (!decoded) co_return std::move(decoded).error();
    png = std::move(decoded).value();
    co_return Status{};
}

Awaitable<void> capture_screenshot(BidiTask& task, CaptureScreenshot& request) {
    if (request.reply.is_closed()) co_return;
    std::string png;
    const BrowserOperation capture = [&png](BidiClient& client) { return take_screenshot(client, png); };
    auto done = co_await run_operation(task, capture);
    ScreenshotReply reply = done ? ScreenshotReply(std::move(png)) : ScreenshotReply(std::move(done).error());
    auto answering = request.reply.send(std::move(reply));
    (void)co_await std::move(answering);
}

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
    if (auto lost = why_tab_lost(contexts.shown, task.core.queue().page().url()))
        co_return PageProbe{PageCheck::PageLost, *lost};
    auto document = co_await task.client->document_uri();
    // An answer that is an error (a crashed tab's context runs no page
    // script) means the page is gone; no answer at all is the deadline's.
    if (!document) co_return PageProbe{failure_check(task, PageCheck::PageLost), document.error().text()};
    if (auto lost = why_document_lost(*document)) co_return PageProbe{PageCheck::PageLost, *lost};
    co_return PageProbe{};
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

// Ends the tab processes that ran over the latest reading (the script of
// the page they render runs on and answers nothing); the browser then
// shows its crashed tab's page there, and the page is loaded anew in a new
// content process. Each is checked to be the process first seen under its
// PID. The PIDs ended.
std::vector<pid_t> end_busy_tabs(BidiTask& task) {
    std::vector<pid_t> ended;
    for (pid_t pid : task.core.take_busy_tabs()) {
        const auto stat = read_stat(task, pid);
        if (task.core.processes().first_seen(pid, stat) && kill(pid, SIGKILL) == 0) ended.push_back(pid);
    }
    return ended;
}

Awaitable<void> check_page(BidiTask& task) {
    using namespace asio::experimental::awaitable_operators;
    carry_out(task, task.core.check_begins());
    int stage = 0;
    asio::steady_timer deadline(co_await asio::this_coro::executor, task.settings.watchdog_deadline);
    auto outcome = co_await (probe_page(task, stage) || deadline.async_wait(asio::use_awaitable));
    PageProbe probe;
    if (outcome.index() == 0) {
        probe = std::get<0>(std::move(outcome));
    } else {
        probe = probe_cut_short(stage);
        co_await settle_leaving(task);
    }
    // A connection that failed is of no more use; one that merely waits
    // for a late answer stays (the answer is skipped by id).
    if (task.client && !task.client->connection_usable()) task.client.reset();
    const auto stopped = probe.check == PageCheck::BrowserSilent ? stopped_main(task) : std::nullopt;
    const auto plan = task.core.check_done(probe, stopped, moment(task));
    carry_out(task, plan.effects);
    if (!plan.end_busy_tabs) co_return;
    const auto ended = end_busy_tabs(task);
    const auto after = task.core.busy_tabs_ended(ended, probe.detail);
    carry_out(task, after.effects);
    if (!after.wait_for_end) co_return;
    const std::chrono::steady_clock::duration bound = PROCESS_END_WAIT;
    co_await until_ended(task, ended, bound);
    task.core.show_again();
}

// Whether the processes of the browser whose compositor is `compositor`
// are still watched: it runs, and a page is watched.
bool still_watched(const BidiTask& task, std::optional<pid_t> compositor) {
    return task.settings.proc_root && compositor && task.link.browser() == compositor &&
           task.core.watches_processes(task.state.snapshot().firefox_running);
}

// One reading of the browser's processes, found first when the core asks
// for it; the loop is woken when the reading calls for an early check.
Awaitable<void> read_processes(BidiTask& task, pid_t compositor) {
    static const auto ticks_per_second = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
    std::optional<BrowserProcesses> fresh;
    if (task.core.processes().take_scan()) {
        // Finding them walks the whole of /proc (milliseconds): on a
        // thread of its own, so that the page and the input actions never
        // wait for it.
        auto find = [proc_root = *task.settings.proc_root, compositor] {
            return find_browser_processes(proc_root, compositor);
        };
        auto finding = kiosk_runtime::spawn_blocking(std::move(find));
        auto found = co_await finding.join();
        // The browser may have gone meanwhile: what was found is its.
        if (!found.joined() || !still_watched(task, compositor)) {
            task.core.processes().forget();
            co_return;
        }
        fresh = std::move(found.value());
    }
    auto& watch = task.core.processes();
    const auto now = std::chrono::steady_clock::now();
    Effects effects;
    auto plan = watch.plan_reading(std::move(fresh), now, ticks_per_second, effects);
    carry_out(task, effects);
    auto reading = read_browser(*task.settings.proc_root, plan.processes, &watch.first(), plan.elapsed_ticks);
    const auto sign = watch.take_reading(std::move(plan), std::move(reading), now);
    if (task.core.processes_read(sign)) task.wake->wake();
}

// Reads the browser's processes every process_interval while a page is
// watched, and has the page checked at once when they call for it.
Awaitable<void> watch_processes(BidiTask& task) {
    for (;;) {
        asio::steady_timer pause(co_await asio::this_coro::executor, task.settings.process_interval);
        co_await pause.async_wait(asio::use_awaitable);
        const auto compositor = task.link.browser();
        if (!still_watched(task, compositor)) {
            task.core.processes().forget();
            continue;
        }
        co_await read_processes(task, *compositor);
    }
}

Awaitable<void> receive_requests(BidiReceiver& requests, BidiTask& task) {
    while (auto request = co_await requests.recv()) {
        carry_out(task, task.core.accept(std::move(*request), moment(task)));
        task.wake->wake();
    }
    task.core.close();
    task.wake->wake();
}

// Connections opened before the notice of a relaunched browser are the
// old browser's, dead with it. One that an operation under way opened
// since is the new browser's, with a session: dropped without a word, that
// session would keep every later one out.
void drop_connections_before(BidiTask& task, std::chrono::steady_clock::time_point since) {
    if (task.client && task.client->opened_at() < since) task.client.reset();
    if (task.leaving && task.leaving->opened_at() < since) task.leaving.reset();
}

Awaitable<void> wait_for_request(BidiTask& task, std::optional<std::chrono::steady_clock::time_point> until) {
    using namespace asio::experimental::awaitable_operators;
    if (task.settings.health) task.settings.health->browser_control.idle();
    if (until) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *until);
        (void)co_await (task.wake->wait() || timer.async_wait(asio::use_awaitable));
    } else {
        co_await task.wake->wait();
    }
    if (task.settings.health) task.settings.health->browser_control.busy();
}

// Carries out the core's steps one at a time, each fed back to it.
Awaitable<void> work(BidiTask& task) {
    for (;;) {
        auto next = task.core.next(moment(task));
        carry_out(task, next.effects);
        if (auto* reset = std::get_if<ResetConnections>(&next.step)) {
            drop_connections_before(task, reset->since);
        } else if (auto* show = std::get_if<ShowPage>(&next.step)) {
            co_await show_page(task, *show);
        } else if (auto* capture = std::get_if<TakeScreenshot>(&next.step)) {
            co_await capture_screenshot(task, capture->request);
        } else if (auto* set = std::get_if<ApplyAttribute>(&next.step)) {
            co_await set_attribute(task, set->request);
        } else if (std::holds_alternative<CheckPage>(next.step)) {
            co_await check_page(task);
        } else if (auto* wait = std::get_if<WaitForRequest>(&next.step)) {
            co_await wait_for_request(task, wait->until);
        } else {
            co_return;
        }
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

ControlSettings control_settings(const BidiTaskSettings& settings) {
    return {.watchdog_interval = settings.watchdog_interval,
            .session_new_limit = settings.session_new_limit,
            .unreachable_limit = settings.unreachable_limit,
            .retry = settings.retry,
            .content_folder = settings.content_folder};
}

}  // namespace

kiosk_runtime::JoinHandle<Status> spawn_bidi_task(BidiReceiver requests, RuntimeState state,
                                                BidiTaskSettings settings) {
    KLOG_INFO(control_log, "starting BiDi task");
    BidiTask task{.state = std::move(state),
                  .settings = {},
                  .core = ControlCore(control_settings(settings)),
                  .client = std::nullopt,
                  .leaving = std::nullopt,
                  .wake = nullptr,
                  .link = settings.link,
                  .firefox_start = std::move(settings.firefox_start)};
    task.settings = std::move(settings);
    return kiosk_runtime::spawn(run_bidi_task(std::move(requests), std::move(task)));
}

}  // namespace ruzurizura
