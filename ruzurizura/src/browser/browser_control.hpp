// The browser control task: the one place through which the daemon acts on
// the page Firefox shows. Other tasks send it BidiRequests and go on; it
// takes every request in at once and owns the page the kiosk should show:
// the latest navigation asked for (by the server or an input action), kept
// shown through failures and browser relaunches.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "browser/bidi_client.hpp"
#include "browser/browser_link.hpp"
#include "browser/browser_requests.hpp"
#include "error.hpp"
#include "browser/local_pages.hpp"
#include "browser/page_rules.hpp"
#include "runtime_state.hpp"
#include "stop_request.hpp"
#include "task.hpp"

namespace ruzurizura {

class ServiceHealth;

// Pause between a failed attempt and the next connection.
inline constexpr std::chrono::milliseconds BIDI_RETRY_PAUSE{250};

// When the daemon ends: how long ending the BiDi session may take.
inline constexpr std::chrono::milliseconds BIDI_SESSION_END_LIMIT{2000};

// How often the shown page is checked while nothing else is done, and how
// long one check may take.
inline constexpr std::chrono::seconds WATCHDOG_INTERVAL{15};
inline constexpr std::chrono::seconds WATCHDOG_DEADLINE{5};

// How long the browser may leave a session.new unanswered before it is
// ended: Firefox answers once its first window is up, which takes seconds
// on a board and a minute or more on an emulated machine.
inline constexpr std::chrono::seconds SESSION_NEW_LIMIT{120};

// How long the running browser's remote agent may stay out of reach (no
// connection to it opens, operation after operation) before the browser is
// ended: as long as it may take to answer session.new.
inline constexpr std::chrono::seconds AGENT_UNREACHABLE_LIMIT = SESSION_NEW_LIMIT;

// How often, while a page is watched, the kernel's view of the browser's
// processes is read (see browser_processes.hpp): a tab process that ended,
// a stopped main process or a tab process that keeps a core busy has the
// page checked at once.
inline constexpr std::chrono::seconds PROCESS_READING_INTERVAL{1};

// Where the task finds the browser, how long an operation may take, and
// what it shares with the rest of the daemon; the daemon uses the default
// timings, tests point it at their own peer.
struct BidiTaskSettings {
    std::uint16_t port = REMOTE_DEBUGGING_PORT;
    std::chrono::steady_clock::duration operation_timeout = BIDI_OPERATION_TIMEOUT;
    RetryPauses retry = {};
    std::chrono::steady_clock::duration watchdog_interval = WATCHDOG_INTERVAL;
    std::chrono::steady_clock::duration watchdog_deadline = WATCHDOG_DEADLINE;
    std::chrono::steady_clock::duration session_new_limit = SESSION_NEW_LIMIT;
    // The daemon's end: the task then ends its session (see spawn_bidi_task).
    StopReceiver stop = std::nullopt;
    // Shared with the supervisor: the page a new browser opens with, and
    // the request to end a browser that has stopped answering.
    BrowserLink link = {};
    // The supervisor's start, fired at the first StartBrowser request.
    std::optional<kiosk_runtime::OneshotSender> firefox_start = std::nullopt;
    // Told of the task's progress (the service manager's watchdog); none:
    // nobody is told.
    std::shared_ptr<ServiceHealth> health = nullptr;
    // The kiosk's own pages: the only file: pages shown (is_local_page).
    std::filesystem::path content_folder = content_folder_from_environment();
    // Where the owner of the debugging port is looked up before each new
    // session (see port_owner.hpp): a port that the browser in the link
    // does not hold is never asked for one, and that browser is ended.
    // None: no check, for tests whose peer is the test process itself.
    std::optional<std::filesystem::path> proc_root = std::filesystem::path("/proc");
    std::chrono::steady_clock::duration unreachable_limit = AGENT_UNREACHABLE_LIMIT;
    // Under proc_root; none (or no proc_root): the page is checked only at
    // its interval.
    std::chrono::steady_clock::duration process_interval = PROCESS_READING_INTERVAL;
};

// Logs "starting BiDi task" and starts the task. While the browser runs and
// a page is shown, it checks the page every watchdog_interval, and at once
// when the browser's processes call for it (read every process_interval;
// see judge_processes), and acts on what it finds (see judge_page_check):
// it shows a lost page again (ending first a tab process whose script runs
// on), and asks the supervisor, through the link, to end a browser that
// stays silent (or is silent and stopped), or whose page stays lost
// however often it is shown again, whose remote agent stays out of reach
// for unreachable_limit, or whose debugging port another program holds. It ends with success once every sender is
// gone, or once `stop` fires (then within BIDI_SESSION_END_LIMIT, having
// ended its BiDi session if it can).
kiosk_runtime::JoinHandle<kiosk_runtime::Status> spawn_bidi_task(BidiReceiver requests, RuntimeState state,
                                                             BidiTaskSettings settings = {});

}  // namespace ruzurizura
