#include "command_handler.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "log.hpp"

extern char** environ;

namespace ruzurizura {
namespace {

const auto logger = kiosk_input::log::module_logger("ruzurizura::command_handler");

Error os_error(int code) { return Error(std::system_category().message(code)); }

// Owns posix_spawn's file actions for the life of one spawn call.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

struct WaitResult {
    int status = 0;
    int error = 0;
};

WaitResult wait_for_child(pid_t pid) {
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid) return {status, 0};
        if (errno != EINTR) return {0, errno};
    }
}

}  // namespace

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        const char* abbrev = sigabbrev_np(sig);
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(wait_status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unrecognised wait status: {}", wait_status);
}

Awaitable<Status> run_systemctl(std::string verb) {
    const auto failed = [&](int code) {
        return os_error(code).context(fmt::format("failed to run systemctl {}", verb));
    };

    SpawnActions actions;
    if (int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0); rc != 0)
        co_return failed(rc);
    std::string program = "systemctl";
    char* argv[] = {program.data(), verb.data(), nullptr};
    pid_t pid = 0;
    if (int rc = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv, environ); rc != 0)
        co_return failed(rc);

    // waitpid blocks, so it runs on the blocking pool rather than on a
    // worker thread; the comms task is suspended meanwhile.
    auto outcome = co_await kiosk_input::spawn_blocking([pid] { return wait_for_child(pid); }).join();
    if (!outcome.joined()) co_return Error(outcome.join_error().description()).context(
        fmt::format("failed to run systemctl {}", verb));
    const WaitResult waited = outcome.value();
    if (waited.error != 0) co_return failed(waited.error);
    if (!(WIFEXITED(waited.status) && WEXITSTATUS(waited.status) == 0))
        co_return Error(fmt::format("systemctl {} exited with status {}", verb, exit_status_text(waited.status)));
    co_return Status{};
}

Awaitable<Status> handle_command(DeviceCommand command, std::string display_url, BidiSender& bidi_sender) {
    switch (command) {
    case DeviceCommand::UrlChange:
        KLOG_DEBUG(logger, "handling UrlChange command for {}", display_url);
    {
        // A named request: GCC mishandles converted temporaries in co_await
        // operands.
        BidiRequest request = Navigate{display_url};
        const bool sent = co_await bidi_sender.send(std::move(request));
        if (!sent) co_return Error("BiDi task channel closed");
        co_return Status{};
    }
    case DeviceCommand::Restart:
        KLOG_INFO(logger, "handling Restart command, exiting vornkioskd");
        // The service manager starts the daemon again; nothing is torn down
        // (the browser keeps running), but the line must reach the journal.
        logger->flush();
        std::fflush(stdout);
        std::_Exit(0);
    case DeviceCommand::Shutdown:
        KLOG_INFO(logger, "handling Shutdown command");
        co_return co_await run_systemctl("poweroff");
    case DeviceCommand::Reboot:
        KLOG_INFO(logger, "handling Reboot command");
        co_return co_await run_systemctl("reboot");
    }
    co_return Error(fmt::format("unknown device command {}", static_cast<int>(command)));
}

}  // namespace ruzurizura
