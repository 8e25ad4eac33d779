#include "desk_task.hpp"

namespace kiosk_input {
namespace {

const auto logger = log::module_logger("kiosk_input::desk_task");

}  // namespace

// Device access lands with the Stream Deck protocol.
Status desk_run(InputSender) { return Error("No Stream Deck found"); }

JoinHandle<void> spawn_desk_task(InputSender sender) {
    RunReports reports{
        [] { KLOG_WARN(logger, "StreamDeck task exited without an error"); },
        [](const std::string& text) { KLOG_WARN(logger, "StreamDeck task failed: {}", text); },
        [](const std::string& what) { KLOG_ERROR(logger, "StreamDeck blocking task panicked or was cancelled: {}", what); },
    };
    return spawn(supervise(desk_run, std::move(sender), std::move(reports)));
}

}  // namespace kiosk_input
