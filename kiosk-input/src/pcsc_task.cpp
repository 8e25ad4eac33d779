#include "pcsc_task.hpp"

namespace kiosk_input {
namespace {

const auto logger = log::module_logger("kiosk_input::pcsc_task");

}  // namespace

// Reader access lands with the PC/SC layer.
Status pcsc_run(InputSender) { return Error("no PC/SC readers found"); }

JoinHandle<void> spawn_pcsc_task(InputSender sender) {
    RunReports reports{
        [] { KLOG_WARN(logger, "NFC task exited without an error"); },
        [](const std::string& text) { KLOG_WARN(logger, "NFC task failed: {}", text); },
        [](const std::string& what) { KLOG_ERROR(logger, "NFC blocking task panicked or was cancelled: {}", what); },
    };
    return spawn(supervise(pcsc_run, std::move(sender), std::move(reports)));
}

}  // namespace kiosk_input
