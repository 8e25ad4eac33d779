// The daemon's entry point: installs the log output, reads the device
// configuration and the environment, and runs the task set (daemon.hpp).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>

#include "browser/local_pages.hpp"
#include "browser/previous_browser.hpp"
#include "daemon.hpp"
#include "log.hpp"
#include "server/device_health.hpp"
#include "server/saved_page.hpp"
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

// The daemon's parts as this process's environment gives them, or the
// end when they cannot be had (no server and no setup screen, a proxy the
// client cannot use).
std::variant<DaemonParts, DaemonEnd> parts_from_environment() {
    const auto environment = [](const char* name) { return std::getenv(name); };
    auto config = load_device_config();
    // Without a server, the setup screen when it is on; else the error.
    const bool setup = !config && setup_screen_enabled(std::getenv("KIOSK_SETUP_SCREEN"));
    if (!config && !setup) return DaemonEnd{1, std::move(config).error(), std::nullopt};
    // Every request would fail on a proxy the client cannot use.
    auto proxies = check_proxy_environment(read_proxy_environment(environment));
    if (!proxies) return DaemonEnd{1, std::move(proxies).error(), std::nullopt};

    DaemonParts parts;
    if (config) parts.config = std::move(config).value();
    parts.content_folder = content_folder_from_environment();
    const OfflineStartSettings offline = offline_start_settings(environment);
    if (offline.enabled) {
        parts.comms.saved_page = std::make_shared<SavedPage>(offline.file, parts.content_folder);
        parts.comms.offline_start_delay = offline.delay;
    }
    // A server that asks for health reports sees the last problems logged.
    parts.comms.health_report = daemon_health_reports(state_directory(std::getenv("STATE_DIRECTORY")));
    parts.firefox.pid_file = browser_pid_file();
    return parts;
}

}  // namespace
}  // namespace ruzurizura

int main() {
    using namespace ruzurizura;
    // Before any thread starts: the variables leave the environment, so
    // that cage and the browser do not take systemd's messages for theirs.
    auto service = take_service_notify_settings();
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
    KLOG_INFO(logger, "starting vornkioskd");
    auto parts = parts_from_environment();
    DaemonEnd end;
    if (auto* ready = std::get_if<DaemonParts>(&parts)) {
        // Installed before any task starts, so that a stop request during
        // the start still ends the browser.
        boost::asio::signal_set signals(runtime->executor(), SIGTERM, SIGINT);
        ready->service = std::move(service);
        ready->stop_request = [&signals] { return termination_signal(signals); };
        end = runtime->block_on(run_daemon(std::move(*ready)));
    } else {
        end = std::get<DaemonEnd>(std::move(parts));
    }
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    if (end.error) std::cerr << "Error: " << end.error->text() << std::endl;
    // Tasks may still hold threads (device runs); end without tearing down.
    std::_Exit(end.exit_status);
}
