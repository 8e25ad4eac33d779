// What the kernel says of the browser's processes, for the page watchdog:
// the Firefox main process and the content processes that render its tabs,
// found in the compositor's process tree under /proc, and read again every
// second or so (a few small /proc files) for what calls for a check of the
// page before the regular one is due: a tab process that ended (a crashed
// tab), a main process that is stopped (it answers nothing), a tab process
// that keeps a core busy (a script that runs on).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace ruzurizura {

// One process as /proc/PID/stat gives it.
struct ProcessStat {
    char state = '?';  // R, S, D, T (stopped), t (stopped by a tracer), Z, ...
    pid_t parent = 0;
    pid_t group = 0;
    // User and system time so far, in clock ticks.
    std::uint64_t cpu_ticks = 0;
    // When it started, in clock ticks after boot: tells a process from a
    // later one that got its PID.
    std::uint64_t start_ticks = 0;
    friend bool operator==(const ProcessStat&, const ProcessStat&) = default;
};
// None when the text does not parse (the name in parentheses may hold
// blanks and parentheses).
std::optional<ProcessStat> parse_process_stat(std::string_view stat);

// The browser's processes of interest.
struct BrowserProcesses {
    std::optional<pid_t> main;
    std::vector<pid_t> tabs;
    friend bool operator==(const BrowserProcesses&, const BrowserProcesses&) = default;
};
// Under `proc_root`, the processes of the browser whose compositor is
// `compositor` (its process group and descendants): the content processes
// that render tabs (`-contentproc` ... `tab` on their command line), and the
// main process whose PID they carry after `-parentPid` (else the member
// named firefox… that is no content process nor the fork server).
BrowserProcesses find_browser_processes(const std::filesystem::path& proc_root, pid_t compositor);

// One reading of the processes found: each one's stat, none for a process
// gone (or whose PID another process now holds).
struct ProcessReading {
    pid_t pid = 0;
    bool tab = false;
    std::optional<ProcessStat> stat;
};
struct BrowserReading {
    std::vector<ProcessReading> processes;
    // Clock ticks of wall time since the reading before it.
    std::uint64_t elapsed_ticks = 0;
};
// Reads the stat of each process in `processes` under `proc_root`; a
// process whose start time differs from `known` (the first reading) has
// gone and its PID was taken again.
BrowserReading read_browser(const std::filesystem::path& proc_root, const BrowserProcesses& processes,
                            const BrowserReading* known, std::uint64_t elapsed_ticks);

// What a reading calls for.
enum class ProcessSign {
    Calm,
    TabEnded,     // a tab process of the reading before is gone: a crashed tab
    MainStopped,  // the main process is stopped: it can answer nothing
    TabBusy,      // a tab process kept a core busy for BUSY_READINGS_TO_CHECK readings
};
struct ProcessVerdict {
    ProcessSign sign = ProcessSign::Calm;
    // The process the sign is about.
    pid_t pid = 0;
    // Readings in a row, after this one, in which `pid` (or, when calm, the
    // busiest tab process) kept a core busy.
    unsigned busy_readings = 0;
    friend bool operator==(const ProcessVerdict&, const ProcessVerdict&) = default;
};
// A tab process that used this share of a core's time over a reading (in
// percent) is busy. A script that never yields takes all the time it gets,
// which on a machine whose cores other work shares is less than a core.
inline constexpr unsigned BUSY_PERCENT = 50;
// A page whose script does not answer: the tab processes that used this
// share of a core over the latest reading run the script (an idle tab
// process uses next to nothing).
inline constexpr unsigned RUNS_ON_PERCENT = 25;
// A page that loads keeps a core busy for a moment; one whose script never
// yields, for good. Two readings a second apart tell them apart well
// enough to ask the page whether it answers, which is the verdict.
inline constexpr unsigned BUSY_READINGS_TO_CHECK = 2;
// Compares `now` with `before` (the reading a second or so earlier;
// `busy_readings` its verdict's). A stopped main process outweighs an
// ended tab, which outweighs a busy one.
ProcessVerdict judge_processes(const BrowserReading& before, const BrowserReading& now, unsigned busy_readings);

// The tab processes that used at least `percent` of a core over `now`
// (against `before`).
std::vector<pid_t> busy_tabs(const BrowserReading& before, const BrowserReading& now, unsigned percent = BUSY_PERCENT);

// Whether the state letter of /proc/PID/stat is a stopped process's.
bool is_stopped_state(char state);

}  // namespace ruzurizura
