// The daemon's task set, wired together: the browser's supervisor, the
// browser control task, the comms task, input forwarding and the two input
// device tasks, the setup screen while no server is set, the service
// manager's notifications, and the end: which task ended first, and the
// browser ended on the way out. The entry point reads the parts from the
// process's environment; the benches and whole-system tests give their own
// (the peers' addresses, the input transports, the timings).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "browser/browser_control.hpp"
#include "browser/firefox.hpp"
#include "device/device_config.hpp"
#include "device/service_manager.hpp"
#include "server/comms.hpp"
#include "server/input.hpp"
#include "server/setup_screen.hpp"
#include "task_set.hpp"

namespace ruzurizura {

// What the daemon is made of beyond its own wiring. The channels between
// the tasks, the browser link, the stop signals of the browser's two tasks
// and the health shared with the service manager are the wiring's own: the
// settings' members for them are set by run_daemon.
struct DaemonParts {
    // The management server; none: the setup screen until one is set.
    std::optional<DeviceConfig> config;
    // Where the setup screen looks for a server (its content folder is
    // `content_folder`).
    SetupScreenSettings setup = {};
    // The kiosk's own pages, for the supervisor, the control task and the
    // setup screen.
    std::filesystem::path content_folder;
    // The comms task's timings, saved page and health reports (not
    // `health`).
    CommsSettings comms = {};
    // The supervisor's timings and pid file (not `stop`, `link`,
    // `content_folder`).
    FirefoxTaskSettings firefox = {};
    // Where the control task finds the browser and its timings (not `stop`,
    // `link`, `firefox_start`, `health`, `content_folder`).
    BidiTaskSettings browser_control = {};
    // The NFC reader and Stream Deck tasks.
    InputTaskStarters input = device_input_tasks();
    // systemd's notification socket and watchdog, when it gave them.
    std::optional<ServiceNotifySettings> service;
    // Completes when the daemon's end is asked for from outside (SIGTERM,
    // SIGINT), with the signal's number; called anew for each wait, so it
    // must not lose a request made between two waits. Required.
    std::function<Awaitable<int>()> stop_request;
};

// The daemon's tasks, by name; the ones that run only once a server is set
// are none until then.
struct DaemonTasks {
    TaskMember firefox;
    TaskMember browser_control;
    std::optional<TaskMember> comms = std::nullopt;
    std::optional<TaskMember> input_forwarding = std::nullopt;
    std::optional<TaskMember> nfc_input = std::nullopt;
    std::optional<TaskMember> stream_deck_input = std::nullopt;

    // The members that run, in the order they started.
    std::vector<TaskMember> running() const;
};

// Starts the task set and runs it until its first task ends or a stop is
// asked for; with no server set, the setup screen runs first, beside the
// browser's two tasks. Logs that end's report at ERROR, tells the service
// manager STOPPING=1, then ends the browser control task (its session
// within BIDI_SESSION_END_LIMIT) and the supervisor (the browser within its
// kill grace), a bounded wait for each. Returns how the process ends.
Awaitable<DaemonEnd> run_daemon(DaemonParts parts);

}  // namespace ruzurizura
