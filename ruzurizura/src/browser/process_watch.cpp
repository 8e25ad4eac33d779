/*
 * Compares each reading of the browser's processes with the one before, and says when the page
 * should be checked early. A round goes through take_scan, plan_reading and take_reading in that
 * order, while the caller scans and reads /proc in between. plan_reading changes no member;
 * take_reading stores the processes and the reading that the next round is measured against.
 */
#include "browser/process_watch.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ruzurizura {

// While nothing has been found the answer is true on every call, until take_reading stores a set
// of processes.
bool ProcessWatch::take_scan() {
    if (!rescan_ && found_) return false;
    rescan_ = false;
    return true;
}

ProcessWatch::ReadPlan ProcessWatch::plan_reading(std::optional<BrowserProcesses> fresh, Clock::time_point now,
                                                  std::uint64_t ticks_per_second, Effects& effects) const {
    const bool had = found_.has_value();
    BrowserProcesses watched = found_.value_or(BrowserProcesses{});
    if (fresh) {
        // Watched tabs that the scan missed are added back, so that they are read once more and
        // their end shows as a missing stat. With 10 and 11 watched and 11 and 12 found, the plan
        // reads 11, 12 and 10.
        for (pid_t tab : watched.tabs)
            if (std::find(fresh->tabs.begin(), fresh->tabs.end(), tab) == fresh->tabs.end()) fresh->tabs.push_back(tab);
        if (!had || fresh->main != watched.main || fresh->tabs != watched.tabs)
            effects.emplace_back(
                debug_line(fmt::format("BiDi watchdog: the browser's main process is PID {}, its tab processes {}",
                                       fresh->main.value_or(0), fmt::join(fresh->tabs, ", "))));
        watched = std::move(*fresh);
    }
    const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(now - read_at_).count();
    // read_at_ holds no reading's time before the first one, hence the 0. Multiplying before
    // dividing keeps fractions of a second: 1,500,000 us at 100 ticks per second give 150.
    const std::uint64_t elapsed = had ? static_cast<std::uint64_t>(elapsed_us) * ticks_per_second / 1'000'000 : 0;
    return {std::move(watched), elapsed};
}

std::optional<ProcessVerdict> ProcessWatch::take_reading(ReadPlan plan, BrowserReading reading, Clock::time_point now) {
    const bool had = found_.has_value();
    BrowserProcesses& watched = plan.processes;
    // This and busy_tabs need the former reading, so both run before latest_ is replaced. Gone
    // processes are dropped only afterwards, so that their end can still be judged.
    const ProcessVerdict verdict = had ? judge_processes(latest_, reading, busy_readings_) : ProcessVerdict{};
    busy_ = had ? busy_tabs(latest_, reading, RUNS_ON_PERCENT) : std::vector<pid_t>{};
    busy_readings_ = verdict.busy_readings;
    keep_watching(watched, reading);
    found_ = std::move(watched);
    latest_ = std::move(reading);
    read_at_ = now;
    switch (verdict.sign) {
        case ProcessSign::Calm:
            // A Calm verdict that still carries busy readings does not arm the check again.
            if (verdict.busy_readings == 0) busy_armed_ = true;
            return std::nullopt;
        case ProcessSign::TabBusy:
            // A busy page whose script answered is left to its work.
            if (!busy_armed_) return std::nullopt;
            busy_armed_ = false;
            break;
        case ProcessSign::TabEnded:
        case ProcessSign::MainStopped: break;
    }
    return verdict;
}

void ProcessWatch::keep_watching(BrowserProcesses& watched, const BrowserReading& reading) {
    // Gone processes leave the watch; the first reading of each one stays
    // while it is watched.
    std::erase_if(watched.tabs, [&reading](pid_t pid) {
        return std::any_of(reading.processes.begin(), reading.processes.end(),
                           [pid](const ProcessReading& p) { return p.pid == pid && !p.stat; });
    });
    const auto watched_pid = [&watched](pid_t pid) {
        return watched.main == pid || std::find(watched.tabs.begin(), watched.tabs.end(), pid) != watched.tabs.end();
    };
    std::erase_if(first_.processes, [&](const ProcessReading& p) { return !watched_pid(p.pid); });
    for (const auto& process : reading.processes) {
        if (!process.stat || !watched_pid(process.pid)) continue;
        // A known PID keeps its oldest reading even if its stat has changed since; first_seen
        // depends on that.
        const bool known = std::any_of(first_.processes.begin(), first_.processes.end(),
                                       [&process](const ProcessReading& p) { return p.pid == process.pid; });
        if (!known) first_.processes.push_back(process);
    }
}

std::vector<pid_t> ProcessWatch::take_busy() {
    rescan_ = true;
    return std::exchange(busy_, {});
}

bool ProcessWatch::first_seen(pid_t pid, const std::optional<ProcessStat>& stat) const {
    if (!stat) return false;
    // The kernel reuses PIDs, so the start time must match too: PID 812 first read with
    // start_ticks 5000 and now showing 9000 is another process.
    return std::any_of(first_.processes.begin(), first_.processes.end(), [&](const ProcessReading& first) {
        return first.pid == pid && first.stat && first.stat->start_ticks == stat->start_ticks;
    });
}

}  // namespace ruzurizura
