#include "daemon.hpp"

#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "channel.hpp"
#include "log.hpp"
#include "runtime_state.hpp"
#include "server/device_health.hpp"

namespace ruzurizura {
namespace {

const auto daemon_log = kiosk_runtime::log::module_logger("ruzurizura::main");

// Waits for `task` at most `limit`; a task that does not end is left.
Awaitable<void> wait_at_most(const kiosk_runtime::JoinHandle<Status>& task, std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    (void)co_await (task.wait() || timer.async_wait(boost::asio::use_awaitable));
}

// Runs the setup screen until a server is configured: Ok(config) then, or
// the daemon's end (a task ended, a stop was requested, or the server set
// cannot be used).
Awaitable<std::variant<DeviceConfig, DaemonEnd>> until_configured(const DaemonTasks& tasks,
                                                                  const std::function<Awaitable<int>()>& stop_request,
                                                                  BidiSender bidi, SetupScreenSettings settings) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto members = tasks.running();
    auto ending = wait_for_first_end(members, stop_request());
    auto screen = show_setup_screen(std::move(bidi), std::move(settings));
    auto first = co_await (std::move(ending) || std::move(screen));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    auto config = std::get<1>(std::move(first));
    if (!config) co_return DaemonEnd{1, std::move(config).error(), std::nullopt};
    co_return std::move(config).value();
}

}  // namespace

std::vector<TaskMember> DaemonTasks::running() const {
    std::vector<TaskMember> out{firefox, browser_control};
    for (const auto* member : {&comms, &input_forwarding, &nfc_input, &stream_deck_input})
        if (*member) out.push_back(**member);
    return out;
}

Awaitable<DaemonEnd> run_daemon(DaemonParts parts) {
    const bool setup = !parts.config;
    auto [runtime_state, status_receiver] = make_runtime_status_channel();
    auto health = std::make_shared<ServiceHealth>();
    health->setup_screen = setup;
    parts.comms.health = health;
    const RuntimeState status_for_service = runtime_state;
    auto [bidi_sender, bidi_receiver] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    auto [firefox_start_sender, firefox_start_receiver] = kiosk_runtime::make_oneshot();
    // The daemon's own end: the browser control task ends its session, the
    // supervisor ends the browser it started.
    auto [bidi_stop_sender, bidi_stop] = kiosk_runtime::make_oneshot();
    auto [firefox_stop_sender, firefox_stop] = kiosk_runtime::make_oneshot();
    // The page a new browser opens with; the control task's request to end
    // a browser that stopped answering.
    const BrowserLink browser_link;

    // The task set; each start function logs its own start line. The last
    // user of each sender takes the original, so that the browser control
    // task sees its channel close once every sending task has ended.
    FirefoxTaskSettings firefox_settings = std::move(parts.firefox);
    firefox_settings.stop = std::move(firefox_stop);
    firefox_settings.link = browser_link;
    firefox_settings.content_folder = parts.content_folder;
    // The control task holds the browser's start: the comms task (or the
    // setup screen) asks for it on the request channel, behind the first
    // page.
    BidiTaskSettings control_settings = std::move(parts.browser_control);
    control_settings.stop = std::move(bidi_stop);
    control_settings.link = browser_link;
    control_settings.firefox_start = std::move(firefox_start_sender);
    control_settings.health = health;
    control_settings.content_folder = parts.content_folder;
    DaemonTasks tasks{
        .firefox = {"Firefox",
                    spawn_firefox_task(std::move(firefox_start_receiver), bidi_sender, runtime_state,
                                       std::move(firefox_settings)),
                    false},
        .browser_control = {"BiDi",
                            spawn_bidi_task(std::move(bidi_receiver), std::move(runtime_state),
                                            std::move(control_settings)),
                            false},
    };
    // Ready once the tasks run: not after the first page, which a server
    // that is down would hold back for as long as it is down.
    std::optional<kiosk_runtime::JoinHandle<void>> notifying;
    auto start_notifying = [&] {
        if (parts.service)
            notifying = kiosk_runtime::spawn(notify_service_manager(*parts.service, health, status_for_service));
    };

    std::optional<DaemonEnd> end;
    if (setup) {
        start_notifying();
        // No server to talk to: no comms task and no input forwarding until
        // one is set; then the daemon goes on with the browser it has.
        SetupScreenSettings setup_settings = std::move(parts.setup);
        setup_settings.content_folder = parts.content_folder;
        setup_settings.health = health;
        auto configured = co_await until_configured(tasks, parts.stop_request, bidi_sender, std::move(setup_settings));
        if (auto* ended = std::get_if<DaemonEnd>(&configured))
            end = std::move(*ended);
        else
            parts.config = std::move(std::get<DeviceConfig>(configured));
        health->setup_screen = false;
    }
    if (!end) {
        const SharedDeviceConfig device_config = std::make_shared<const DeviceConfig>(std::move(*parts.config));
        auto [input_sender, input_receiver] = kiosk_runtime::make_channel<kiosk_input::InputEvent>(
            kiosk_input::INPUT_CHANNEL_CAPACITY);
        tasks.comms = TaskMember{
            "comms", spawn_comms_task(bidi_sender, std::move(status_receiver), device_config, std::move(parts.comms)),
            true};
        // The NFC reader task starts before the Stream Deck task, both
        // before the task that forwards their events.
        auto input_devices = spawn_input_device_tasks(std::move(input_sender), std::move(parts.input));
        tasks.input_forwarding = TaskMember{
            "input forwarding", spawn_input_task(std::move(input_receiver), std::move(bidi_sender), device_config),
            false};
        tasks.nfc_input = TaskMember{"NFC input", std::move(input_devices.nfc), false};
        tasks.stream_deck_input = TaskMember{"StreamDeck input", std::move(input_devices.desk), false};
        if (!notifying) start_notifying();
        // The first task to end ends the daemon: one that stopped doing its
        // job would otherwise leave a kiosk that looks alive and does nothing.
        const auto members = tasks.running();
        end = co_await wait_for_first_end(members, parts.stop_request());
    }
    if (end->report) KLOG_ERROR(daemon_log, "{}", *end->report);
    if (notifying) {
        notifying->abort();
        (void)parts.service->socket.send("STOPPING=1");
    }

    (void)std::move(bidi_stop_sender).send();
    co_await wait_at_most(tasks.browser_control.handle, BIDI_SESSION_END_LIMIT + std::chrono::seconds(1));
    (void)std::move(firefox_stop_sender).send();
    co_await wait_at_most(tasks.firefox.handle, BROWSER_KILL_GRACE + std::chrono::seconds(2));
    co_return std::move(*end);
}

}  // namespace ruzurizura
