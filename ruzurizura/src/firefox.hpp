// The Firefox supervisor: starts the kiosk browser (Firefox inside the cage
// compositor) once the first configuration has arrived, waits for it to end
// and starts it again, for as long as the daemon runs.
#pragma once

#include <chrono>
#include <string>

#include "bidi.hpp"
#include "channel.hpp"
#include "child_process.hpp"
#include "error.hpp"
#include "runtime_state.hpp"
#include "task.hpp"

namespace ruzurizura {

// Pause after the browser process has ended.
inline constexpr std::chrono::seconds FIREFOX_RESTART_DELAY{2};
// A failed launch waits 2 s per consecutive failure, at most this long.
inline constexpr std::chrono::seconds LAUNCH_RETRY_CAP{30};

// The length of one second of the supervisor's pauses. The daemon keeps real
// seconds; tests shrink it so that the retry schedule runs quickly while the
// logged figures stay the same.
struct FirefoxTaskTiming {
    std::chrono::steady_clock::duration second = std::chrono::seconds(1);
};

// A started browser process (cage). Dropping the handle neither kills nor
// signals the process.
using BrowserProcess = ChildProcess;

// Starts `cage -- firefox --kiosk --remote-debugging-port=9222 about:blank
// --no-remote` with cage from the search path and MOZ_ENABLE_WAYLAND=1 added
// to the environment. Returns once the process exists; the browser may not
// be ready yet.
kiosk_runtime::Result<BrowserProcess> launch_browser();

// Logs "starting Firefox task" and starts the supervisor. It ends only with
// "Firefox start signal channel closed" when the signal is dropped unfired.
kiosk_runtime::JoinHandle<kiosk_runtime::Status> spawn_firefox_task(kiosk_runtime::OneshotReceiver start,
                                                                BidiSender bidi, RuntimeState state);
kiosk_runtime::JoinHandle<kiosk_runtime::Status> spawn_firefox_task(kiosk_runtime::OneshotReceiver start,
                                                                BidiSender bidi, RuntimeState state,
                                                                FirefoxTaskTiming timing);

}  // namespace ruzurizura
