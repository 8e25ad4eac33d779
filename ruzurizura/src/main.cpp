// The daemon's entry point: installs the log output, loads the device
// configuration and wires the task set together.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "browser/browser_control.hpp"
#include "channel.hpp"
#include "server/comms.hpp"
#include "device/device_config.hpp"
#include "server/device_health.hpp"
#include "browser/firefox.hpp"
#include "server/input.hpp"
#include "browser/local_pages.hpp"
#include "log.hpp"
#include "runtime_state.hpp"
#include "server/saved_page.hpp"
#include "device/service_manager.hpp"
#include "server/setup_screen.hpp"
#include "task_set.hpp"
#include "server/url_rules.hpp"

namespace ruzurizura {
namespace {

const auto logger = kiosk_runtime::log::module_logger("ruzurizura::main");

// Waits for SIGTERM or SIGINT and yields its number.
Awaitable<int> termination_signal(boost::asio::signal_set& signals) {
    auto [ec, number] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return 0;
    co_return number;
}

// Waits for `task` at most `limit`; a task that does not end is left.
Awaitable<void> wait_at_most(const kiosk_runtime::JoinHandle<Status>& task, std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    (void)co_await (task.wait() || timer.async_wait(boost::asio::use_awaitable));
}

// Runs the setup screen until a server is configured: Ok(config) then, or
// the daemon's end (a task ended, a stop was requested, or the server set
// cannot be used).
Awaitable<std::variant<DeviceConfig, DaemonEnd>> until_configured(std::vector<TaskMember>& tasks,
                                                                  boost::asio::signal_set& signals, BidiSender bidi,
                                                                  SetupScreenSettings settings) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ending = wait_for_first_end(tasks, termination_signal(signals));
    auto screen = show_setup_screen(std::move(bidi), std::move(settings));
    auto first = co_await (std::move(ending) || std::move(screen));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    auto config = std::get<1>(std::move(first));
    if (!config) co_return DaemonEnd{1, std::move(config).error(), std::nullopt};
    co_return std::move(config).value();
}

// `service`: systemd's notification socket and watchdog, when it gave them.
Awaitable<DaemonEnd> run_daemon(std::optional<ServiceNotifySettings> service) {
    KLOG_INFO(logger, "starting vornkioskd");
    const auto environment = [](const char* name) { return std::getenv(name); };
    auto config = load_device_config();
    // Without a server, the setup screen when it is on; else the error.
    const bool setup = !config && setup_screen_enabled(std::getenv("KIOSK_SETUP_SCREEN"));
    if (!config && !setup) co_return DaemonEnd{1, std::move(config).error(), std::nullopt};
    // Every request would fail on a proxy the client cannot use.
    auto proxies = check_proxy_environment(read_proxy_environment(environment));
    if (!proxies) co_return DaemonEnd{1, std::move(proxies).error(), std::nullopt};

    // Installed before any task starts, so that a stop request during the
    // start still ends the browser.
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGTERM, SIGINT);

    const std::filesystem::path content = content_folder_from_environment();
    CommsSettings comms_settings;
    const OfflineStartSettings offline = offline_start_settings(environment);
    if (offline.enabled) {
        comms_settings.saved_page = std::make_shared<SavedPage>(offline.file, content);
        comms_settings.offline_start_delay = offline.delay;
    }

    // A server that asks for health reports sees the last problems logged.
    comms_settings.health_report = daemon_health_reports(state_directory(std::getenv("STATE_DIRECTORY")));

