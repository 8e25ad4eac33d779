// The browser control task's process watch: the browser's processes as the
// kernel sees them (see browser_processes.hpp), read every second or so
// while a page is watched, and the early check of the page a reading calls
// for. The loop around it finds the processes and reads /proc; the watch
// keeps what was found and read, and judges each reading.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "browser/browser_processes.hpp"
#include "browser/control_effects.hpp"

namespace ruzurizura {

class ProcessWatch {
public:
    using Clock = std::chrono::steady_clock;

    // What to read next: the processes watched, and the clock ticks since
    // the reading before (none before the first).
    struct ReadPlan {
        BrowserProcesses processes;
        std::uint64_t elapsed_ticks = 0;
    };

    // Forgets what was found and read (the browser went, or is not watched).
    void forget() { *this = {}; }
    // The processes are to be found again before the next reading: content
    // processes come and go with the pages.
    void rescan() { rescan_ = true; }
    // Whether the next reading needs the processes found first; the scan
    // is then under way.
    bool take_scan();

    // `fresh`: the processes found again, if they were looked for. A tab
    // process of the last reading that the scan no longer finds has ended:
    // the reading says so. `ticks_per_second`: the kernel's clock ticks.
    ReadPlan plan_reading(std::optional<BrowserProcesses> fresh, Clock::time_point now, std::uint64_t ticks_per_second,
                          Effects& effects) const;
    // The first reading of each process watched: tells a PID taken again.
    const BrowserReading& first() const { return first_; }
    // The reading of `plan` made at `now`; the early check it calls for, if any.
    std::optional<ProcessVerdict> take_reading(ReadPlan plan, BrowserReading reading, Clock::time_point now);

    // The browser's main process, once found.
    std::optional<pid_t> main() const { return found_ ? found_->main : std::nullopt; }
    // The tab processes that ran (RUNS_ON_PERCENT) over the latest reading;
    // taken, they are found again before the next one.
    std::vector<pid_t> take_busy();
    bool has_busy() const { return !busy_.empty(); }
    // Whether `stat`, read now under `pid`, is the process first seen there.
    bool first_seen(pid_t pid, const std::optional<ProcessStat>& stat) const;

private:
    // After `reading` of `watched`: the processes gone leave the watch, the
    // new ones have their first reading kept.
    void keep_watching(BrowserProcesses& watched, const BrowserReading& reading);

    bool rescan_ = true;
    std::optional<BrowserProcesses> found_ = std::nullopt;
    BrowserReading first_ = {};
    BrowserReading latest_ = {};
    Clock::time_point read_at_{};
    unsigned busy_readings_ = 0;
    // A busy tab process calls for one early check until it calms down.
    bool busy_armed_ = true;
    std::vector<pid_t> busy_ = {};
};

}  // namespace ruzurizura
