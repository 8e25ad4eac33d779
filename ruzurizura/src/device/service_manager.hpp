// The daemon as its service manager sees it, through systemd's notification
// protocol: readiness once the tasks run, a watchdog kept alive only while
// the daemon does its work, and a one-line status for `systemctl status`.
// Without NOTIFY_SOCKET (the daemon run by hand, or by a test) nothing here
// sends anything and the daemon runs as it would without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "runtime_names.hpp"
#include "runtime_state.hpp"

namespace ruzurizura {

// A watched task counts as stalled once it has been busy this long: longer
// than any of its steps may take within their own deadlines.
inline constexpr std::chrono::seconds TASK_STALL_LIMIT{180};
// How often the status line is sent when systemd asks for no watchdog.
inline constexpr std::chrono::seconds STATUS_INTERVAL{10};
// Outside text in the status line (the page's address) is cut to this.
inline constexpr std::size_t STATUS_URL_LIMIT = 160;

// The service manager's notification socket: a datagram socket named by
// NOTIFY_SOCKET, a path or, after "@", an abstract name.
class NotifySocket {
public:
    // None when `value` is absent, empty, or no socket address.
    static std::optional<NotifySocket> from(const char* value);
    // Sends one notification ("READY=1\nSTATUS=…"); false when it could not.
    bool send(std::string_view message) const;

private:
    sockaddr_un address_{};
    socklen_t length_ = 0;
};

// How often systemd expects WATCHDOG=1, from WATCHDOG_USEC and WATCHDOG_PID
// (which must be absent or this process): none when it expects none.
std::optional<std::chrono::microseconds> watchdog_timeout(const char* usec, const char* pid, pid_t self);

// The progress of one watched task: busy from when it began its current
// step, or idle while it waits for work from outside (no limit applies).
class TaskProgress {
public:
    // The task begins a step, now.
    void busy();
    // The task waits for work.
    void idle();
    // How long it has been busy at `now`; zero while idle.
    std::chrono::steady_clock::duration busy_for(std::chrono::steady_clock::time_point now) const;

private:
    static constexpr std::int64_t IDLE = INT64_MIN;
    std::atomic<std::int64_t> busy_since_{IDLE};
};

struct PollOutcome {
    bool ok = false;
    std::chrono::steady_clock::time_point at;
};

// What the watched tasks tell the service manager's side of the daemon.
class ServiceHealth {
public:
    TaskProgress comms;
    TaskProgress browser_control;
    // While the setup screen is up (no server, no comms task): the status
    // line says so. The comms task's progress then stays idle, so the
    // watchdog watches the browser control task alone.
    std::atomic<bool> setup_screen{false};
    // While it is up: whether it is because the boot partition, where the
    // server's address would be, is not mounted.
    std::atomic<bool> boot_partition_unmounted{false};

    void poll_ended(bool ok);
    std::optional<PollOutcome> last_poll() const;

private:
    mutable std::mutex lock_;
    std::optional<PollOutcome> last_poll_;
};

// The status line: "showing https://…; last poll ok 4 s ago; browser up 2 h".
std::string status_line(const RuntimeStatus& status, std::optional<PollOutcome> poll,
                        std::chrono::steady_clock::time_point now);

// A span of time as a person reads it at a glance: "4 s", "12 min", "3 h", "2 d".
std::string rough_duration(std::chrono::steady_clock::duration span);

struct ServiceNotifySettings {
    NotifySocket socket;
    // systemd's watchdog time-out; none: the status line alone, every
    // STATUS_INTERVAL.
    std::optional<std::chrono::microseconds> watchdog;
    std::chrono::steady_clock::duration stall_limit = TASK_STALL_LIMIT;
};

// The settings systemd gives in the environment (NOTIFY_SOCKET,
// WATCHDOG_USEC, WATCHDOG_PID), which leave it: none without a socket.
// Call before any thread starts.
std::optional<ServiceNotifySettings> take_service_notify_settings();

// Sends READY=1 with the first status line, then the status line at every
// turn, with WATCHDOG=1 (three times per time-out) only while the comms task
// and the browser control task have not stalled. Runs on the daemon's event
// loop, so a loop that stops turning stops the pings too. Logs one WARN when
// a task stalls and one INFO when it works again.
Awaitable<void> notify_service_manager(ServiceNotifySettings settings, std::shared_ptr<ServiceHealth> health,
                                       RuntimeState state);

}  // namespace ruzurizura
