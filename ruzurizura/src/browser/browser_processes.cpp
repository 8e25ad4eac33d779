/*
 * Turns /proc text into a verdict on the browser in three steps that the caller chains.
 * find_browser_processes sorts the compositor's members by their command lines, read_browser takes
 * the stat of those found, and judge_processes compares two such readings. Nothing is remembered
 * here: the caller keeps the earlier readings and the count of busy ones and passes them back in.
 */
#include "browser/browser_processes.hpp"

#include <algorithm>
#include <string>

#include "browser/port_owner.hpp"
#include "device/regular_file.hpp"
#include "text.hpp"

namespace ruzurizura {
namespace {

namespace fs = std::filesystem;
using kiosk_runtime::parse_number;

// Runs of blanks count as one, so no word is empty. The views point into `text`, which must
// outlive them.
std::vector<std::string_view> words(std::string_view text, std::string_view blanks) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(blanks, at);
        if (start == std::string_view::npos) break;
        // The last word has no blank after it: npos is cut down to the text's size, which also
        // ends the loop.
        const auto end = std::min(text.find_first_of(blanks, start), text.size());
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

// A command line's words: NUL-separated, or (a process the fork server
// started writes its command line over its first argument) blank-separated.
std::vector<std::string> command_line(const fs::path& proc_root, pid_t pid) {
    const auto text = read_whole_file(proc_root / std::to_string(pid) / "cmdline");
    if (!text) return {};
    std::vector<std::string> out;
    // The length is given because the set holds a NUL, at which a plain literal would end. An
    // argument with a blank inside comes out as several words.
    for (auto word : words(*text, std::string_view(" \0", 2))) out.emplace_back(word);
    return out;
}

bool has_word(const std::vector<std::string>& line, std::string_view word) {
    return std::find(line.begin(), line.end(), word) != line.end();
}

const ProcessReading* find_reading(const BrowserReading& reading, pid_t pid) {
    for (const auto& process : reading.processes)
        if (process.pid == pid) return &process;
    return nullptr;
}

bool kept_busy(const ProcessReading& before, const ProcessReading& now, std::uint64_t elapsed_ticks,
               unsigned percent) {
    // Without two stats and some elapsed time there is no share to work out. A count that went
    // down is turned away too, as the unsigned subtraction below would wrap round to a huge
    // number.
    if (!before.stat || !now.stat || elapsed_ticks == 0 || now.stat->cpu_ticks < before.stat->cpu_ticks) return false;
    // Multiplied out to avoid a rounding division: at 50 percent, 60 ticks used in 100 give 6000
    // against 5000, busy; 40 give 4000, not busy.
    return (now.stat->cpu_ticks - before.stat->cpu_ticks) * 100 >= elapsed_ticks * percent;
}

}  // namespace

bool is_stopped_state(char state) { return state == 'T' || state == 't'; }

std::optional<ProcessStat> parse_process_stat(std::string_view stat) {
    // "pid (name) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime ...": the name ends at the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // rest[0] is the state, field 3 of the line, so field n is rest[n - 3]: utime (14) is
    // rest[11], starttime (22) is rest[19]. Hence the minimum of 20 words.
    const auto rest = words(stat.substr(close + 1), " \t\n");
    if (rest.size() < 20 || rest[0].size() != 1) return std::nullopt;
    const auto parent = parse_number<pid_t>(rest[1]);
    const auto group = parse_number<pid_t>(rest[2]);
    const auto user = parse_number<std::uint64_t>(rest[11]);
    const auto system = parse_number<std::uint64_t>(rest[12]);
    const auto start = parse_number<std::uint64_t>(rest[19]);
    if (!parent || !group || !user || !system || !start) return std::nullopt;
    return ProcessStat{rest[0][0], *parent, *group, *user + *system, *start};
}

BrowserProcesses find_browser_processes(const fs::path& proc_root, pid_t compositor) {
    BrowserProcesses found;
    std::optional<pid_t> named_main;
    for (pid_t pid : browser_members(proc_root, compositor)) {
        const auto line = command_line(proc_root, pid);
        // A process that ended since the listing has no command line to read, and a zombie's is
        // empty.
        if (line.empty()) continue;
        if (has_word(line, "-contentproc")) {
            // Content processes of other kinds are skipped altogether, so that none of them can be
            // taken for the main process below.
            if (!has_word(line, "tab")) continue;
            found.tabs.push_back(pid);
            const auto parent_at = std::find(line.begin(), line.end(), "-parentPid");
            if (parent_at != line.end() && parent_at + 1 != line.end())
                if (auto parent = parse_number<pid_t>(*(parent_at + 1))) found.main = *parent;
            continue;
        }
        if (has_word(line, "-forkserver")) continue;
        auto name = read_whole_file(proc_root / std::to_string(pid) / "comm").value_or("");
        if (name.starts_with("firefox") && !named_main) named_main = pid;
    }
    // The name counts only when no tab process named its parent, for instance before the first tab
    // process exists.
    if (!found.main) found.main = named_main;
    // Sorted so that two finds of the same tabs compare equal, whatever order the members were
    // listed in.
    std::sort(found.tabs.begin(), found.tabs.end());
    return found;
}

BrowserReading read_browser(const fs::path& proc_root, const BrowserProcesses& processes, const BrowserReading* known,
                            std::uint64_t elapsed_ticks) {
    BrowserReading reading{{}, elapsed_ticks};
    const auto read_one = [&](pid_t pid, bool tab) {
        ProcessReading process{pid, tab, std::nullopt};
        if (auto text = read_whole_file(proc_root / std::to_string(pid) / "stat")) process.stat = parse_process_stat(*text);
        // Zombie: ended, not yet reaped.
        if (process.stat && process.stat->state == 'Z') process.stat.reset();
        // With no first reading, or none of this PID's stat in it, there is no start time to
        // compare and the new stat stands.
        const ProcessReading* first = known ? find_reading(*known, pid) : nullptr;
        if (process.stat && first && first->stat && first->stat->start_ticks != process.stat->start_ticks)
            process.stat.reset();
        // Added even without a stat: judge_processes needs the empty entry to see that a tab
        // process ended.
        reading.processes.push_back(process);
    };
    if (processes.main) read_one(*processes.main, false);
    for (pid_t tab : processes.tabs) read_one(tab, true);
    return reading;
}

std::vector<pid_t> busy_tabs(const BrowserReading& before, const BrowserReading& now, unsigned percent) {
    std::vector<pid_t> out;
    for (const auto& process : now.processes) {
        if (!process.tab) continue;
        const ProcessReading* earlier = find_reading(before, process.pid);
        // A tab process missing from the earlier reading has nothing to be measured against and
        // does not count as busy.
        if (earlier && kept_busy(*earlier, process, now.elapsed_ticks, percent)) out.push_back(process.pid);
    }
    return out;
}

ProcessVerdict judge_processes(const BrowserReading& before, const BrowserReading& now, unsigned busy_readings) {
    for (const auto& process : now.processes)
        if (!process.tab && process.stat && is_stopped_state(process.stat->state))
            return {ProcessSign::MainStopped, process.pid, 0};
    for (const auto& process : now.processes) {
        const ProcessReading* earlier = find_reading(before, process.pid);
        // The earlier reading must still have had the stat, so an end is reported once: the next
        // comparison finds it missing on both sides.
        if (process.tab && !process.stat && earlier && earlier->stat) return {ProcessSign::TabEnded, process.pid, 0};
    }
    const auto busy = busy_tabs(before, now);
    if (busy.empty()) return {ProcessSign::Calm, 0, 0};
    // With a threshold of 2, the first busy reading returns Calm with a count of 1; passed back
    // in, it makes the second one 2, which is TabBusy. A reading with no busy tab starts again
    // from 0. The count is for the tabs together, so it goes on when another tab is the busy one.
    const unsigned readings = busy_readings + 1;
    if (readings >= BUSY_READINGS_TO_CHECK) return {ProcessSign::TabBusy, busy.front(), readings};
    return {ProcessSign::Calm, busy.front(), readings};
}

}  // namespace ruzurizura
