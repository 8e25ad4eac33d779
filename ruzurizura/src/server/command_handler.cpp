#include "server/command_handler.hpp"

#include <signal.h>

#include <memory>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "device/child_process.hpp"
#include "log.hpp"
#include "server/url_rules.hpp"

namespace ruzurizura {
namespace {

namespace asio = boost::asio;

const auto command_handler_log = kiosk_runtime::log::module_logger("ruzurizura::command_handler");

}  // namespace

Awaitable<Status> run_systemctl(std::string verb, std::chrono::milliseconds limit) {
    const std::string context = fmt::format("failed to run systemctl {}", verb);
    // Its own group, so that the kill at the limit reaches whatever it
    // started as well.
    auto child = spawn_child({"systemctl", verb}, ChildOptions{.own_process_group = true});
    if (!child) co_return std::move(child).error().context(context);
    // The kill runs on this coroutine's strand: once the wait below has
    // reaped the child, `reaped` keeps a late expiry from signalling a
    // process group whose number may have been reused.
    struct Watch {
        bool reaped = false;
        bool killed = false;
    };
    auto watch = std::make_shared<Watch>();
    // Named, not built inside an expression that suspends: GCC may destroy
    // such a temporary twice.
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto kill_at_limit = [watch, group = child->pid()](const boost::system::error_code& ec) {
        if (ec || watch->reaped) return;
        watch->killed = true;
        ::kill(-group, SIGKILL);
    };
    timer.async_wait(asio::bind_executor(executor, std::move(kill_at_limit)));
    auto ended = co_await child->wait();
    watch->reaped = true;
    timer.cancel();
    if (watch->killed) co_return Error(fmt::format("systemctl {} did not end within {} ms", verb, limit.count()));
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
                                                 BidiSender& bidi_sender, std::chrono::milliseconds systemctl_limit) {
    switch (command) {
    case DeviceCommand::UrlChange:
        KLOG_DEBUG(command_handler_log, "handling UrlChange command for {}", without_credentials(display_url));
    {
        // A named request: GCC mishandles converted temporaries in co_await
        // operands.
        BidiRequest request = Navigate{display_url};
        const bool sent = co_await bidi_sender.send(std::move(request));
        if (!sent) co_return Error("BiDi task channel closed");
        co_return CommandOutcome::Done;
    }
    case DeviceCommand::Restart:
        KLOG_INFO(command_handler_log, "handling Restart command, exiting vornkioskd");
        co_return CommandOutcome::Restart;
    case DeviceCommand::Shutdown:
        KLOG_INFO(command_handler_log, "handling Shutdown command");
        co_return co_await done_after(run_systemctl("poweroff", systemctl_limit));
    case DeviceCommand::Reboot:
        KLOG_INFO(command_handler_log, "handling Reboot command");
        co_return co_await done_after(run_systemctl("reboot", systemctl_limit));
    }
    co_return Error(fmt::format("unknown device command {}", static_cast<int>(command)));
}

}  // namespace ruzurizura
