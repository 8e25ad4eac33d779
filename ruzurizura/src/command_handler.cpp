#include "command_handler.hpp"

#include <fmt/format.h>

#include "child_process.hpp"
#include "log.hpp"
#include "url_rules.hpp"

namespace ruzurizura {
namespace {

const auto logger = kiosk_runtime::log::module_logger("ruzurizura::command_handler");

}  // namespace

Awaitable<Status> run_systemctl(std::string verb) {
    const std::string context = fmt::format("failed to run systemctl {}", verb);
    auto child = spawn_child({"systemctl", verb});
    if (!child) co_return std::move(child).error().context(context);
    auto ended = co_await child->wait();
    if (!ended) co_return std::move(ended).error().context(context);
    if (!ended->success())
        co_return Error(fmt::format("systemctl {} exited with status {}", verb, ended->text()));
    co_return Status{};
}

namespace {

Awaitable<Result<CommandOutcome>> done_after(Awaitable<Status> work) {
    Status status = co_await std::move(work);
    if (!status) co_return std::move(status).error();
    co_return CommandOutcome::Done;
}

}  // namespace

Awaitable<Result<CommandOutcome>> handle_command(DeviceCommand command, std::string display_url,
                                                 BidiSender& bidi_sender) {
    switch (command) {
    case DeviceCommand::UrlChange:
        KLOG_DEBUG(logger, "handling UrlChange command for {}", without_credentials(display_url));
    {
        // A named request: GCC mishandles converted temporaries in co_await
        // operands.
        BidiRequest request = Navigate{display_url};
        const bool sent = co_await bidi_sender.send(std::move(request));
        if (!sent) co_return Error("BiDi task channel closed");
        co_return CommandOutcome::Done;
    }
    case DeviceCommand::Restart:
        KLOG_INFO(logger, "handling Restart command, exiting vornkioskd");
        co_return CommandOutcome::Restart;
    case DeviceCommand::Shutdown:
        KLOG_INFO(logger, "handling Shutdown command");
        co_return co_await done_after(run_systemctl("poweroff"));
    case DeviceCommand::Reboot:
        KLOG_INFO(logger, "handling Reboot command");
        co_return co_await done_after(run_systemctl("reboot"));
    }
    co_return Error(fmt::format("unknown device command {}", static_cast<int>(command)));
}

}  // namespace ruzurizura
