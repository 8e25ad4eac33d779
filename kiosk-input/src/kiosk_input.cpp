#include "kiosk_input.hpp"

#include <optional>

namespace kiosk_input {

Awaitable<void> supervise(DeviceRun run, InputSender sender, RunReports reports,
                          std::chrono::steady_clock::duration pause) {
    std::optional<std::string> last_failure;
    for (;;) {
        auto outcome = co_await spawn_blocking([run, device_sender = sender]() mutable {
                           return run(std::move(device_sender));
                       }).join();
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
