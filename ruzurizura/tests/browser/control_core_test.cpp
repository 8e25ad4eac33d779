// The browser control task's core as a state machine: events in, steps and
// effects (log lines, recovery marks, the browser's end) out, with no
// socket, browser or /proc.
#include "browser/control_core.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "channel.hpp"

namespace {

using namespace ruzurizura;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point T0 = Clock::time_point{} + 1000h;
constexpr auto PAGE = "https://a.example/";

Moment running(Clock::time_point now) { return {now, true}; }
Moment not_running(Clock::time_point now) { return {now, false}; }

ControlSettings settings() {
    ControlSettings settings;
    settings.watchdog_interval = 15s;
    settings.session_new_limit = 120s;
    settings.unreachable_limit = 120s;
    settings.content_folder = "/nonexistent/kiosk-content";
    return settings;
}

// A core that has shown PAGE at `now`.
ControlCore showing(Clock::time_point now = T0) {
    ControlCore core(settings());
    (void)core.accept(Navigate{PAGE}, running(now));
    const auto show = std::get<ShowPage>(core.next(running(now)).step);
    (void)core.page_shown(show, show.generation, ShowOutcome::Shown, "", running(now));
    return core;
}

Effects ended(const std::string& log, const std::string& recovery) {
    return {warn_line(log), MarkRecovery{recovery}, EndBrowser{}};
}
Effects shown_again(const std::string& log, const std::string& recovery) {
    return {warn_line(log), MarkRecovery{recovery}};
}

// One event fed to the core, the effects it must return, and the step
// (with its effects) that must come next at `then`.
struct Beat {
    const char* event;
    std::function<Effects(ControlCore&)> feed;
    Effects effects;
    Clock::time_point then;
    Step next;
    Effects next_effects = {};
};

void play(ControlCore& core, const std::vector<Beat>& beats) {
    for (const auto& beat : beats) {
        SCOPED_TRACE(beat.event);
        EXPECT_EQ(beat.feed(core), beat.effects);
        const auto next = core.next(running(beat.then));
        EXPECT_EQ(next.step, beat.next) << "step " << next.step.index();
        EXPECT_EQ(next.effects, beat.next_effects);
    }
}

Effects nothing(ControlCore&) { return {}; }

TEST(ControlCoreScheduler, ThePageComesFirstThenScreenshotsThenAttributesThenTheWatchdog) {
    ControlCore core(settings());
    auto [reply, reply_rx] = kiosk_runtime::make_channel<ScreenshotReply>(1);
    const SetAttribute attribute{"x", "class", "on"};
    const ShowPage show{PAGE, false, false, 1};
    play(core, {
                   {"nothing asked for", nothing, {}, T0, WaitForRequest{}},
                   {"an attribute",
                    [&](ControlCore& c) { return c.accept(attribute, running(T0)); },
                    {},
                    T0,
                    ApplyAttribute{attribute},
                    {debug_line("BiDi setting class on #x")}},
                   {"a screenshot and a page while it is set",
                    [&](ControlCore& c) {
                        auto effects = c.accept(attribute, running(T0));
                        for (auto& effect : c.accept(CaptureScreenshot{reply}, running(T0))) effects.push_back(effect);
                        for (auto& effect : c.accept(Navigate{PAGE}, running(T0))) effects.push_back(effect);
                        return effects;
                    },
                    {SetLaunchPage{PAGE}},
                    T0,
                    show,
                    {debug_line(std::string("BiDi navigating to ") + PAGE)}},
                   {"the page shown",
                    [&](ControlCore& c) { return c.page_shown(show, 1, ShowOutcome::Shown, "", running(T0)); },
                    {SetDisplayUrl{PAGE}, debug_line("BiDi navigation complete")},
                    T0,
                    TakeScreenshot{CaptureScreenshot{reply}}},
                   {"the screenshot taken",
                    nothing,
                    {},
                    T0,
                    ApplyAttribute{attribute},
                    {debug_line("BiDi setting class on #x")}},
                   {"the attribute set a second later",
                    [&](ControlCore& c) { return c.attribute_set(attribute, std::nullopt, running(T0 + 1s)); },
                    {debug_line("BiDi set attribute complete: #x")},
                    T0 + 1s,
                    WaitForRequest{T0 + 16s}},
                   {"the check is due", nothing, {}, T0 + 16s, CheckPage{}},
               });
    // The watchdog rests while the browser does not run.
    EXPECT_EQ(core.next(not_running(T0 + 16s)).step, Step(WaitForRequest{}));
    core.close();
    EXPECT_EQ(core.next(running(T0 + 16s)).step, Step(Finish{}));
}

TEST(ControlCoreScheduler, AFailedPageIsTriedAgainAtDoublingPausesUntilANewerOneReplacesIt) {
    ControlCore core(settings());
    const ShowPage first{PAGE, false, false, 1};
    const ShowPage newer{"https://b.example/", false, false, 2};
    play(
        core,
        {
            {"a page",
             [](ControlCore& c) { return c.accept(Navigate{PAGE}, running(T0)); },
             {SetLaunchPage{PAGE}},
             T0,
             first,
             {debug_line(std::string("BiDi navigating to ") + PAGE)}},
            {"it fails",
             [&](ControlCore& c) { return c.page_shown(first, 1, ShowOutcome::Failed, "refused", running(T0)); },
             {warn_line("BiDi navigation failed: refused")},
             T0,
             WaitForRequest{T0 + 2s}},
            {"its pause is over", nothing, {}, T0 + 2s, first, {debug_line(std::string("BiDi navigating to ") + PAGE)}},
            {"it fails again",
             [&](ControlCore& c) { return c.page_shown(first, 1, ShowOutcome::Failed, "refused", running(T0 + 2s)); },
             {warn_line("BiDi navigation failed: refused")},
             T0 + 2s,
             WaitForRequest{T0 + 6s}},
            {"a newer page",
             [](ControlCore& c) { return c.accept(Navigate{"https://b.example/"}, running(T0 + 3s)); },
             {SetLaunchPage{"https://b.example/"}},
             T0 + 3s,
             newer,
             {debug_line("BiDi navigating to https://b.example/")}},
            {"the older page's late failure counts for nothing",
             [&](ControlCore& c) { return c.page_shown(first, 1, ShowOutcome::Failed, "late", running(T0 + 3s)); },
             {warn_line("BiDi navigation failed: late")},
             T0 + 3s,
             newer,
             {debug_line("BiDi navigating to https://b.example/")}},
            {"the newer page is held but still loading",
             [&](ControlCore& c) { return c.page_shown(newer, 2, ShowOutcome::StillLoading, "", running(T0 + 4s)); },
             {debug_line("BiDi page https://b.example/ is shown but still loading"),
              SetDisplayUrl{"https://b.example/"}, debug_line("BiDi navigation complete")},
             T0 + 4s,
             WaitForRequest{T0 + 19s}},
        });
}

TEST(ControlCoreRequests, EachRequestIsTakenInAtOnce) {
    struct Case {
        BidiRequest request;
        Effects effects;
    };
    const Case cases[] = {
        {Navigate{"javascript:alert(1)"},
         {warn_line("BiDi refusing to navigate to a javascript: URL: javascript:alert(1)")}},
        {Navigate{" JavaScript:alert(1)"},
         {warn_line("BiDi refusing to navigate to a javascript: URL:  JavaScript:alert(1)")}},
        {Navigate{"file:///etc/passwd"}, {warn_line("BiDi refusing to navigate to a file: URL: file:///etc/passwd")}},
        {Navigate{"file://kiosk:hunter2@share/etc/passwd"},
         {warn_line("BiDi refusing to navigate to a file: URL: file://***@share/etc/passwd")}},
        {ReapplyCurrentUrl{}, {debug_line("BiDi reapply skipped: no current URL")}},
        {StartBrowser{}, {ReleaseBrowserStart{}}},
        {ResetSession{}, {debug_line("BiDi resetting session")}},
        {Navigate{"about:blank"}, {SetLaunchPage{"about:blank"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.index());
        ControlCore core(settings());
        EXPECT_EQ(core.accept(c.request, running(T0)), c.effects);
    }
}

TEST(ControlCoreRequests, RelaunchNoticesCollapseAndStartTheBrowsersCountsAgain) {
    ControlCore core = showing();
    const PageProbe silent{PageCheck::BrowserSilent, "timed out"};
    (void)core.check_begins();
    EXPECT_EQ(core.check_done(silent, std::nullopt, running(T0 + 15s)).effects,
              Effects{debug_line("BiDi watchdog: no answer from the browser: timed out")});
    (void)core.accept(ResetSession{}, running(T0 + 16s));
    (void)core.accept(ResetSession{}, running(T0 + 17s));
    (void)core.accept(ReapplyCurrentUrl{}, running(T0 + 17s));
    (void)core.accept(ReapplyCurrentUrl{}, running(T0 + 17s));
    EXPECT_EQ(core.next(running(T0 + 18s)).step, Step(ResetConnections{T0 + 17s}));
    const auto next = core.next(running(T0 + 18s));
    EXPECT_EQ(next.step, Step(ShowPage{PAGE, true, false, 3}));
    EXPECT_EQ(next.effects, Effects{debug_line("BiDi reapplying current URL")});
    const auto& show = std::get<ShowPage>(next.step);
    EXPECT_EQ(core.page_shown(show, show.generation, ShowOutcome::Shown, "", running(T0 + 18s)),
              (Effects{SetDisplayUrl{PAGE}, debug_line("BiDi reapply complete")}));
    // The old browser's silence is forgotten: one silence is no reason to end the new one.
    EXPECT_EQ(core.next(running(T0 + 33s)).step, Step(CheckPage{}));
    EXPECT_EQ(core.check_done(silent, std::nullopt, running(T0 + 33s)).effects,
              Effects{debug_line("BiDi watchdog: no answer from the browser: timed out")});
}

// A run of checks of the shown page: what each probe finds and the
// effects it must have; a page shown again is shown before the next check.
struct Check {
    PageProbe probe;
    Effects effects;
    std::optional<pid_t> stopped = std::nullopt;
};

void run_checks(ControlCore& core, const std::vector<Check>& checks) {
    Clock::time_point now = T0;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(i);
        now += 15s;
        ASSERT_EQ(core.next(running(now)).step, Step(CheckPage{}));
        EXPECT_EQ(core.check_begins(), Effects{});
        const auto plan = core.check_done(checks[i].probe, checks[i].stopped, running(now));
        EXPECT_EQ(plan.effects, checks[i].effects);
        EXPECT_FALSE(plan.end_busy_tabs);
        const auto next = core.next(running(now));
        if (const auto* show = std::get_if<ShowPage>(&next.step)) {
            // Loaded anew, whatever the context holds; checked again soon.
            EXPECT_TRUE(show->reapply && show->anew);
            (void)core.page_shown(*show, show->generation, ShowOutcome::Shown, "", running(now));
            EXPECT_EQ(core.next(running(now)).step, Step(WaitForRequest{now + CONFIRM_AFTER}));
            now = now + CONFIRM_AFTER - 15s;
        }
    }
}

TEST(ControlCoreWatchdog, ChecksInARowDecideBetweenShowingThePageAgainAndEndingTheBrowser) {
    const PageProbe silent{PageCheck::BrowserSilent, "no answer within the deadline"};
    const PageProbe crashed{PageCheck::PageLost, "about:tabcrashed"};
    const PageProbe script{PageCheck::ScriptSilent, "no answer within the deadline"};
    const PageProbe healthy{};
    const auto answers = Effects{debug_line("BiDi watchdog: the page answers")};
    const auto silence =
        Effects{debug_line("BiDi watchdog: no answer from the browser: no answer within the deadline")};
    const auto lost = shown_again("BiDi watchdog: the page is lost (about:tabcrashed), showing it again",
                                  "page shown again: it was lost (about:tabcrashed)");
    const auto script_lost = shown_again(
        "BiDi watchdog: the page's script does not answer (no answer within the deadline), showing the "
        "page again",
        "page shown again: its script did not answer (no answer within the deadline)");
    struct Case {
        const char* name;
        std::vector<Check> checks;
    };
    const Case cases[] = {
        {"two silences in a row end the browser",
         {{silent, silence},
          {silent, ended("BiDi watchdog: the browser did not answer 2 checks in a row, ending it",
                         "browser ended: it did not answer 2 checks in a row")}}},
        {"an answer between two silences breaks the row", {{silent, silence}, {healthy, answers}, {silent, silence}}},
        {"a stopped main process ends it at the first silence",
         {{silent,
           ended("BiDi watchdog: the browser's main process (PID 42) is stopped and did not answer, ending the browser",
                 "browser ended: its main process was stopped and did not answer"),
           42}}},
        {"a page lost three checks in a row ends the browser",
         {{crashed, lost},
          {script, script_lost},
          {silent, silence},
          {crashed, ended("BiDi watchdog: the page was lost 3 checks in a row (about:tabcrashed), ending the browser",
                          "browser ended: the page was lost 3 checks in a row (about:tabcrashed)")}}},
        {"a page that recovers starts the count again",
         {{crashed, lost}, {healthy, answers}, {crashed, lost}, {crashed, lost}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlCore core = showing();
        run_checks(core, c.checks);
    }
}

TEST(ControlCoreWatchdog, LostChecksCountForThePageTheyWereMadeFor) {
    ControlCore core = showing();
    const PageProbe crashed{PageCheck::PageLost, "about:tabcrashed"};
    run_checks(core, {{crashed, shown_again("BiDi watchdog: the page is lost (about:tabcrashed), showing it again",
                                            "page shown again: it was lost (about:tabcrashed)")}});
    ASSERT_EQ(core.watchdog().lost_checks(), 1u);
    (void)core.accept(Navigate{"https://b.example/"}, running(T0 + 20s));
    const auto show = std::get<ShowPage>(core.next(running(T0 + 20s)).step);
    (void)core.page_shown(show, show.generation, ShowOutcome::Shown, "", running(T0 + 20s));
    (void)core.check_done(crashed, std::nullopt, running(T0 + 35s));
    EXPECT_EQ(core.watchdog().lost_checks(), 1u) << "the new page's first lost check";
}

TEST(ControlCoreWatchdog, OperationsLeftWhollyUnansweredEndTheBrowser) {
    struct Case {
        const char* name;
        // answered, stopped main process, browser runs
        std::vector<std::tuple<bool, std::optional<pid_t>, bool>> operations;
        Effects last;
    };
    const Case cases[] = {
        {"two in a row",
         {{false, std::nullopt, true}, {false, std::nullopt, true}},
         ended("BiDi: the browser did not answer 2 operations in a row, ending it",
               "browser ended: it did not answer 2 operations in a row")},
        {"an answered one breaks the row",
         {{false, std::nullopt, true}, {true, std::nullopt, true}, {false, std::nullopt, true}},
         {}},
        {"one, with the main process stopped",
         {{false, 7, true}},
         ended(
             "BiDi: the browser's main process (PID 7) is stopped and did not answer an operation, ending the browser",
             "browser ended: its main process was stopped and did not answer an operation")},
        {"counted while no browser runs, judged once one does",
         {{false, std::nullopt, false}, {false, std::nullopt, true}},
         ended("BiDi: the browser did not answer 2 operations in a row, ending it",
               "browser ended: it did not answer 2 operations in a row")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlCore core = showing();
        Effects last;
        for (const auto& [answered, stopped, runs] : c.operations)
            last = core.operation_unanswered(answered, stopped, {T0, runs});
        EXPECT_EQ(last, c.last);
    }
    // A browser being ended is not judged again.
    ControlCore core = showing();
    (void)core.operation_unanswered(false, 7, running(T0));
    EXPECT_TRUE(core.ending());
    EXPECT_EQ(core.operation_unanswered(false, 7, running(T0)), Effects{});
}

TEST(ControlCoreSessions, RefusalsAndAHeldPortEndTheBrowserThatRuns) {
    struct Attempt {
        ConnectFailure failure;
        bool runs;
        Effects effects;
    };
    struct Case {
        const char* name;
        std::vector<Attempt> attempts;
    };
    const auto refused = [](int count) {
        return ended(fmt::format("BiDi: the browser refused {} sessions in a row (busy), ending it", count),
                     fmt::format("browser ended: it refused {} sessions in a row (busy)", count));
    };
    using enum ConnectFailure;
    const Case cases[] = {
        {"the third refusal in a row",
         {{Refused, true, {}}, {Refused, true, {}}, {Refused, true, refused(3)}, {Refused, true, {}}}},
        {"refusals before the browser runs count",
         {{Refused, false, {}}, {Refused, false, {}}, {Refused, false, {}}, {Refused, true, refused(4)}}},
        {"other failures neither count nor break the row",
         {{Refused, true, {}}, {Other, true, {}}, {Refused, true, {}}, {Refused, true, refused(3)}}},
        {"a held port",
         {{PortHeld, false, {warn_line("BiDi: busy, while no browser of this daemon runs")}},
          {PortHeld, true, ended("BiDi: busy, ending the browser", "browser ended: busy")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlCore core(settings());
        for (const auto& attempt : c.attempts)
            EXPECT_EQ(core.connect_failed(attempt.failure, "busy", {T0, attempt.runs}), attempt.effects);
    }
    // A session given starts the count again.
    ControlCore core(settings());
    (void)core.connect_failed(Refused, "busy", running(T0));
    (void)core.connect_failed(Refused, "busy", running(T0));
    core.session_made();
    EXPECT_EQ(core.connect_failed(Refused, "busy", running(T0)), Effects{});
}

// An answer over its limit leaves the browser with a session that no new
// connection can have: the browser this daemon started is ended at once,
// not after three refusals in a row.
TEST(ControlCoreSessions, AnAnswerOverItsLimitEndsTheBrowserThatRunsAtOnce) {
    const std::string error = "failed to parse BiDi JSON message: message over the limit of 16777216 bytes";
    ControlCore core = showing();
    EXPECT_EQ(core.answer_over_limit(error, not_running(T0)), Effects{warn_line("BiDi operation failed: " + error)});
    EXPECT_EQ(core.answer_over_limit(error, running(T0)),
              ended("BiDi: the browser's answer was over its limit (" + error +
                        "); the browser keeps the session of that connection and refuses any other, ending it",
                    "browser ended: its answer was over the limit (" + error + ")"));
    EXPECT_TRUE(core.ending());
}

TEST(ControlCoreSessions, ARunningBrowserOutOfReachForTheLimitIsEnded) {
    ControlCore core(settings());
    EXPECT_EQ(core.unreached(T0, running(T0 + 10s)), Effects{});
    EXPECT_EQ(core.unreached(T0 + 10s, running(T0 + 119s)), Effects{});
    EXPECT_EQ(core.unreached(T0 + 119s, running(T0 + 121s)),
              ended("BiDi: no connection to the browser's remote agent for 121 s, ending the browser",
                    "browser ended: no connection to its remote agent for 121 s"));
    // Before the browser runs, the clock does not run; a session stops it too.
    EXPECT_EQ(core.unreached(T0, running(T0 + 10s)), Effects{});
    EXPECT_EQ(core.unreached(T0 + 10s, not_running(T0 + 200s)), Effects{});
    EXPECT_EQ(core.unreached(T0 + 200s, running(T0 + 210s)), Effects{});
    core.session_made();
    EXPECT_EQ(core.unreached(T0 + 300s, running(T0 + 310s)), Effects{});
}

TEST(ControlCoreSessions, AConnectionCutShortIsKeptEndedOrDropped) {
    struct Case {
        const char* name;
        LeavingConnection connection;
        bool runs;
        LeavingStep step;
        Effects effects;
    };
    const auto opened = T0 - 0s;
    const Case cases[] = {
        {"its session.new may still be answered", {true, true, opened}, true, LeavingStep::Keep, {}},
        {"its session.new went unanswered too long",
         {true, true, opened - 120s},
         true,
         LeavingStep::EndBrowser,
         ended("BiDi: the browser left session.new unanswered for 120 s, ending it",
               "browser ended: session.new unanswered for 120 s")},
        {"the same, to a browser this daemon did not start",
         {true, true, opened - 130s},
         false,
         LeavingStep::Drop,
         {debug_line("BiDi: giving up a connection whose session.new went unanswered for 130 s")}},
        {"it may hold a session", {true, false, opened - 300s}, true, LeavingStep::EndSession, {}},
        {"its transport failed", {false, true, opened - 300s}, true, LeavingStep::Drop, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControlCore core(settings());
        const auto plan = core.leaving(c.connection, {T0, c.runs});
        EXPECT_EQ(plan.step, c.step);
        EXPECT_EQ(plan.effects, c.effects);
    }
}

// Readings of the browser's processes as read_browser makes them: the main
// process 10 and its tab processes, each with the CPU ticks used so far.
BrowserReading reading(std::vector<std::tuple<pid_t, bool, std::optional<std::uint64_t>>> processes,
                       std::uint64_t elapsed_ticks, char main_state = 'S') {
    BrowserReading out{{}, elapsed_ticks};
    for (const auto& [pid, tab, cpu] : processes) {
        std::optional<ProcessStat> stat;
        if (cpu) stat = ProcessStat{tab ? 'R' : main_state, 1, 1, *cpu, static_cast<std::uint64_t>(pid) * 100};
        out.processes.push_back({pid, tab, stat});
    }
    return out;
}

TEST(ControlCoreProcessWatch, ReadingsCallForAnEarlyCheckOnceForEachSign) {
    const BrowserProcesses browser{10, {20, 21}};
    struct Read {
        std::optional<BrowserProcesses> fresh;
        BrowserReading reading;
        std::optional<ProcessVerdict> sign;
        Effects effects = {};
    };
    struct Case {
        const char* name;
        std::vector<Read> reads;
    };
    const auto found =
        Effects{debug_line("BiDi watchdog: the browser's main process is PID 10, its tab processes 20, 21")};
    const Case cases[] = {
        {"a tab process that ends",
         {{browser, reading({{10, false, 0}, {20, true, 0}, {21, true, 0}}, 0), std::nullopt, found},
          {std::nullopt, reading({{10, false, 1}, {20, true, 1}, {21, true, std::nullopt}}, 100),
           ProcessVerdict{ProcessSign::TabEnded, 21, 0}}}},
        {"a stopped main process",
         {{browser, reading({{10, false, 0}, {20, true, 0}, {21, true, 0}}, 0), std::nullopt, found},
          {std::nullopt, reading({{10, false, 0}, {20, true, 0}, {21, true, 0}}, 100, 'T'),
           ProcessVerdict{ProcessSign::MainStopped, 10, 0}}}},
        {"a tab process busy for two readings, once until it calms down",
         {{browser, reading({{10, false, 0}, {20, true, 0}, {21, true, 0}}, 0), std::nullopt, found},
          {std::nullopt, reading({{10, false, 0}, {20, true, 90}, {21, true, 0}}, 100), std::nullopt},
          {std::nullopt, reading({{10, false, 0}, {20, true, 180}, {21, true, 0}}, 100),
           ProcessVerdict{ProcessSign::TabBusy, 20, 2}},
          {std::nullopt, reading({{10, false, 0}, {20, true, 270}, {21, true, 0}}, 100), std::nullopt},
          {std::nullopt, reading({{10, false, 0}, {20, true, 270}, {21, true, 0}}, 100), std::nullopt},
          {std::nullopt, reading({{10, false, 0}, {20, true, 360}, {21, true, 0}}, 100), std::nullopt},
          {std::nullopt, reading({{10, false, 0}, {20, true, 450}, {21, true, 0}}, 100),
           ProcessVerdict{ProcessSign::TabBusy, 20, 2}}}},
        {"a scan that no longer finds a tab process keeps it for one more reading",
         {{browser, reading({{10, false, 0}, {20, true, 0}, {21, true, 0}}, 0), std::nullopt, found},
          {BrowserProcesses{10, {20}}, reading({{10, false, 0}, {20, true, 0}, {21, true, std::nullopt}}, 100),
           ProcessVerdict{ProcessSign::TabEnded, 21, 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessWatch watch;
        Clock::time_point now = T0;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            SCOPED_TRACE(i);
            Effects effects;
            auto plan = watch.plan_reading(c.reads[i].fresh, now, 100, effects);
            EXPECT_EQ(effects, c.reads[i].effects);
            EXPECT_EQ(plan.processes, browser) << "a tab process gone from the scan is read once more";
            EXPECT_EQ(plan.elapsed_ticks, i == 0 ? 0u : 100u);
            EXPECT_EQ(watch.take_reading(std::move(plan), c.reads[i].reading, now), c.reads[i].sign);
            now += 1s;
        }
    }
}

TEST(ControlCoreProcessWatch, AScriptThatRunsOnHasItsBusyTabProcessesEndedFirst) {
    ControlCore core = showing();
    auto& watch = core.processes();
    Effects ignored;
    auto plan = watch.plan_reading(BrowserProcesses{10, {20, 21}}, T0, 100, ignored);
    (void)watch.take_reading(std::move(plan), reading({{10, false, 0}, {20, true, 0}, {21, true, 0}}, 0), T0);
    plan = watch.plan_reading(std::nullopt, T0 + 1s, 100, ignored);
    const auto sign =
        watch.take_reading(std::move(plan), reading({{10, false, 0}, {20, true, 30}, {21, true, 0}}, 100), T0 + 1s);
    EXPECT_FALSE(core.processes_read(sign)) << "one busy reading calls for nothing yet";
    EXPECT_FALSE(watch.first_seen(20, ProcessStat{'R', 1, 1, 30, 1}));
    EXPECT_TRUE(watch.first_seen(20, ProcessStat{'R', 1, 1, 30, 2000}));

    const PageProbe script{PageCheck::ScriptSilent, "no answer within the deadline"};
    const auto plan_check = core.check_done(script, std::nullopt, running(T0 + 15s));
    EXPECT_TRUE(plan_check.end_busy_tabs);
    EXPECT_EQ(plan_check.effects, Effects{});
    EXPECT_EQ(core.take_busy_tabs(), std::vector<pid_t>{20});
    const auto after = core.busy_tabs_ended({20}, script.detail);
    EXPECT_TRUE(after.wait_for_end);
    EXPECT_EQ(after.effects,
              shown_again("BiDi watchdog: the page's script does not answer (no answer within the deadline) and keeps "
                          "its content process (PID 20) busy, ending that process and showing the page again",
                          "page shown again: its script ran on and did not answer; its content process was ended"));
    EXPECT_EQ(core.next(running(T0 + 15s)).step, Step(WaitForRequest{T0 + 30s})) << "shown again once they went";
    core.show_again();
    EXPECT_EQ(core.next(running(T0 + 15s)).step, Step(ShowPage{PAGE, true, true, 2}));

    // None could be ended: the page is shown again all the same, at once.
    const auto none = core.busy_tabs_ended({}, script.detail);
    EXPECT_FALSE(none.wait_for_end);
    EXPECT_EQ(none.effects, shown_again("BiDi watchdog: the page's script does not answer (no answer within the "
                                        "deadline), showing the page again",
                                        "page shown again: its script did not answer (no answer within the deadline)"));
}

TEST(ControlCoreProcessWatch, AnEarlyCheckIsLoggedWithItsReasonAndEndingTheBrowserCancelsIt) {
    ControlCore core = showing();
    EXPECT_TRUE(core.processes_read(ProcessVerdict{ProcessSign::TabEnded, 21, 0}));
    EXPECT_TRUE(core.processes_read(ProcessVerdict{ProcessSign::MainStopped, 10, 0})) << "the first reason stands";
    EXPECT_EQ(core.next(running(T0 + 1s)).step, Step(CheckPage{}));
    EXPECT_EQ(core.check_begins(),
              Effects{debug_line("BiDi watchdog: a content process of the browser (PID 21) ended, checking the page")});

    EXPECT_TRUE(core.processes_read(ProcessVerdict{ProcessSign::TabBusy, 20, 2}));
    EXPECT_TRUE(core.watches_processes(true));
    (void)core.connect_failed(ConnectFailure::PortHeld, "held", running(T0 + 2s));
    EXPECT_FALSE(core.watches_processes(true)) << "the browser is being ended";
    EXPECT_FALSE(core.processes_read(std::nullopt));
}

}  // namespace
