/*
 * Remembers the browser's PID in a file, so that a later run can end a browser left behind.
 * record_browser_pid writes the file, and end_previous_browser reads it back and compares the
 * process's /proc entries with what a kiosk browser looks like, because the number may by then
 * belong to another program. Only a full match leads to end_process_group, which asks with
 * SIGTERM, waits, and then forces with SIGKILL. process_group_alive decides from /proc when the
 * waiting is over.
 */
#include "browser/previous_browser.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "browser/bidi_client.hpp"
#include "log.hpp"
#include "device/regular_file.hpp"
#include "text.hpp"

namespace ruzurizura {
namespace {

namespace fs = std::filesystem;

const auto previous_browser_log = kiosk_runtime::log::module_logger("ruzurizura::previous_browser");

constexpr std::chrono::milliseconds GROUP_POLL{100};

// Waits until no process of the group is alive, at most `limit`.
Awaitable<bool> group_ended_within(pid_t pgid, std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The group is looked at before the clock, so even a zero limit gets one look. With 250 ms the
    // looks come at about 0, 100, 200 and 300 ms.
    while (process_group_alive(pgid)) {
        if (std::chrono::steady_clock::now() >= until) co_return false;
        co_await kiosk_runtime::sleep_for(GROUP_POLL);
    }
    co_return true;
}

}  // namespace

fs::path browser_pid_file_in(const char* runtime_directory) {
    std::string directory = runtime_directory ? runtime_directory : "";
    // The variable may list several folders parted by colons: "/run/a:/run/b" gives "/run/a".
    // Unset and empty both fall back to the default.
    directory = directory.substr(0, directory.find(':'));
    if (directory.empty()) directory = DEFAULT_RUNTIME_DIRECTORY;
    return fs::path(directory) / BROWSER_PID_FILE_NAME;
}

fs::path browser_pid_file() { return browser_pid_file_in(std::getenv("RUNTIME_DIRECTORY")); }

bool is_kiosk_browser_command_line(std::string_view command_line) {
    // The arguments in /proc/PID/cmdline are parted by NUL bytes, so the first piece is the
    // program, "/usr/bin/cage" for example, of which only the last path segment counts.
    const std::string_view program = command_line.substr(0, command_line.find('\0'));
    const std::string_view name = program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1);
    if (name != "cage") return false;
    const std::string port = fmt::format("--remote-debugging-port={}", REMOTE_DEBUGGING_PORT);
    std::string_view rest = command_line;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        // The whole argument must be equal, so a port number that merely begins with the same
        // digits does not match.
        if (rest.substr(0, end) == port) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

std::optional<pid_t> parse_pid_file(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const auto pid = kiosk_runtime::parse_number<pid_t>(text);
    // The number is later negated for kill, where -1 would reach every process the daemon may
    // signal and 0 the daemon's own group.
    if (!pid || *pid <= 1) return std::nullopt;
    return pid;
}

Status record_browser_pid(const fs::path& file, pid_t pid) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Error(fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message()));
    return replace_file(file, fmt::format("{}\n", pid));
}

bool may_end_process_group(pid_t pid, std::string_view stat, std::string_view status, uid_t uid) {
    // stat: "PID (COMM) STATE PPID PGRP ...", COMM may hold anything.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return false;
    std::istringstream fields{std::string(stat.substr(close + 1))};
    char state = 0;
    long parent = 0, group = 0;
    // The process must lead its own group, since the signal goes to the group with this number.
    if (!(fields >> state >> parent >> group) || group != pid) return false;
    // status: "Uid:\treal\teffective\tsaved\tfilesystem".
    std::istringstream lines{std::string(status)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream ids(line.substr(4));
        long real = -1, effective = -1;
        if (!(ids >> real >> effective)) return false;
        // Root may signal any user's process; any other daemon user must match both the real and
        // the effective uid.
        return uid == 0 || (real == static_cast<long>(uid) && effective == static_cast<long>(uid));
    }
    return false;
}

void forget_browser_pid(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

bool process_group_alive(pid_t pgid) {
    // Signal 0 sends nothing and only asks whether the group exists. Any other error, such as a
    // lack of permission, still leaves the group there to be looked at below.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
    // Members that have ended but wait for a parent to reap them do not
    // count: an orphan's new parent may never do so.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto stat = read_whole_file(entry.path() / "stat");
        if (!stat) continue;
        const auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat->substr(close + 1));
        char state = 0;
        long parent = 0, group = 0;
        if (!(fields >> state >> parent >> group)) continue;
        // Z is a process that has ended but is not yet reaped, X a dead one.
        if (group == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
}

Awaitable<void> end_process_group(pid_t pgid, std::chrono::steady_clock::duration grace) {
    ::kill(-pgid, SIGTERM);
    // The results of both kill calls are ignored: if the group has already gone, the wait finds
    // that out at its first look. The whole call takes about twice `grace` at most, and returns
    // even if a process outlasts SIGKILL.
    if (co_await group_ended_within(pgid, grace)) co_return;
    KLOG_WARN(previous_browser_log, "browser (PID {}) still running {} ms after SIGTERM, sending SIGKILL", pgid,
              std::chrono::duration_cast<std::chrono::milliseconds>(grace).count());
    ::kill(-pgid, SIGKILL);
    (void)co_await group_ended_within(pgid, grace);
}

Awaitable<void> end_previous_browser(const fs::path& file, std::chrono::steady_clock::duration grace,
                                     uid_t daemon_user) {
    const auto text = read_whole_file(file);
    if (!text) co_return;
    const auto pid = parse_pid_file(*text);
    const auto command_line = pid ? read_whole_file(fmt::format("/proc/{}/cmdline", *pid)) : std::nullopt;
    const auto stat = pid ? read_whole_file(fmt::format("/proc/{}/stat", *pid)) : std::nullopt;
    const auto status = pid ? read_whole_file(fmt::format("/proc/{}/status", *pid)) : std::nullopt;
    // `pid` is tested first, as the later tests dereference it and the texts read through it. A
    // process that ended in the meantime has no readable entries and fails here too.
    if (!pid || !command_line || !is_kiosk_browser_command_line(*command_line) || !stat || !status ||
        !may_end_process_group(*pid, *stat, *status, daemon_user)) {
        // The file is removed without any signal sent, so the stale number is not judged again at
        // the next start.
        forget_browser_pid(file);
        co_return;
    }
    KLOG_WARN(previous_browser_log, "ending the browser an earlier vornkioskd left running (PID {})", *pid);
    co_await end_process_group(*pid, grace);
    // The file goes only after the wait, so a daemon stopped midway leaves it for the next start
    // to finish the work.
    forget_browser_pid(file);
}

}  // namespace ruzurizura
