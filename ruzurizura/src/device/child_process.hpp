// Child processes of the daemon (the browser's compositor, systemctl): how
// they start and how their end is awaited without holding a thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "runtime_names.hpp"

namespace ruzurizura {

// How a child ended, as waitpid reports it.
struct ExitStatus {
    int wait_status = 0;

    bool success() const;
    // "exit status: 1", "signal: 9 (SIGKILL)".
    std::string text() const;
};

// The platform's description of a wait status: "exit status: 1",
// "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(int wait_status);

struct ChildOptions {
    // Extra environment entries ("NAME=value") that replace any of the same
    // name in the daemon's environment.
    std::vector<std::string> environment;
    // Lead a process group of its own, so that a signal to the group
    // reaches everything the child starts.
    bool own_process_group = false;
};

// A started child. Dropping the handle neither kills nor signals the
// process; a child that is never waited for stays a zombie until the daemon
// ends.
class ChildProcess {
public:
    ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Waits until the process has ended and reaps it. Fails only when the
    // platform cannot tell (the error text of the failed call).
    Awaitable<Result<ExitStatus>> wait();

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

// Starts `argv[0]` from the search path with default signal handling, an
// empty signal mask, standard input on the null device, standard output and
// error shared with the daemon, and no other descriptor of the daemon's.
// Fails with the platform's text ("No such file or directory").
Result<ChildProcess> spawn_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace ruzurizura
