#include "bidi.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log.hpp"

namespace ruzurizura {
namespace {

namespace asio = boost::asio;
using kiosk_runtime::Awaitable;
using kiosk_runtime::Error;
using kiosk_runtime::Status;

const auto logger = kiosk_runtime::log::module_logger("ruzurizura::bidi");

// How long, after a deadline, ending an abandoned session may still take.
constexpr std::chrono::milliseconds SESSION_END_GRACE{2000};

// One browser operation (navigate-to-URL or set-attribute) on a ready client.
using BrowserOperation = std::function<Awaitable<Status>(BidiClient&)>;

struct BidiTask {
    RuntimeState state;
    BidiTaskSettings settings;
    std::optional<BidiClient> client;
    // A connection being set up or given up, whose session may be alive.
    // If the deadline cuts either short, it is still here to be ended.
    std::optional<BidiClient> leaving;
    std::optional<std::string> remembered_url;
};

Awaitable<bool> stop_requested() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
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
// may still hold a session, which would lock every later session.new out
// until the browser restarts. End it, allowing it a short grace.
Awaitable<void> end_abandoned_session(BidiTask& task) {
    using namespace asio::experimental::awaitable_operators;
    if (!task.leaving) co_return;
    if (task.leaving->connection_usable()) {
        asio::steady_timer grace(co_await asio::this_coro::executor, SESSION_END_GRACE);
        (void)co_await (task.leaving->end_session() || grace.async_wait(asio::use_awaitable));
    }
    task.leaving.reset();
}

Awaitable<Status> attempt_until_done(BidiTask& task, const BrowserOperation& operation) {
    for (;;) {
        if (!task.client) {
            auto connected = co_await BidiClient::connect(task.settings.port, task.leaving);
            if (!connected) co_return std::move(connected).error();
            task.client.emplace(std::move(connected).value());
        }
        auto done = co_await operation(*task.client);
        if (done) co_return done;
        // A command cut short by the deadline is not a failure of the
        // browser; the client stays for the next request.
        if (co_await stop_requested()) co_return done;
        KLOG_WARN(logger, "BiDi operation failed: {}", done.error().text());
        co_await discard_client(task);
        co_await kiosk_runtime::sleep_for(BIDI_RETRY_PAUSE);
    }
}

// Runs `operation` with reconnects until it succeeds or the deadline passes.
Awaitable<Status> run_operation(BidiTask& task, const BrowserOperation& operation) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, task.settings.operation_timeout);
    auto outcome = co_await (attempt_until_done(task, operation) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_await end_abandoned_session(task);
    co_return Error("BiDi operation timed out");
}

BrowserOperation navigate_to(std::string url) {
    return [url = std::move(url)](BidiClient& client) { return client.navigate(url); };
}

Awaitable<void> handle(BidiTask& task, Navigate request) {
    KLOG_DEBUG(logger, "BiDi navigating to {}", request.url);
    // Remembered before the attempt: a relaunch shows the page most recently
    // asked for, even when showing it failed.
    task.remembered_url = request.url;
    auto done = co_await run_operation(task, navigate_to(request.url));
    if (!done) {
        KLOG_WARN(logger, "BiDi navigation failed: {}", done.error().text());
        co_return;
    }
    task.state.set_current_display_url(std::move(request.url));
    KLOG_DEBUG(logger, "BiDi navigation complete");
}

Awaitable<void> handle(BidiTask& task, SetAttribute request) {
    KLOG_DEBUG(logger, "BiDi setting {} on #{}", request.attribute, request.element_id);
    auto done = co_await run_operation(task, [&request](BidiClient& client) {
        return client.set_attribute(request.element_id, request.attribute, request.value);
    });
    if (!done) {
        KLOG_WARN(logger, "BiDi set attribute failed: {}", done.error().text());
        co_return;
    }
    KLOG_DEBUG(logger, "BiDi set attribute complete: #{}", request.element_id);
}

Awaitable<void> handle(BidiTask& task, ReapplyCurrentUrl) {
    std::string url;
    if (task.remembered_url) {
        url = *task.remembered_url;
    } else {
        url = task.state.snapshot().current_display_url;
        if (url.empty()) {
            KLOG_DEBUG(logger, "BiDi reapply skipped: no current URL");
            co_return;
        }
    }
    KLOG_DEBUG(logger, "BiDi reapplying current URL");
    auto done = co_await run_operation(task, navigate_to(url));
    if (!done) {
        KLOG_WARN(logger, "BiDi reapply failed: {}", done.error().text());
        co_return;
    }
    task.state.set_current_display_url(url);
    task.remembered_url = std::move(url);
    KLOG_DEBUG(logger, "BiDi reapply complete");
}

Awaitable<void> handle(BidiTask& task, ResetSession) {
    KLOG_DEBUG(logger, "BiDi resetting session");
    // Sent after Firefox was relaunched: the old connection is dead, so it
    // is dropped without a word.
    task.client.reset();
    co_return;
}

// Leaves no session behind in a browser that outlives this task.
Awaitable<void> close_client(BidiTask& task) {
    if (!task.client) co_return;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, task.settings.operation_timeout);
    co_await (discard_client(task) || deadline.async_wait(asio::use_awaitable));
}

Awaitable<Status> run_bidi_task(BidiReceiver requests, BidiTask task) {
    while (auto request = co_await requests.recv()) {
        if (auto* navigate = std::get_if<Navigate>(&*request)) co_await handle(task, std::move(*navigate));
        else if (auto* set = std::get_if<SetAttribute>(&*request)) co_await handle(task, std::move(*set));
        else if (std::holds_alternative<ReapplyCurrentUrl>(*request)) co_await handle(task, ReapplyCurrentUrl{});
        else co_await handle(task, ResetSession{});
    }
    co_await close_client(task);
    co_return Status{};
}

}  // namespace

kiosk_runtime::JoinHandle<Status> spawn_bidi_task(BidiReceiver requests, RuntimeState state) {
    return spawn_bidi_task(std::move(requests), std::move(state), BidiTaskSettings{});
}

kiosk_runtime::JoinHandle<Status> spawn_bidi_task(BidiReceiver requests, RuntimeState state,
                                                BidiTaskSettings settings) {
    KLOG_INFO(logger, "starting BiDi task");
    return kiosk_runtime::spawn(run_bidi_task(std::move(requests), BidiTask{std::move(state), settings, {}, {}}));
}

}  // namespace ruzurizura
