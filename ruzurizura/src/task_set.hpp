// The daemon's task set as its wiring (daemon.hpp) sees it: which task
// ended first, and what that end means for the process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runtime_names.hpp"

namespace ruzurizura {

// One long-running task of the daemon. None of them is meant to end while
// the daemon does its job; `ends_with_restart` marks the one whose
// successful end is the server's Restart command.
struct TaskMember {
    std::string name;
    kiosk_runtime::JoinHandle<Status> handle;
    bool ends_with_restart = false;
};

// How the process ends.
struct DaemonEnd {
    int exit_status = 1;
    // Written to standard error as "Error: " and the chain; absent for a
    // requested end.
    std::optional<Error> error;
    // Logged at ERROR when the end is reported: which task ended and why.
    std::optional<std::string> report;
};

// The end of the process once the task `name` has ended with `outcome`:
// its error unchanged, a join failure as "task join error: …", a success
// as "{name} task exited unexpectedly" unless it is the Restart.
DaemonEnd end_after_task(const std::string& name, bool ends_with_restart,
                         kiosk_runtime::JoinOutcome<Status> outcome);

// The end after a termination signal (SIGTERM, SIGINT): a requested stop,
// exit status 0, so that a service manager does not count it as a failure.
DaemonEnd end_after_signal(int signal_number);

// Waits until the first member ends, or `stop` completes first (a signal:
// it yields the signal number), and tells what that means. The members'
// handles stay valid for the caller.
Awaitable<DaemonEnd> wait_for_first_end(const std::vector<TaskMember>& members, Awaitable<int> stop);

}  // namespace ruzurizura
