#include "browser/firefox.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "browser/bidi_client.hpp"
#include "log.hpp"
#include "browser/page_rules.hpp"
#include "browser/port_owner.hpp"
#include "text.hpp"
#include "browser/previous_browser.hpp"

namespace ruzurizura {
namespace {

const auto firefox_log = kiosk_runtime::log::module_logger("ruzurizura::firefox");

// After this many consecutive failed launches the browser is reported as
// not running.
constexpr std::uint64_t RUNNING_REPORT_THRESHOLD = 3;

// The pause, in seconds, after `setbacks` in a row (failed launches, or
// browsers ended while a stranger held the port): 2 s more for each, up to
// LAUNCH_RETRY_CAP.
std::uint64_t backoff_seconds(std::uint64_t setbacks) {
    const auto cap = static_cast<std::uint64_t>(LAUNCH_RETRY_CAP.count());
    return std::min(setbacks, cap / 2) * 2;
}

// The supervisor's state that outlives a stop request: the browser to end.
struct Supervised {
    std::optional<BrowserProcess> browser;
    std::optional<std::filesystem::path> pid_file;
    BrowserLink link;
    std::filesystem::path content_folder;
    std::optional<std::filesystem::path> proc_root;
    std::uint16_t port = REMOTE_DEBUGGING_PORT;
};

// Waits for the browser's end; ends it first when the control task asks
// (and says so in `asked`).
Awaitable<Result<ExitStatus>> until_browser_ends(BrowserProcess& browser, BrowserLink& link, bool& asked) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (browser.wait() || link.end_requested());
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    asked = true;
    KLOG_INFO(firefox_log, "ending Firefox (PID {}) as the browser control task asked", browser.pid());
    co_await end_process_group(browser.pid(), SILENT_BROWSER_KILL_GRACE);
    co_return co_await browser.wait();
}

Awaitable<Status> supervise_browser(kiosk_runtime::OneshotReceiver start, BidiSender bidi, RuntimeState state,
                                    std::chrono::steady_clock::duration second, Supervised& supervised) {
    KLOG_DEBUG(firefox_log, "waiting for initial config before launching Firefox");
    if (!co_await start.wait()) co_return Error("Firefox start signal channel closed");

    std::uint64_t attempt = 0;
    // Browsers in a row ended while another program held the debugging port.
    std::uint64_t ended_on_held_port = 0;
    bool relaunch = false;
    for (;;) {
        auto launched = launch_browser(supervised.link.launch_page(), supervised.content_folder);
        if (!launched) {
            ++attempt;
            KLOG_WARN(firefox_log, "failed to spawn Firefox (attempt {}): {}", attempt, launched.error().text());
            state.mark_launch_failed(attempt < RUNNING_REPORT_THRESHOLD);
            const std::uint64_t seconds = backoff_seconds(attempt);
            KLOG_WARN(firefox_log, "retrying Firefox launch in {}s", seconds);
            co_await kiosk_runtime::sleep_for(second * seconds);
            continue;
        }

        BrowserProcess& browser = supervised.browser.emplace(std::move(launched).value());
        attempt = 0;
        supervised.link.clear_end_request();
        supervised.link.set_browser(browser.pid());
        state.mark_firefox_started();
        KLOG_INFO(firefox_log, "Firefox launched with PID: {}", browser.pid());
        if (supervised.pid_file) {
            if (auto recorded = record_browser_pid(*supervised.pid_file, browser.pid()); !recorded)
                KLOG_WARN(firefox_log, "failed to record the browser's PID: {}", recorded.error().text());
        }
        if (relaunch) {
            // A new browser has no session and shows about:blank: make the
            // control task forget the old connection, then show the page again.
            // Requests are named before the co_await: g++ 12 mishandles
            // temporaries converted inside a co_await expression.
            BidiRequest reset = ResetSession{};
            if (!co_await bidi.send(std::move(reset)))
                KLOG_WARN(firefox_log, "failed to reset BiDi session after Firefox relaunch: {}", "channel closed");
            BidiRequest reapply = ReapplyCurrentUrl{};
            if (!co_await bidi.send(std::move(reapply)))
                KLOG_WARN(firefox_log, "failed to notify BiDi after Firefox relaunch: {}", "channel closed");
        } else {
            relaunch = true;
        }

        bool asked = false;
        auto exited = co_await until_browser_ends(browser, supervised.link, asked);
        // Cut short by a stop request: the browser is still there, for the
        // caller to end.
        if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none)
            co_return Status{};
        if (exited) KLOG_WARN(firefox_log, "Firefox exited with status: {}", exited->text());
        else KLOG_WARN(firefox_log, "failed while waiting for Firefox: {}", exited.error().text());
        supervised.browser.reset();
        supervised.link.set_browser(std::nullopt);
        state.mark_firefox_exited();

        // The control task ends every browser while a stranger holds the
        // port: back off as after failed launches while it stays.
        auto owner = asked && supervised.proc_root ? check_port_owner(*supervised.proc_root, supervised.port, std::nullopt)
                                                   : Status{};
        if (!owner && is_port_held_by_another(owner.error())) {
            ++ended_on_held_port;
            const std::uint64_t seconds = backoff_seconds(ended_on_held_port);
            KLOG_WARN(firefox_log, "restarting Firefox in {} seconds: {}", seconds, owner.error().text());
            co_await kiosk_runtime::sleep_for(second * seconds);
            continue;
        }
        ended_on_held_port = 0;
        KLOG_DEBUG(firefox_log, "restarting Firefox in {} seconds", FIREFOX_RESTART_DELAY.count());
        co_await kiosk_runtime::sleep_for(second * FIREFOX_RESTART_DELAY.count());
    }
}

