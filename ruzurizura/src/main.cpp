// The daemon's entry point: installs the log output, loads the device
// configuration and wires the task set together.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

#include "bidi.hpp"
#include "channel.hpp"
#include "comms.hpp"
#include "device_config.hpp"
#include "firefox.hpp"
#include "input.hpp"
#include "log.hpp"
#include "runtime_state.hpp"
#include "task_set.hpp"

namespace ruzurizura {
namespace {

const auto logger = kiosk_runtime::log::module_logger("ruzurizura::main");

// Never returns success.
Awaitable<Status> run_daemon() {
    KLOG_INFO(logger, "starting vornkioskd");
    auto config = load_device_config();
    if (!config) co_return std::move(config).error();
    const SharedDeviceConfig device_config = std::make_shared<const DeviceConfig>(std::move(config).value());

    auto [runtime_state, status_receiver] = make_runtime_status_channel();
    auto [bidi_sender, bidi_receiver] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    auto [firefox_start_sender, firefox_start_receiver] = kiosk_runtime::make_oneshot();
    auto [input_sender, input_receiver] = kiosk_runtime::make_channel<kiosk_input::InputEvent>(
        kiosk_input::INPUT_CHANNEL_CAPACITY);

    // The task set in its fixed order, which is also the order in which the
    // outcomes are examined; each start function logs its own start line.
    // The last user of each sender takes the original, so that the browser
    // control task sees its channel close once every sending task has ended.
    std::vector<kiosk_runtime::JoinHandle<Status>> tasks;
    tasks.push_back(spawn_firefox_task(std::move(firefox_start_receiver), bidi_sender, runtime_state));
    tasks.push_back(spawn_bidi_task(std::move(bidi_receiver), std::move(runtime_state)));
    tasks.push_back(spawn_comms_task(bidi_sender, std::move(firefox_start_sender), std::move(status_receiver),
                                     device_config));
    // The NFC reader task starts before the Stream Deck task, both before
    // the task that forwards their events.
    auto input_devices = spawn_input_device_tasks(std::move(input_sender));
    tasks.push_back(spawn_input_task(std::move(input_receiver), std::move(bidi_sender), device_config));
    tasks.push_back(std::move(input_devices.nfc));
    tasks.push_back(std::move(input_devices.desk));

    std::vector<kiosk_runtime::JoinOutcome<Status>> outcomes;
    for (auto& task : tasks) outcomes.push_back(co_await task.join());
    co_return examine_task_outcomes(std::move(outcomes));
}

}  // namespace
}  // namespace ruzurizura

int main() {
    std::unique_ptr<kiosk_runtime::Runtime> runtime;
    try {
        runtime = std::make_unique<kiosk_runtime::Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::_Exit(101);
    }
    kiosk_runtime::log::install_from_environment();
    kiosk_runtime::Status result = runtime->block_on(ruzurizura::run_daemon());
    std::fflush(stdout);
    std::cerr << "Error: " << result.error().text() << std::endl;
    // Tasks may still hold threads (device runs); end without tearing down.
    std::_Exit(1);
}
