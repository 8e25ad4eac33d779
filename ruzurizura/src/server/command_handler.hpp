// Carries out the device command of a configuration reply: a URL change
// becomes a Navigate request for the browser control task; the power
// commands end the daemon or hand the machine to the service manager.
#pragma once

#include <chrono>
#include <string>

#include "browser/browser_requests.hpp"
#include "server/client.hpp"
#include "error.hpp"
#include "task.hpp"

namespace ruzurizura {

using kiosk_runtime::Awaitable;
using kiosk_runtime::Status;

using kiosk_runtime::Result;

// What the daemon does after a command that was carried out.
enum class CommandOutcome {
    // Go on polling.
    Done,
    // End the daemon with exit status 0: the main routine ends the browser
    // and leaves the restart to the service manager. The handler never
    // ends the process itself, so that the main routine can clean up.
    Restart,
};

// How long systemctl may take before it is ended: polling waits for it.
// systemctl's own D-Bus calls give up after 25 s.
inline constexpr std::chrono::milliseconds SYSTEMCTL_TIMEOUT{30'000};

// Returns once the command's work is done (for UrlChange: once Navigate is
// handed over, not shown). `systemctl_limit` bounds a power command.
Awaitable<Result<CommandOutcome>> handle_command(DeviceCommand command, std::string display_url,
                                                 BidiSender& bidi_sender,
                                                 std::chrono::milliseconds systemctl_limit = SYSTEMCTL_TIMEOUT);

// Runs "systemctl <verb>" from the search path as a child process leading
// its own process group and waits for it to end. Once `limit` has passed,
// the group is killed (SIGKILL) and the run fails with "systemctl {verb}
// did not end within {limit} ms".
Awaitable<Status> run_systemctl(std::string verb, std::chrono::milliseconds limit = SYSTEMCTL_TIMEOUT);

}  // namespace ruzurizura
