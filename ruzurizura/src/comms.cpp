#include "comms.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client.hpp"
#include "command_handler.hpp"
#include "log.hpp"

namespace ruzurizura {
namespace {

const auto logger = kiosk_runtime::log::module_logger("ruzurizura::comms");

Awaitable<Status> comms_task(BidiSender bidi_sender, kiosk_runtime::OneshotSender firefox_start, StatusReceiver status,
                             SharedDeviceConfig config, std::chrono::milliseconds poll_interval,
                             ClientOptions client_options) {
    auto created = ManagementClient::create(config->server_url, std::move(client_options));
    if (!created) co_return std::move(created).error();
    ManagementClient client = std::move(created).value();
    const DeviceConfig device = *config;

    std::optional<kiosk_runtime::OneshotSender> start_signal(std::move(firefox_start));
    std::optional<std::string> last_url;
    PollSchedule schedule(std::chrono::steady_clock::now(), poll_interval);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);

    for (;; schedule.advance()) {
        timer.expires_at(schedule.next_due());
        co_await timer.async_wait(boost::asio::use_awaitable);

        const ConfigRequest request = make_config_request(device, status.latest());
        auto fetched = co_await client.fetch_config(request);
        if (!fetched) {
            KLOG_WARN(logger, "failed to fetch config: {}", fetched.error().text());
            continue;
        }
        const ConfigResponse reply = std::move(fetched).value();
        KLOG_DEBUG(logger, "config received: authorized={}, display_url={}, command={}, security_mode={}",
                   reply.authorized, reply.display_url, to_string(reply.command), to_string(reply.security_mode));

        const bool changed = !last_url || *last_url != reply.display_url;
        last_url = reply.display_url;
        // The first page reaches the browser control task before the
        // browser is started, so that the browser opens with it.
        std::optional<Result<CommandOutcome>> first_page;
        if (start_signal && reply.command == DeviceCommand::UrlChange)
            first_page = co_await handle_command(*reply.command, reply.display_url, bidi_sender);
        if (start_signal) {
            kiosk_runtime::OneshotSender signal = std::move(*start_signal);
            start_signal.reset();
            if (!std::move(signal).send()) KLOG_WARN(logger, "Firefox start receiver was dropped");
        }

        if (!reply.command) continue;
        // The browser control task keeps the page shown once it has been
        // told (retrying, showing it again after a relaunch), so an
        // unchanged URL needs no second word; asking again would undo an
        // input action's navigation at every poll.
        if (!first_page && *reply.command == DeviceCommand::UrlChange && !changed) {
            KLOG_DEBUG(logger, "config URL unchanged ({}), skipping UrlChange", reply.display_url);
            continue;
        }
        if (!first_page) first_page = co_await handle_command(*reply.command, reply.display_url, bidi_sender);
        auto handled = std::move(*first_page);
        if (!handled) {
            // Without the browser control task nothing can be shown; that
            // ends the task. A power command that failed is only reported:
            // the next reply decides again.
            if (*reply.command == DeviceCommand::UrlChange) co_return std::move(handled).error();
            KLOG_ERROR(logger, "{} command failed: {}", to_string(*reply.command), handled.error().text());
            continue;
        }
        if (*handled == CommandOutcome::Restart) co_return Status{};
    }
}

}  // namespace

kiosk_runtime::JoinHandle<kiosk_runtime::Status> spawn_comms_task(BidiSender bidi_sender,
                                                              kiosk_runtime::OneshotSender firefox_start,
                                                              StatusReceiver status, SharedDeviceConfig config,
                                                              std::chrono::milliseconds poll_interval,
                                                              ClientOptions client_options) {
    KLOG_INFO(logger, "starting comms task");
    return kiosk_runtime::spawn(comms_task(std::move(bidi_sender), std::move(firefox_start), std::move(status),
                                         std::move(config), poll_interval, std::move(client_options)));
}

kiosk_runtime::JoinHandle<kiosk_runtime::Status> spawn_comms_task(BidiSender bidi_sender,
                                                              kiosk_runtime::OneshotSender firefox_start,
                                                              StatusReceiver status, SharedDeviceConfig config) {
    return spawn_comms_task(std::move(bidi_sender), std::move(firefox_start), std::move(status), std::move(config),
                            CONFIG_POLL_INTERVAL);
}

}  // namespace ruzurizura