// Ends a leftover browser first, supervises until a stop is requested, then
// ends the browser it started: a daemon that ends leaves no browser holding
// the debugging port and its session.
Awaitable<Status> run_supervisor(kiosk_runtime::OneshotReceiver start, BidiSender bidi, RuntimeState state,
                                 FirefoxTaskSettings settings) {
    using namespace boost::asio::experimental::awaitable_operators;
    Supervised supervised{std::nullopt, std::move(settings.pid_file), std::move(settings.link),
                          std::move(settings.content_folder), std::move(settings.proc_root), settings.port};
    if (supervised.pid_file) co_await end_previous_browser(*supervised.pid_file, settings.kill_grace);
    auto outcome = co_await (supervise_browser(std::move(start), std::move(bidi), std::move(state), settings.second,
                                               supervised) ||
                             until_stopped(settings.stop));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    if (supervised.browser) {
        KLOG_INFO(firefox_log, "stopping Firefox (PID {})", supervised.browser->pid());
        co_await end_process_group(supervised.browser->pid(), settings.kill_grace);
        (void)co_await supervised.browser->wait();
        supervised.link.set_browser(std::nullopt);
    }
    if (supervised.pid_file) forget_browser_pid(*supervised.pid_file);
    co_return Status{};
}

}  // namespace

std::vector<std::string> browser_command_line(std::string_view page, const std::filesystem::path& content_folder) {
    // A page with user information opens once the browser runs, by a
    // navigation, which no other account sees.
    const bool usable = opens_with(judge_page(page, content_folder)) && !has_user_information(page);
    return {"cage",
            "--",
            "firefox",
            "--kiosk",
            fmt::format("--remote-debugging-port={}", REMOTE_DEBUGGING_PORT),
            usable ? std::string(page) : std::string("about:blank"),
            "--no-remote"};
}

Result<BrowserProcess> launch_browser(std::string_view page, const std::filesystem::path& content_folder) {
    const std::vector<std::string> args = browser_command_line(page, content_folder);
    ChildOptions options;
    options.environment = {"MOZ_ENABLE_WAYLAND=1"};
    // One signal to the group reaches cage and Firefox when the daemon ends.
    options.own_process_group = true;
    auto child = spawn_child(args, options);
    if (!child) return std::move(child).error().context("failed to spawn cage/firefox");
    return std::move(child).value();
}

kiosk_runtime::JoinHandle<Status> spawn_firefox_task(kiosk_runtime::OneshotReceiver start, BidiSender bidi,
                                                   RuntimeState state, FirefoxTaskSettings settings) {
    KLOG_INFO(firefox_log, "starting Firefox task");
    return kiosk_runtime::spawn(run_supervisor(std::move(start), std::move(bidi), std::move(state), std::move(settings)));
}

}  // namespace ruzurizura
