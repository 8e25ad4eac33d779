#include "kiosk_input.hpp"

#include <memory>
#include <optional>

namespace kiosk_input {

Awaitable<void> supervise(DeviceRun run, InputSender sender, RunReports reports,
                          std::chrono::steady_clock::duration pause) {
    // The run object is shared with the worker thread rather than copied per
    // run: a run that keeps state between runs sees it, and a run still on
    // its thread when this supervisor is aborted keeps its object alive.
    auto shared_run = std::make_shared<DeviceRun>(std::move(run));
    std::optional<std::string> last_failure;
    for (;;) {
        // Named, not created inside the co_await expression: GCC 12
        // destroys the captures of a lambda made there twice, which here
        // would drop the cloned sender twice.
        auto device_run = [shared_run, device_sender = sender]() mutable {
            return (*shared_run)(std::move(device_sender));
        };
        auto running = spawn_blocking(std::move(device_run));
        auto outcome = co_await running.join();
        if (!outcome.joined()) {
            reports.panicked(outcome.join_error().description());
        } else if (outcome.value().ok()) {
            reports.exited();
            last_failure.reset();
        } else {
            auto text = outcome.value().error().text();
            if (last_failure != text) {
                reports.failed(text);
                last_failure = std::move(text);
            }
        }
        co_await sleep_for(pause);
    }
}

}  // namespace kiosk_input
