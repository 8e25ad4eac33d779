// The browser a daemon leaves behind when it ends without cleaning up
// (SIGKILL, a crash): its compositor's pid is kept in a file of the runtime
// directory, so that the next daemon can end it before it starts its own.
// Without that the old browser holds the debugging port and its BiDi
// session, and the new daemon's browser can neither listen nor be driven.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_names.hpp"

namespace ruzurizura {

// Used when the service manager gives no RUNTIME_DIRECTORY.
inline constexpr const char* DEFAULT_RUNTIME_DIRECTORY = "/run/ruzurizura";
inline constexpr const char* BROWSER_PID_FILE_NAME = "browser.pid";
// How long a browser's process group gets after SIGTERM before SIGKILL.
inline constexpr std::chrono::seconds BROWSER_KILL_GRACE{5};

// The pid file in `runtime_directory` (RUNTIME_DIRECTORY's value: one or
// more directories separated by ":", the first is used), else in
// DEFAULT_RUNTIME_DIRECTORY.
std::filesystem::path browser_pid_file_in(const char* runtime_directory);
// The same for this process's environment.
std::filesystem::path browser_pid_file();

// Whether a NUL-separated command line (/proc/PID/cmdline) is a browser of
// this daemon: a program named cage whose arguments hold the daemon's
// --remote-debugging-port. Anything else under a reused pid is left alone.
bool is_kiosk_browser_command_line(std::string_view command_line);

// Whether the process `pid`, as /proc describes it (`stat`: /proc/PID/stat,
// `status`: /proc/PID/status), leads its own process group and runs with
// `uid` as its real and effective user: only such a browser is ended, so
// that a reused pid can never turn the daemon on another user's processes
// or on a group that the pid does not lead. A daemon run as root (`uid` 0,
// by hand or by a test, whose browser runs as the kiosk's user) may end a
// group leader of any user; the command line check above still holds.
bool may_end_process_group(pid_t pid, std::string_view stat, std::string_view status, uid_t uid);

// The pid a file holds (decimal, optional trailing newline), if it is one.
std::optional<pid_t> parse_pid_file(std::string_view text);

// Writes `pid` to `file`, creating its directory, through a temporary file
// made anew beside it (never through a link, mode 0600); on failure the
// reason.
Status record_browser_pid(const std::filesystem::path& file, pid_t pid);
void forget_browser_pid(const std::filesystem::path& file);

// Whether any process of the group `pgid` is still alive (not a zombie).
bool process_group_alive(pid_t pgid);

// SIGTERM to the process group `pgid`, SIGKILL once `grace` has passed with
// a member still alive; returns when none is alive, or `grace` after SIGKILL.
Awaitable<void> end_process_group(pid_t pgid, std::chrono::steady_clock::duration grace = BROWSER_KILL_GRACE);

// Ends the browser that the pid file names, if it is still one of ours (a
// cage with the debugging port, leading its process group, run by this
// daemon's user, `daemon_user`): SIGTERM to its process group, SIGKILL
// after `grace`; then forgets it.
// Logs what it does; never fails.
Awaitable<void> end_previous_browser(const std::filesystem::path& file,
                                     std::chrono::steady_clock::duration grace = BROWSER_KILL_GRACE,
                                     uid_t daemon_user = ::geteuid());

}  // namespace ruzurizura
