// Carries out the device command of a configuration reply: a URL change
// becomes a Navigate request for the browser control task; the power
// commands end the daemon or hand the machine to the service manager.
#pragma once

#include <string>

#include "bidi.hpp"
#include "client.hpp"
#include "error.hpp"
#include "task.hpp"

namespace ruzurizura {

using kiosk_input::Awaitable;
using kiosk_input::Status;

// Returns once the command's work is done (for UrlChange: once Navigate is
// queued, not shown). Restart never returns: the process ends with status 0.
Awaitable<Status> handle_command(DeviceCommand command, std::string display_url, BidiSender& bidi_sender);

// Runs "systemctl <verb>" from the search path with standard input on the
// null device and waits for it on the blocking pool.
Awaitable<Status> run_systemctl(std::string verb);

// The platform's description of a wait status: "exit status: 1",
// "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status);

}  // namespace ruzurizura
