// The browser's processes as the kernel shows them, read from a /proc tree
// that the test lays out in its own folder, and what two readings a second
// apart call for.
#include "browser/browser_processes.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_proc.hpp"

namespace {

using namespace ruzurizura;
using kiosk_test::content_cmdline;
using kiosk_test::FakeProc;
using kiosk_test::firefox_main_cmdline;

// CAGE is also the process group of the other five in the layout below, which is what sets them
// apart from process 300.
constexpr pid_t CAGE = 100, MAIN = 101, FORK_SERVER = 102, TAB = 103, SOCKET = 104, OTHER_TAB = 105;
// Clock ticks in the second between two readings.
constexpr std::uint64_t SECOND = 100;

// cage, Firefox under it, its fork server, two tab processes and one that
// is no tab's (the network's); beside them another browser's tab process.
void lay_out_browser(FakeProc& proc) {
    // The length is spelled out because the arguments are split by NUL bytes: 5 + 3 + 8 = 16.
    // Built from the bare literal, the string would end after "cage".
    proc.process(CAGE, "cage", 'S', 1, CAGE, 50, 1000, std::string("cage\0--\0firefox\0", 16));
    proc.process(MAIN, "firefox-esr", 'S', CAGE, CAGE, 900, 1010, firefox_main_cmdline());
    // It bears the same process name as MAIN, so the name alone can't pick out the main process.
    proc.process(FORK_SERVER, "firefox-esr", 'S', MAIN, CAGE, 5, 1011,
                 "/usr/lib/firefox-esr/firefox-esr -forkserver");
    // After the two parents come the CPU ticks used so far (400) and the start time (1020). The
    // cases below count from these values, so a change here must be carried over to them.
    proc.process(TAB, "Isolated Web Co", 'S', FORK_SERVER, CAGE, 400, 1020, content_cmdline(MAIN, "tab"));
    proc.process(SOCKET, "Socket Process", 'S', FORK_SERVER, CAGE, 10, 1021, content_cmdline(MAIN, "socket"));
    proc.process(OTHER_TAB, "Web Content", 'S', FORK_SERVER, CAGE, 30, 1022, content_cmdline(MAIN, "tab"));
    // It lies outside CAGE's group and names 298 as its main process, although the tree has no
    // entry for 298.
    proc.process(300, "Web Content", 'R', 299, 299, 5000, 500, content_cmdline(298, "tab"));
}

TEST(BrowserProcessesTest, ReadsStatFilesWhoseNamesHoldBlanksAndParentheses) {
    // The name runs to the last closing parenthesis. A parser that stopped at the first one would
    // find "Co)" where the state letter belongs.
    const auto stat = parse_process_stat(
        "103 (Isolated (Web) Co) T 102 100 0 0 -1 4194560 100 0 0 0 300 100 0 0 20 0 1 0 1020 1000 100\n");
    ASSERT_TRUE(stat);
    // The 400 is user time plus system time, 300 + 100; 1020 is the start time, which tells two
    // holders of one PID apart.
    EXPECT_EQ(*stat, (ProcessStat{'T', 102, 100, 400, 1020}));
    // In turn: empty, a name never closed, too few fields, a parent PID that is no number, and a
    // state of two letters. Each must give no result rather than a half-filled one.
    for (const char* bad : {"", "103 (x", "103 (x) S 1 2 3", "103 (x) S a 100 0 0 -1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1",
                            "103 (x) SS 102 100 0 0 -1 4194560 100 0 0 0 300 100 0 0 20 0 1 0 1020 1000"})
        EXPECT_FALSE(parse_process_stat(bad)) << bad;
}

TEST(BrowserProcessesTest, FindsTheMainProcessAndTheTabProcessesUnderTheCompositor) {
    FakeProc proc;
    lay_out_browser(proc);
    // SOCKET is a content process in the same group, yet it must not be listed, since its command
    // line says "socket" and not "tab".
    EXPECT_EQ(find_browser_processes(proc.root(), CAGE), (BrowserProcesses{MAIN, {TAB, OTHER_TAB}}));

    // No tab process yet: the main process is the one named firefox that
    // is neither a content process nor the fork server.
    proc.gone(TAB);
    proc.gone(OTHER_TAB);
    EXPECT_EQ(find_browser_processes(proc.root(), CAGE), (BrowserProcesses{MAIN, {}}));
    // Another compositor's tree holds none of them: its own tab process,
    // and the main process that this one names.
    EXPECT_EQ(find_browser_processes(proc.root(), 299), (BrowserProcesses{298, {300}}));
    // A compositor PID that nothing belongs to gives the empty result, not an error.
    EXPECT_EQ(find_browser_processes(proc.root(), 4242), (BrowserProcesses{}));
}

TEST(BrowserProcessesTest, TwoReadingsASecondApartCallForACheckOnlyWhenTheKernelSaysSo) {
    struct Case {
        const char* what;
        // What changes in the second after the first reading.
        std::function<void(FakeProc&)> change;
        // How many readings in a row had found a tab busy before this one. The last number in the
        // verdict is the new count: 0 becomes 1 and stays Calm, 1 becomes 2 and gives TabBusy.
        unsigned busy_before;
        ProcessVerdict verdict;
    };
    const Case cases[] = {
        {"nothing", [](FakeProc&) {}, 0, {ProcessSign::Calm, 0, 0}},
        {"an idle second after a busy one ends the busy row", [](FakeProc&) {}, 1, {ProcessSign::Calm, 0, 0}},
        {"the main process is stopped",
         [](FakeProc& p) { p.process(MAIN, "firefox-esr", 'T', CAGE, CAGE, 900, 1010, firefox_main_cmdline()); }, 0,
         {ProcessSign::MainStopped, MAIN, 0}},
        {"the main process is stopped by a tracer",
         [](FakeProc& p) { p.process(MAIN, "firefox-esr", 't', CAGE, CAGE, 900, 1010, firefox_main_cmdline()); }, 0,
         {ProcessSign::MainStopped, MAIN, 0}},
        {"the main process is busy: no tab's script",
         [](FakeProc& p) { p.process(MAIN, "firefox-esr", 'R', CAGE, CAGE, 1000, 1010, firefox_main_cmdline()); }, 1,
         {ProcessSign::Calm, 0, 0}},
        {"a tab process is gone", [](FakeProc& p) { p.gone(TAB); }, 0, {ProcessSign::TabEnded, TAB, 0}},
        {"a tab process ended and is not yet reaped",
         [](FakeProc& p) { p.process(TAB, "Isolated Web Co", 'Z', FORK_SERVER, CAGE, 400, 1020, ""); }, 0,
         {ProcessSign::TabEnded, TAB, 0}},
        {"a tab process's PID went to another process",
         [](FakeProc& p) {
             // The PID still exists, but its start time is 1090 instead of 1020, so the tab first
             // seen has ended. Its CPU ticks fall from 400 to 0 and can't be compared with the
             // first reading.
             p.process(TAB, "Isolated Web Co", 'S', FORK_SERVER, CAGE, 0, 1090, content_cmdline(MAIN, "tab"));
         },
         0, {ProcessSign::TabEnded, TAB, 0}},
        {"the network's process is gone: no tab", [](FakeProc& p) { p.gone(SOCKET); }, 0, {ProcessSign::Calm, 0, 0}},
        {"a tab process kept a core busy once: a load, perhaps",
         [](FakeProc& p) {
             p.process(TAB, "Isolated Web Co", 'R', FORK_SERVER, CAGE, 400 + SECOND, 1020, content_cmdline(MAIN, "tab"));
         },
         0, {ProcessSign::Calm, TAB, 1}},
        {"a tab process kept a core busy for the second time",
         [](FakeProc& p) {
             p.process(TAB, "Isolated Web Co", 'R', FORK_SERVER, CAGE, 400 + SECOND, 1020, content_cmdline(MAIN, "tab"));
         },
         1, {ProcessSign::TabBusy, TAB, 2}},
        {"a tab process at half a core (the other half another program's) is busy",
         [](FakeProc& p) {
             // 30 + 50 = 80 ticks, so 50 of the 100 ticks between the readings. With the 40 % case
             // below, this holds the threshold above 40 % and no higher than 50 %.
             p.process(OTHER_TAB, "Web Content", 'R', FORK_SERVER, CAGE, 30 + SECOND * 5 / 10, 1022,
                       content_cmdline(MAIN, "tab"));
         },
         1, {ProcessSign::TabBusy, OTHER_TAB, 2}},
        {"a tab process at 40 % of a core is not",
         [](FakeProc& p) {
             // Only 40 of 100 ticks: the row of busy readings ends, and the count goes from 1 back
             // to 0.
             p.process(OTHER_TAB, "Web Content", 'R', FORK_SERVER, CAGE, 30 + SECOND * 4 / 10, 1022,
                       content_cmdline(MAIN, "tab"));
         },
         1, {ProcessSign::Calm, 0, 0}},
        {"a stopped main process outweighs a tab gone",
         [](FakeProc& p) {
             p.gone(TAB);
             p.process(MAIN, "firefox-esr", 'T', CAGE, CAGE, 900, 1010, firefox_main_cmdline());
         },
         0, {ProcessSign::MainStopped, MAIN, 0}},
        {"a tab gone outweighs a busy one",
         [](FakeProc& p) {
             // TAB alone would give TabBusy with a count of 2 here. The ended tab is reported
             // instead, and the count is 0.
             p.gone(OTHER_TAB);
             p.process(TAB, "Isolated Web Co", 'R', FORK_SERVER, CAGE, 400 + SECOND, 1020, content_cmdline(MAIN, "tab"));
         },
         1, {ProcessSign::TabEnded, OTHER_TAB, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own tree, so no change leaks into the next one.
        FakeProc proc;
        lay_out_browser(proc);
        // Searched once, before the change. Both readings ask for the same PIDs, and that is how
        // the second can notice one that has gone.
        const BrowserProcesses found = find_browser_processes(proc.root(), CAGE);
        const BrowserReading first = read_browser(proc.root(), found, nullptr, 0);
        c.change(proc);
        // The last argument is the time in clock ticks, 0 for the first reading and 100 here; CPU
        // use is measured against the difference.
        const BrowserReading second = read_browser(proc.root(), found, &first, SECOND);
        EXPECT_EQ(judge_processes(first, second, c.busy_before), c.verdict);
    }
}

TEST(BrowserProcessesTest, TheBusyTabProcessesAreNamed) {
    FakeProc proc;
    lay_out_browser(proc);
    const BrowserProcesses found = find_browser_processes(proc.root(), CAGE);
    const BrowserReading first = read_browser(proc.root(), found, nullptr, 0);
    proc.process(TAB, "Isolated Web Co", 'R', FORK_SERVER, CAGE, 400 + SECOND, 1020, content_cmdline(MAIN, "tab"));
    // The main process uses a full core as well, but the list expected below holds tabs only.
    proc.process(MAIN, "firefox-esr", 'R', CAGE, CAGE, 900 + SECOND, 1010, firefox_main_cmdline());
    EXPECT_EQ(busy_tabs(first, read_browser(proc.root(), found, &first, SECOND)), (std::vector<pid_t>{TAB}));
    // A second of CPU time over three seconds is a third of a core: not
    // busy, but running a script all the same.
    const BrowserReading slow = read_browser(proc.root(), found, &first, 3 * SECOND);
    EXPECT_TRUE(busy_tabs(first, slow).empty());
    // The same 100 ticks out of 300 count under this lower threshold, so RUNS_ON_PERCENT can't be
    // raised above a third of a core without failing here.
    EXPECT_EQ(busy_tabs(first, slow, RUNS_ON_PERCENT), (std::vector<pid_t>{TAB}));
}

}  // namespace
