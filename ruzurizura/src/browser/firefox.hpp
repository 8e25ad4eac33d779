// The Firefox supervisor: starts the kiosk browser (Firefox inside the cage
// compositor) once the first configuration has arrived, waits for it to end
// and starts it again, for as long as the daemon runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/bidi_client.hpp"
#include "browser/browser_link.hpp"
#include "browser/browser_requests.hpp"
#include "channel.hpp"
#include "device/child_process.hpp"
#include "error.hpp"
#include "browser/local_pages.hpp"
#include "browser/previous_browser.hpp"
#include "runtime_state.hpp"
#include "stop_request.hpp"
#include "task.hpp"

namespace ruzurizura {

// Pause after the browser process has ended.
inline constexpr std::chrono::seconds FIREFOX_RESTART_DELAY{2};
// A failed launch waits 2 s per consecutive failure, at most this long.
inline constexpr std::chrono::seconds LAUNCH_RETRY_CAP{30};

// How the supervisor runs and what it shares with the rest of the daemon.
struct FirefoxTaskSettings {
    // The length of one second of the supervisor's pauses. The daemon keeps
    // real seconds; tests shrink it so that the retry schedule runs quickly
    // while the logged figures stay the same.
    std::chrono::steady_clock::duration second = std::chrono::seconds(1);
    // How long the browser gets after SIGTERM when the daemon ends it.
    std::chrono::steady_clock::duration kill_grace = BROWSER_KILL_GRACE;
    // The daemon's end: the supervisor then ends the browser it started.
    StopReceiver stop = std::nullopt;
    // Where the pid of each browser started is kept, for a later daemon to
    // end a browser this one left running.
    std::optional<std::filesystem::path> pid_file = std::nullopt;
    // Shared with the browser control task: each browser opens with the
    // page to show, the control task learns which browser runs (the only
    // one whose debugging port it talks to), and a browser the control task
    // finds silent is ended (its whole process group, SIGKILL after
    // SILENT_BROWSER_KILL_GRACE) and started again.
    BrowserLink link = {};
    // The kiosk's own pages: the only file: pages a browser opens with.
    std::filesystem::path content_folder = content_folder_from_environment();
    // Where the supervisor looks (port_owner.hpp), once the control task
    // has had a browser ended, whether another program holds the debugging
    // port `port`: while one does, each new browser would be ended in turn,
    // so the pause before the next grows as after failed launches. None: no
    // check, the pause stays FIREFOX_RESTART_DELAY.
    std::optional<std::filesystem::path> proc_root = std::filesystem::path("/proc");
    std::uint16_t port = REMOTE_DEBUGGING_PORT;
};

// A started browser process (cage), leader of its own process group.
// Dropping the handle neither kills nor signals the process; the supervisor
// ends it when the daemon ends.
using BrowserProcess = ChildProcess;

// How long a browser that no longer answers gets after SIGTERM: its main
// process cannot act on it, only the compositor can.
inline constexpr std::chrono::seconds SILENT_BROWSER_KILL_GRACE{1};

// `cage -- firefox --kiosk --remote-debugging-port=9222 <page> --no-remote`:
// the page to show when it is an http or https URL, or one of the kiosk's
// own pages in `content_folder` (is_local_page); about:blank otherwise
// (none yet, a javascript: URL, any other file: URL, anything Firefox might
// read as an option or a file name). The URL stays one argument.
std::vector<std::string> browser_command_line(std::string_view page, const std::filesystem::path& content_folder = {});

// Starts browser_command_line(page) with cage from the search path and
// MOZ_ENABLE_WAYLAND=1 added to the environment. Returns once the process
// exists; the browser may not be ready yet.
kiosk_runtime::Result<BrowserProcess> launch_browser(std::string_view page = {},
                                                    const std::filesystem::path& content_folder = {});

// Logs "starting Firefox task" and starts the supervisor, which launches
// the browser once `start` fires. It ends with "Firefox start signal
// channel closed" when the signal is dropped unfired, and with success once
// `settings.stop` fires: then it has ended the browser it started (SIGTERM
// to cage's process group, SIGKILL after the grace). With a `pid_file` it
// first ends a browser that an earlier daemon left running and keeps the
// pid of each browser it starts there.
kiosk_runtime::JoinHandle<kiosk_runtime::Status> spawn_firefox_task(kiosk_runtime::OneshotReceiver start,
                                                                BidiSender bidi, RuntimeState state,
                                                                FirefoxTaskSettings settings = {});

}  // namespace ruzurizura