    auto [runtime_state, status_receiver] = make_runtime_status_channel();
    auto health = std::make_shared<ServiceHealth>();
    health->setup_screen = setup;
    comms_settings.health = health;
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
    std::vector<TaskMember> tasks;
    tasks.push_back({"Firefox",
                     spawn_firefox_task(std::move(firefox_start_receiver), bidi_sender, runtime_state,
                                        FirefoxTaskSettings{.stop = std::move(firefox_stop),
                                                            .pid_file = browser_pid_file(),
                                                            .link = browser_link,
                                                            .content_folder = content}),
                     false});
    // The control task holds the browser's start: the comms task (or the
    // setup screen) asks for it on the request channel, behind the first
    // page.
    tasks.push_back({"BiDi",
                     spawn_bidi_task(std::move(bidi_receiver), std::move(runtime_state),
                                     BidiTaskSettings{.stop = std::move(bidi_stop),
                                                      .link = browser_link,
                                                      .firefox_start = std::move(firefox_start_sender),
                                                      .health = health,
                                                      .content_folder = content}),
                     false});
    // Ready once the tasks run: not after the first page, which a server
    // that is down would hold back for as long as it is down.
    std::optional<kiosk_runtime::JoinHandle<void>> notifying;
    auto start_notifying = [&] {
        if (service) notifying = kiosk_runtime::spawn(notify_service_manager(*service, health, status_for_service));
    };

    std::optional<DaemonEnd> end;
    if (setup) {
        start_notifying();
        // No server to talk to: no comms task and no input forwarding until
        // one is set; then the daemon goes on with the browser it has.
        SetupScreenSettings setup_settings{.content_folder = content, .health = health};
        auto configured = co_await until_configured(tasks, signals, bidi_sender, std::move(setup_settings));
        if (auto* ended = std::get_if<DaemonEnd>(&configured))
            end = std::move(*ended);
        else
            config = std::move(std::get<DeviceConfig>(configured));
        health->setup_screen = false;
    }
    if (!end) {
        const SharedDeviceConfig device_config = std::make_shared<const DeviceConfig>(std::move(config).value());
        auto [input_sender, input_receiver] = kiosk_runtime::make_channel<kiosk_input::InputEvent>(
            kiosk_input::INPUT_CHANNEL_CAPACITY);
        tasks.push_back({"comms",
                         spawn_comms_task(bidi_sender, std::move(status_receiver), device_config,
                                          std::move(comms_settings)),
                         true});
        // The NFC reader task starts before the Stream Deck task, both
        // before the task that forwards their events.
        auto input_devices = spawn_input_device_tasks(std::move(input_sender));
        tasks.push_back({"input forwarding",
                         spawn_input_task(std::move(input_receiver), std::move(bidi_sender), device_config), false});
        tasks.push_back({"NFC input", std::move(input_devices.nfc), false});
        tasks.push_back({"StreamDeck input", std::move(input_devices.desk), false});
        if (!notifying) start_notifying();
        // The first task to end ends the daemon: one that stopped doing its
        // job would otherwise leave a kiosk that looks alive and does nothing.
        end = co_await wait_for_first_end(tasks, termination_signal(signals));
    }
    if (end->report) KLOG_ERROR(logger, "{}", *end->report);
    if (notifying) {
        notifying->abort();
        (void)service->socket.send("STOPPING=1");
    }

    (void)std::move(bidi_stop_sender).send();
    co_await wait_at_most(tasks[1].handle, BIDI_SESSION_END_LIMIT + std::chrono::seconds(1));
    (void)std::move(firefox_stop_sender).send();
    co_await wait_at_most(tasks[0].handle, BROWSER_KILL_GRACE + std::chrono::seconds(2));
    co_return std::move(*end);
}

}  // namespace
}  // namespace ruzurizura

int main() {
    // Before any thread starts: the variables leave the environment, so
    // that cage and the browser do not take systemd's messages for theirs.
    auto service = ruzurizura::take_service_notify_settings();
    // One worker: the daemon's tasks wait on peers, not on the processor,
    // and with a second worker asleep beside the first, an event that
    // arrived on one was often handed to the other, whose wake-up cost
    // milliseconds on a busy or virtual machine. Blocking work has its pool.
    constexpr unsigned DAEMON_WORKERS = 1;
    std::unique_ptr<kiosk_runtime::Runtime> runtime;
    try {
        runtime = std::make_unique<kiosk_runtime::Runtime>(DAEMON_WORKERS);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::_Exit(101);
    }
    kiosk_runtime::log::install_from_environment();
    ruzurizura::DaemonEnd end = runtime->block_on(ruzurizura::run_daemon(std::move(service)));
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    if (end.error) std::cerr << "Error: " << end.error->text() << std::endl;
    // Tasks may still hold threads (device runs); end without tearing down.
    std::_Exit(end.exit_status);
}
