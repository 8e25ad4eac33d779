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

using kiosk_runtime::Awaitable;
using kiosk_runtime::Status;

// Returns once the command's work is done (for UrlChange: once Navigate is
// queued, not shown). Restart never returns: the process ends with status 0.
Awaitable<Status> handle_command(DeviceCommand command, std::string display_url, BidiSender& bidi_sender);

// Runs "systemctl <verb>" from the search path as a child process and waits
// for it to end.
Awaitable<Status> run_systemctl(std::string verb);

}  // namespace ruzurizura
