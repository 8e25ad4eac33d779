#include "firefox.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log.hpp"

namespace ruzurizura {
namespace {

const auto logger = kiosk_runtime::log::module_logger("ruzurizura::firefox");

// After this many consecutive failed launches the browser is reported as
// not running.
constexpr std::uint64_t RUNNING_REPORT_THRESHOLD = 3;

Awaitable<Status> supervise_browser(kiosk_runtime::OneshotReceiver start, BidiSender bidi, RuntimeState state,
                                    FirefoxTaskTiming timing) {
    KLOG_DEBUG(logger, "waiting for initial config before launching Firefox");
    if (!co_await start.wait()) co_return Error("Firefox start signal channel closed");

    std::uint64_t attempt = 0;
    bool relaunch = false;
    for (;;) {
        auto launched = launch_browser();
        if (!launched) {
            ++attempt;
            KLOG_WARN(logger, "failed to spawn Firefox (attempt {}): {}", attempt, launched.error().text());
            state.mark_launch_failed(attempt < RUNNING_REPORT_THRESHOLD);
            const auto cap = static_cast<std::uint64_t>(LAUNCH_RETRY_CAP.count());
            const std::uint64_t seconds = std::min(attempt, cap / 2) * 2;
            KLOG_WARN(logger, "retrying Firefox launch in {}s", seconds);
            co_await kiosk_runtime::sleep_for(timing.second * seconds);
            continue;
        }

        BrowserProcess browser = std::move(launched).value();
        attempt = 0;
        state.mark_firefox_started();
        KLOG_INFO(logger, "Firefox launched with PID: {}", browser.pid());
        if (relaunch) {
            // A new browser has no session and shows about:blank: make the
            // control task forget the old connection, then show the page again.
            // Requests are named before the co_await: g++ 12 mishandles
            // temporaries converted inside a co_await expression.
            BidiRequest reset = ResetSession{};
            if (!co_await bidi.send(std::move(reset)))
                KLOG_WARN(logger, "failed to reset BiDi session after Firefox relaunch: {}", "channel closed");
            BidiRequest reapply = ReapplyCurrentUrl{};
            if (!co_await bidi.send(std::move(reapply)))
                KLOG_WARN(logger, "failed to notify BiDi after Firefox relaunch: {}", "channel closed");
        } else {
            relaunch = true;
        }

        auto exited = co_await browser.wait();
        if (exited) KLOG_WARN(logger, "Firefox exited with status: {}", exited->text());
        else KLOG_WARN(logger, "failed while waiting for Firefox: {}", exited.error().text());
        state.mark_firefox_exited();

        KLOG_DEBUG(logger, "restarting Firefox in {} seconds", FIREFOX_RESTART_DELAY.count());
        co_await kiosk_runtime::sleep_for(timing.second * FIREFOX_RESTART_DELAY.count());
    }
}

}  // namespace

Result<BrowserProcess> launch_browser() {
    const std::vector<std::string> args = {"cage", "--", "firefox", "--kiosk",
                                           fmt::format("--remote-debugging-port={}", REMOTE_DEBUGGING_PORT),
                                           "about:blank", "--no-remote"};
    ChildOptions options;
    options.environment = {"MOZ_ENABLE_WAYLAND=1"};
    auto child = spawn_child(args, options);
    if (!child) return std::move(child).error().context("failed to spawn cage/firefox");
    return std::move(child).value();
}

kiosk_runtime::JoinHandle<Status> spawn_firefox_task(kiosk_runtime::OneshotReceiver start, BidiSender bidi,
                                                   RuntimeState state) {
    return spawn_firefox_task(std::move(start), std::move(bidi), std::move(state), FirefoxTaskTiming{});
}

kiosk_runtime::JoinHandle<Status> spawn_firefox_task(kiosk_runtime::OneshotReceiver start, BidiSender bidi,
                                                   RuntimeState state, FirefoxTaskTiming timing) {
    KLOG_INFO(logger, "starting Firefox task");
    return kiosk_runtime::spawn(supervise_browser(std::move(start), std::move(bidi), std::move(state), timing));
}

}  // namespace ruzurizura
