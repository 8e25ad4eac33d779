// Carries out the device command of a configuration reply: a URL change
// becomes a Navigate request for the browser control task; the power
// commands end the daemon or hand the machine to the service manager.
#pragma once

#include <string>

#include "browser_requests.hpp"
#include "client.hpp"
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

// Returns once the command's work is done (for UrlChange: once Navigate is
// handed over, not shown).
Awaitable<Result<CommandOutcome>> handle_command(DeviceCommand command, std::string display_url,
                                                 BidiSender& bidi_sender);

// Runs "systemctl <verb>" from the search path as a child process and waits
// for it to end.
Awaitable<Status> run_systemctl(std::string verb);

}  // namespace ruzurizura
