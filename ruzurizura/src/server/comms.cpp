#include "server/comms.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "channel.hpp"
#include "server/client.hpp"
#include "server/command_handler.hpp"
#include "server/device_health.hpp"
#include "log.hpp"
#include "device/service_manager.hpp"

namespace ruzurizura {
namespace {

namespace asio = boost::asio;

const auto comms_log = kiosk_runtime::log::module_logger("ruzurizura::comms");

// A capture is one browser operation; the browser control task may first
// finish the one it is doing.
constexpr std::chrono::milliseconds SCREENSHOT_WAIT_LIMIT = SCREENSHOT_TIMEOUT * 2;
// The longest page address the kiosk takes from the server. The browser
// gets its first page on its command line, where the kernel takes at most
// 128 KiB in one argument, and the saved page holds no more than this.
constexpr std::size_t PAGE_ADDRESS_MAX_BYTES = 64 * 1024;

// A screenshot to take and send: the capture may take until `deadline`.
struct ScreenshotJob {
    std::chrono::steady_clock::time_point deadline;
};
using ScreenshotSender = kiosk_runtime::Sender<ScreenshotJob>;
using ScreenshotReceiver = kiosk_runtime::Receiver<ScreenshotJob>;

// A health report to make and send: the status as it was at the reply
// that asked.
struct HealthJob {
    RuntimeStatus status;
};
using HealthSender = kiosk_runtime::Sender<HealthJob>;
using HealthReceiver = kiosk_runtime::Receiver<HealthJob>;

// What the poll loop, the offline start and the upload loops share, on the
// task's strand.
struct CommsState {
    // Whether the browser launch has been released.
    bool started = false;
    // Set by the first reply: the saved page is no longer wanted, even
    // while that reply's page is still on its way to the browser.
    bool replied = false;
    // Whether a screenshot is being taken or sent.
    bool screenshot_busy = false;
    // Whether a health report is being sent.
    bool health_busy = false;
};

// Releases the browser launch, once. The release goes the way the pages
// go, so the browser control task takes every page sent before it first.
Awaitable<void> release_browser_start(CommsState& state, BidiSender& bidi_sender) {
    if (state.started) co_return;
    state.started = true;
    BidiRequest request(StartBrowser{});
    auto sending = bidi_sender.send(std::move(request));
    // A closed channel means the control task has ended, and with it the
    // daemon; the next page this task sends reports it.
    (void)co_await std::move(sending);
}

// Asks the browser control task for a picture of the shown page.
Awaitable<Result<std::string>> capture(BidiSender& bidi_sender) {
    auto [reply_sender, reply_receiver] = kiosk_runtime::make_channel<ScreenshotReply>(1);
    BidiRequest request(CaptureScreenshot{std::move(reply_sender)});
    auto sending = bidi_sender.send(std::move(request));
    if (!co_await std::move(sending)) co_return Error("BiDi task channel closed");
    auto reply = co_await reply_receiver.recv();
    if (!reply) co_return Error("the browser control task gave no answer");
    co_return std::move(*reply);
}

// Captures the shown page and uploads it. The capture may take until
// `capture_deadline`; the upload is bounded by the upload client's own
// time limit.
Awaitable<void> send_screenshot(ManagementClient& client, const std::string& device_id, BidiSender& bidi_sender,
                                std::chrono::steady_clock::time_point capture_deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor,
                                std::min(capture_deadline, std::chrono::steady_clock::now() + SCREENSHOT_WAIT_LIMIT));
    auto captured = co_await (capture(bidi_sender) || deadline.async_wait(asio::use_awaitable));
    if (captured.index() == 1) {
        KLOG_WARN(comms_log, "failed to send screenshot: failed to capture screenshot: {}",
                  "no picture before the next poll");
        co_return;
    }
    auto png = std::get<0>(std::move(captured));
    if (!png) {
        KLOG_WARN(comms_log, "failed to send screenshot: failed to capture screenshot: {}", png.error().text());
        co_return;
    }
    KLOG_DEBUG(comms_log, "screenshot captured: {} bytes", png->size());
    auto posting = client.post_screenshot(device_id, std::move(png).value());
    auto posted = co_await std::move(posting);
    if (!posted) KLOG_WARN(comms_log, "failed to send screenshot: {}", posted.error().text());
}

// Carries out one decoded reply's command. Returns the task's end when the
// command ends it.
Awaitable<std::optional<Status>> carry_out(const ConfigResponse& reply, bool changed, BidiSender& bidi_sender) {
    if (!reply.command) co_return std::nullopt;
    // The browser control task keeps the page shown once it has been
    // told (retrying, showing it again after a relaunch), so an
    // unchanged URL needs no second word; asking again would undo an
    // input action's navigation at every poll.
    if (*reply.command == DeviceCommand::UrlChange && !changed) {
        KLOG_DEBUG(comms_log, "config URL unchanged ({}), skipping UrlChange", without_credentials(reply.display_url));
        co_return std::nullopt;
    }
    auto handled = co_await handle_command(*reply.command, reply.display_url, bidi_sender);
    if (!handled) {
        // Without the browser control task nothing can be shown; that
        // ends the task. A power command that failed is only reported:
        // the next reply decides again.
        if (*reply.command == DeviceCommand::UrlChange) co_return std::optional<Status>(std::move(handled).error());
        KLOG_ERROR(comms_log, "{} command failed: {}", to_string(*reply.command), handled.error().text());
        co_return std::nullopt;
    }
    if (*handled == CommandOutcome::Restart) co_return std::optional<Status>(Status{});
    co_return std::nullopt;
}

Awaitable<Status> poll_loop(ManagementClient& client, const DeviceConfig& device, CommsState& state,
                            BidiSender& bidi_sender, StatusReceiver& status, SavedPage* saved_page,
                            std::chrono::milliseconds poll_interval, ScreenshotSender& screenshots,
                            HealthSender& health_reports, ServiceHealth* health) {
    std::optional<std::string> last_url;
    PollSchedule schedule(std::chrono::steady_clock::now(), poll_interval);
    asio::steady_timer timer(co_await asio::this_coro::executor);

    for (;; schedule.advance()) {
        timer.expires_at(schedule.next_due());
        if (health) health->comms.idle();
        co_await timer.async_wait(asio::use_awaitable);
        if (health) health->comms.busy();

        const RuntimeStatus current = status.latest();
        const ConfigRequest request = make_config_request(device, current);
        auto fetched = co_await client.fetch_config(request);
        if (health) health->poll_ended(static_cast<bool>(fetched));
        if (!fetched) {
            KLOG_WARN(comms_log, "failed to fetch config: {}", fetched.error().text());
            continue;
        }
        ConfigResponse reply = std::move(fetched).value();
        KLOG_DEBUG(comms_log, "config received: authorized={}, display_url={}, command={}, security_mode={}",
                   reply.authorized, without_credentials(reply.display_url), to_string(reply.command),
                   to_string(reply.security_mode));

        state.replied = true;
        const bool changed = !last_url || *last_url != reply.display_url;
        last_url = reply.display_url;
        // A page too long to start the browser with is neither shown nor
        // saved; the page shown stays. Said once for as long as the server
        // sends the same address.
        if (reply.command == DeviceCommand::UrlChange && reply.display_url.size() > PAGE_ADDRESS_MAX_BYTES) {
            if (changed)
                KLOG_WARN(comms_log, "page address refused: {} bytes, more than the {} a page may have",
                          reply.display_url.size(), PAGE_ADDRESS_MAX_BYTES);
            reply.command.reset();
        }
        if (saved_page && reply.command == DeviceCommand::UrlChange) saved_page->save(reply.display_url);

        // The first page reaches the browser control task before the
        // browser is started, so that the browser opens with it.
        std::optional<Status> end;
        if (!state.started && reply.command == DeviceCommand::UrlChange) {
            end = co_await carry_out(reply, changed, bidi_sender);
            co_await release_browser_start(state, bidi_sender);
        } else {
            co_await release_browser_start(state, bidi_sender);
            end = co_await carry_out(reply, changed, bidi_sender);
        }
        if (end) co_return std::move(*end);
        // The screenshot loop takes it beside the polls; one still on its
        // way makes this request wait for the next reply that asks.
        if (reply.screenshot) {
            if (state.screenshot_busy) {
                KLOG_DEBUG(comms_log, "screenshot skipped: the previous one is still being sent");
            } else {
                // The channel is empty while nothing is busy: this does not wait.
                state.screenshot_busy = true;
                ScreenshotJob job{schedule.next_due() + poll_interval};
                auto handing = screenshots.send(job);
                (void)co_await std::move(handing);
            }
        }
        // The same for a health report, on a loop of its own.
        if (reply.health) {
            if (state.health_busy) {
                KLOG_DEBUG(comms_log, "health report skipped: the previous one is still being sent");
            } else {
                state.health_busy = true;
                HealthJob job{current};
                auto handing = health_reports.send(std::move(job));
                (void)co_await std::move(handing);
            }
        }
    }
}

// What an upload loop does once its channel is closed: the poll loop
// holds the sender for as long as it runs, and its end ends the loop.
Awaitable<void> until_cancelled() {
    asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await idle.async_wait(asio::use_awaitable);
}

// Makes and sends the health reports the poll loop asks for, one at a
// time. Never ends by itself, like the screenshot loop.
Awaitable<void> health_loop(ManagementClient& client, const DeviceConfig& device, CommsState& state,
                            const HealthReportMaker& make_report, HealthReceiver jobs) {
    for (;;) {
        auto job = co_await jobs.recv();
        if (!job) {
            co_await until_cancelled();
            continue;
        }
        std::string report;
        try {
            report = make_report(device.device_id, job->status);
        } catch (const std::exception& e) {
            // Whatever goes wrong in a report is the report's failure only.
            KLOG_WARN(comms_log, "failed to send health report: {}", e.what());
            state.health_busy = false;
            continue;
        }
        auto posting = client.post_health(device.device_id, std::move(report));
        auto posted = co_await std::move(posting);
        if (!posted) KLOG_WARN(comms_log, "failed to send health report: {}", posted.error().text());
        state.health_busy = false;
    }
}

// Takes and sends the screenshots the poll loop asks for, one at a time,
// so that a long upload never holds up a poll. Never ends by itself: the
// poll loop's end ends it.
Awaitable<void> screenshot_loop(ManagementClient& client, const DeviceConfig& device, CommsState& state,
                                BidiSender bidi_sender, ScreenshotReceiver jobs) {
    for (;;) {
        auto job = co_await jobs.recv();
        if (!job) {
            co_await until_cancelled();
            continue;
        }
        co_await send_screenshot(client, device.device_id, bidi_sender, job->deadline);
        state.screenshot_busy = false;
    }
}

// Without a reply from the server for `delay`, starts the browser on the
// page the server assigned last time. Then stays, doing nothing, until the
// poll loop ends.
Awaitable<void> offline_start(CommsState& state, BidiSender& bidi_sender, std::string url,
                              std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    if (!state.replied && !state.started) {
        KLOG_INFO(comms_log, "no configuration from the server after {} ms: showing the saved page {}", delay.count(),
                  without_credentials(url));
        // The page goes first, so that the browser opens with it; a reply
        // that comes meanwhile is queued after it, and replaces it.
        BidiRequest request(Navigate{std::move(url)});
        auto sending = bidi_sender.send(std::move(request));
        if (!co_await std::move(sending))
            KLOG_WARN(comms_log, "failed to show the saved page: {}", "BiDi task channel closed");
        co_await release_browser_start(state, bidi_sender);
    }
    timer.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

Awaitable<Status> comms_task(BidiSender bidi_sender, StatusReceiver status, SharedDeviceConfig config,
                             CommsSettings settings) {
    using namespace asio::experimental::awaitable_operators;
    ClientOptions upload_options = settings.client_options;
    upload_options.request_timeout = settings.screenshot_upload_timeout;
    ClientOptions health_options = settings.client_options;
    health_options.request_timeout = settings.health_upload_timeout;
    auto created = ManagementClient::create(config->server_url, std::move(settings.client_options));
    if (!created) co_return std::move(created).error();
    ManagementClient client = std::move(created).value();
    auto upload_created = ManagementClient::create(config->server_url, std::move(upload_options));
    if (!upload_created) co_return std::move(upload_created).error();
    ManagementClient upload_client = std::move(upload_created).value();
    auto health_created = ManagementClient::create(config->server_url, std::move(health_options));
    if (!health_created) co_return std::move(health_created).error();
    ManagementClient health_client = std::move(health_created).value();
    HealthReportMaker make_report = std::move(settings.health_report);
    if (!make_report) {
        make_report = [sources = HealthSources{}](const std::string& device_id, const RuntimeStatus& status) {
            return make_health_report(sources, device_id, status);
        };
    }
    const DeviceConfig device = *config;
    CommsState state;
    auto [screenshot_sender, screenshot_receiver] = kiosk_runtime::make_channel<ScreenshotJob>(1);
    auto [health_sender, health_receiver] = kiosk_runtime::make_channel<HealthJob>(1);

    std::optional<std::string> saved_url;
    if (settings.saved_page) saved_url = settings.saved_page->load();
    auto polling = poll_loop(client, device, state, bidi_sender, status, settings.saved_page.get(),
                             settings.poll_interval, screenshot_sender, health_sender, settings.health.get());
    auto uploading = screenshot_loop(upload_client, device, state, bidi_sender, std::move(screenshot_receiver));
    auto reporting = health_loop(health_client, device, state, make_report, std::move(health_receiver));
    if (!saved_url) {
        auto ended = co_await (std::move(polling) || std::move(uploading) || std::move(reporting));
        co_return std::get<0>(std::move(ended));
    }
    auto starting = offline_start(state, bidi_sender, std::move(*saved_url), settings.offline_start_delay);
    auto ended = co_await (std::move(polling) || std::move(uploading) || std::move(reporting) || std::move(starting));
    co_return std::get<0>(std::move(ended));
}

}  // namespace

ConfigRequest make_config_request(const DeviceConfig& config, const RuntimeStatus& status) {
    return ConfigRequest{config.device_id, status.current_display_url, status.reported_running(), status.error};
}

kiosk_runtime::JoinHandle<kiosk_runtime::Status> spawn_comms_task(BidiSender bidi_sender, StatusReceiver status,
                                                              SharedDeviceConfig config, CommsSettings settings) {
    KLOG_INFO(comms_log, "starting comms task");
    return kiosk_runtime::spawn(
        comms_task(std::move(bidi_sender), std::move(status), std::move(config), std::move(settings)));
}

}  // namespace ruzurizura
