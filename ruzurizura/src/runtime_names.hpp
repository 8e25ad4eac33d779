// The runtime's vocabulary, spoken throughout the daemon.
#pragma once

#include "error.hpp"
#include "task.hpp"

namespace ruzurizura {

using kiosk_runtime::Awaitable;
using kiosk_runtime::Error;
using kiosk_runtime::Result;
using kiosk_runtime::Status;

}  // namespace ruzurizura
