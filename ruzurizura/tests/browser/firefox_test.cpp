// test-labels: unit;threads
// The Firefox supervisor with a stand-in `cage` script first on the search
// path: launches, exit statuses, failed launches, what it tells the
// browser control task, and the page the browser opens with.
#include "browser/firefox.hpp"
#include "browser/browser_control.hpp"
#include "server/comms.hpp"
#include "browser/previous_browser.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include "http_test_server.hpp"
#include "log_capture.hpp"
#include "refused_port.hpp"
#include "temp_folder.hpp"
#include "wait_until.hpp"
#include "task.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ruzurizura;
using namespace std::chrono_literals;

constexpr auto FIREFOX = "ruzurizura::firefox";

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class FirefoxTaskTest : public ::testing::Test {
protected:
    FirefoxTaskTest() {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // Only the stand-in is found: never the real compositor.
        setenv("PATH", dir_.string().c_str(), 1);
        auto [state, reader] = make_runtime_status_channel();
        state_.emplace(std::move(state));
        reader_.emplace(std::move(reader));
        auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        bidi_tx_.emplace(std::move(tx));
        bidi_rx_.emplace(std::move(rx));
    }
    ~FirefoxTaskTest() override {
        if (task_.valid()) task_.abort();
        // The handle holds the task's strand: it goes before the runtime.
        task_ = {};
        // So do the channel's ends: a task that waited on them left a waker
        // there, which the last sender wakes as it goes.
        bidi_tx_.reset();
        bidi_rx_.reset();
        runtime_.reset();
        // Reap whatever stand-in is still around.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        setenv("PATH", old_path_.c_str(), 1);
    }

    // The stand-in records its command line, its MOZ_ENABLE_WAYLAND and its
    // PID, then runs `body`.
    void write_cage(const std::string& body, bool executable = true) {
        const auto path = dir_ / "cage";
        std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                            << "echo \"$$ $MOZ_ENABLE_WAYLAND $*\" >> " << (dir_ / "launches").string() << "\n"
                            << body << "\n";
        fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
    }
    std::vector<std::string> launches() {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir_ / "launches"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void start(kiosk_runtime::OneshotReceiver signal, std::chrono::milliseconds second) {
        task_ = spawn_firefox_task(std::move(signal), *bidi_tx_, *state_, FirefoxTaskSettings{second, BROWSER_KILL_GRACE});
    }
    bool wait_for(spdlog::level::level_enum level, const std::string& text, int times = 1) {
        return kiosk_test::wait_until([&] { return count(level, text) >= times; });
    }
    long count(spdlog::level::level_enum level, const std::string& text) {
        auto lines = capture->messages(level, FIREFOX);
        return std::count(lines.begin(), lines.end(), text);
    }
    std::vector<std::string> received() {
        std::vector<std::string> out;
        while (auto r = bidi_rx_->try_recv())
            out.push_back(std::holds_alternative<ResetSession>(*r) ? "ResetSession"
                          : std::holds_alternative<ReapplyCurrentUrl>(*r) ? "ReapplyCurrentUrl" : "other");
        return out;
    }

    const kiosk_test::TempFolder folder_{"firefox-task-test"};
    const fs::path dir_ = folder_.path();
    std::string old_path_;
    std::optional<kiosk_runtime::Runtime> runtime_{std::in_place, 2, 2};
    kiosk_test::LogCapture capture{"debug"};
    std::optional<RuntimeState> state_;
    std::optional<StatusReceiver> reader_;
    std::optional<BidiSender> bidi_tx_;
    std::optional<BidiReceiver> bidi_rx_;
    kiosk_runtime::JoinHandle<kiosk_runtime::Status> task_;
};

TEST_F(FirefoxTaskTest, RelaunchesAfterEveryExitAndTellsTheControlTaskOnlyAfterRelaunches) {
    // First run exits 3, the second is killed, the third keeps running.
    write_cage(fmt::format("n=$(wc -l < {0}/launches)\n"
                           "[ \"$n\" -eq 1 ] && exit 3\n"
                           "[ \"$n\" -eq 2 ] && kill -9 $$\n"
                           "exec sleep 30",
                           dir_.string()));
    auto [fire, signal] = kiosk_runtime::make_oneshot();
    start(std::move(signal), 5ms);
    EXPECT_TRUE(reader_->latest().reported_running());
    ASSERT_TRUE(std::move(fire).send());
    ASSERT_TRUE(wait_for(spdlog::level::warn, "Firefox exited with status: signal: 9 (SIGKILL)"));
    (void)kiosk_test::wait_until([&] { return launches().size() >= 3; });
    ASSERT_GE(launches().size(), 3u);
    auto runs = launches();
    std::vector<std::string> pids;
    for (const auto& run : runs) {
        EXPECT_EQ(run.substr(run.find(' ')), " 1 -- firefox --kiosk --remote-debugging-port=9222 about:blank --no-remote");
        pids.push_back(run.substr(0, run.find(' ')));
    }
    ASSERT_TRUE(wait_for(spdlog::level::info, "Firefox launched with PID: " + pids[2]));
    (void)kiosk_test::wait_until([&] { return bidi_rx_->queued() >= 4; });
    EXPECT_EQ(received(), (std::vector<std::string>{"ResetSession", "ReapplyCurrentUrl", "ResetSession",
                                                    "ReapplyCurrentUrl"}));

    EXPECT_EQ(capture->messages(spdlog::level::warn, FIREFOX),
              (std::vector<std::string>{"Firefox exited with status: exit status: 3",
                                        "Firefox exited with status: signal: 9 (SIGKILL)"}));
    EXPECT_EQ(count(spdlog::level::debug, "restarting Firefox in 2 seconds"), 2);
    EXPECT_EQ(count(spdlog::level::debug, "waiting for initial config before launching Firefox"), 1);
    EXPECT_EQ(capture->messages(spdlog::level::info, FIREFOX),
              (std::vector<std::string>{"starting Firefox task", "Firefox launched with PID: " + pids[0],
                                        "Firefox launched with PID: " + pids[1],
                                        "Firefox launched with PID: " + pids[2]}));
    auto status = reader_->latest();
    EXPECT_FALSE(status.launch_pending);
    EXPECT_TRUE(status.firefox_running);
    kill(std::stoi(pids[2]), SIGKILL);
}

TEST_F(FirefoxTaskTest, FailedLaunchesBackOffInTwoSecondStepsUpToThirty) {
    auto [fire, signal] = kiosk_runtime::make_oneshot();
    start(std::move(signal), 1ms);
    ASSERT_TRUE(std::move(fire).send());
    // The 17th attempt's retry line, its last: the 15th, 16th and 17th wait
    // the longest step, 30 s.
    ASSERT_TRUE(wait_for(spdlog::level::warn, "retrying Firefox launch in 30s", 3));
    auto warns = capture->messages(spdlog::level::warn, FIREFOX);
    for (std::uint64_t attempt = 1; attempt <= 17; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_GE(warns.size(), attempt * 2);
        EXPECT_EQ(warns[2 * (attempt - 1)], fmt::format("failed to spawn Firefox (attempt {}): failed to spawn "
                                                        "cage/firefox: No such file or directory", attempt));
        EXPECT_EQ(warns[2 * attempt - 1], fmt::format("retrying Firefox launch in {}s", std::min<std::uint64_t>(2 * attempt, 30)));
    }
    EXPECT_FALSE(reader_->latest().reported_running());
}

TEST_F(FirefoxTaskTest, ReportsRunningForTwoFailuresAndCountsAgainAfterASuccess) {
    // Not executable yet: launches fail with "Permission denied". Once it
    // can run it takes its own permission away again and exits.
    write_cage("chmod 644 \"$0\"\nexit 0", false);
    auto [fire, signal] = kiosk_runtime::make_oneshot();
    start(std::move(signal), 100ms);
    ASSERT_TRUE(std::move(fire).send());
    const std::string denied = "failed to spawn Firefox (attempt {}): failed to spawn cage/firefox: Permission denied";
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(wait_for(spdlog::level::warn, fmt::format("retrying Firefox launch in {}s", 2 * attempt)));
        auto status = reader_->latest();
        EXPECT_FALSE(status.launch_pending);
        EXPECT_EQ(status.firefox_running, attempt < 3) << attempt;
    }
    fs::permissions(dir_ / "cage", fs::perms(0755));
    ASSERT_TRUE(wait_for(spdlog::level::warn, "Firefox exited with status: exit status: 0"));
    ASSERT_TRUE(wait_for(spdlog::level::warn, fmt::format(fmt::runtime(denied), 1), 2));
    ASSERT_TRUE(wait_for(spdlog::level::warn, "retrying Firefox launch in 2s", 2));
    // Only the first launch succeeded, so the control task was told nothing.
    EXPECT_TRUE(received().empty());
}

TEST_F(FirefoxTaskTest, EndsWhenTheStartSignalIsDropped) {
    auto [fire, signal] = kiosk_runtime::make_oneshot();
    start(std::move(signal), 1ms);
    { auto dropped = std::move(fire); }
    auto outcome = runtime_->block_on(task_.join());
    ASSERT_TRUE(outcome.joined());
    ASSERT_FALSE(outcome.value().ok());
    EXPECT_EQ(outcome.value().error().text(), "Firefox start signal channel closed");
    EXPECT_TRUE(launches().empty());
    EXPECT_TRUE(reader_->latest().launch_pending);
}

TEST_F(FirefoxTaskTest, DroppingTheHandleLeavesTheBrowserRunning) {
    // The stand-in ends by itself, with status 7, once the test tells it to
    // through a FIFO, after the handle has gone: a browser ended with its
    // handle would have ended by a signal instead.
    const fs::path go = dir_ / "go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    write_cage("read line < " + go.string() + "; exit 7");
    pid_t pid = -1;
    {
        auto browser = launch_browser();
        ASSERT_TRUE(browser.ok()) << browser.error().text();
        pid = browser->pid();
    }
    // Open for reading too, so that neither end waits for the other.
    const int fifo = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    EXPECT_EQ(::write(fifo, "go\n", 3), 3);
    int status = 0;
    const bool ended = kiosk_test::wait_for_exit(pid, status);
    ::close(fifo);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the stand-in did not end when told";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7)
        << "the process ended when its handle was dropped: " << exit_status_text(status);
}

// A process that looks like a browser of the daemon: its command line is
// "cage ... --remote-debugging-port=9222" (a shell that sleeps), or another
// program's, leading a process group of its own.
// Starts `program` with `args` (argv[0] first) leading a process group of
// its own; -1 when it could not be started.
pid_t spawn_group_leader(const char* program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, &attr, argv.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

pid_t spawn_look_alike(bool looks_like_cage) {
    return spawn_group_leader("/bin/sh", {looks_like_cage ? "cage" : "sh", "-c", "/bin/sleep 30; :", "x",
                                          "--remote-debugging-port=9222"});
}

TEST_F(FirefoxTaskTest, StopEndsTheBrowsersWholeProcessGroupEvenWhenItIgnoresSigterm) {
    const fs::path pid_file = dir_ / "run" / "browser.pid";
    struct Case {
        const char* what;
        const char* body;
    } cases[] = {
        {"ends on SIGTERM", "sleep 30 & {}; wait"},
        {"ignores SIGTERM", "trap '' TERM; sleep 30 & {}; wait; wait"},
    };
    // The stand-in says when it has started its sleep.
    const fs::path started = dir_ / "started";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "launches");
        fs::remove(started);
        write_cage(fmt::format(fmt::runtime(c.body), "echo $! > " + started.string()));
        auto [fire, signal] = kiosk_runtime::make_oneshot();
        auto [stop_tx, stop_rx] = kiosk_runtime::make_oneshot();
        task_ = spawn_firefox_task(std::move(signal), *bidi_tx_, *state_,
                                   FirefoxTaskSettings{1ms, 300ms, std::move(stop_rx), pid_file});
        ASSERT_TRUE(std::move(fire).send());
        (void)kiosk_test::wait_until([&] { return !launches().empty(); });
        ASSERT_EQ(launches().size(), 1u);
        const pid_t cage = std::stoi(launches()[0]);
        ASSERT_TRUE(kiosk_test::wait_until([&] { return !read_file(started).empty(); }))
            << "the stand-in never started its sleep";
        // The supervisor records the browser right after its launch line.
        ASSERT_TRUE(wait_for(spdlog::level::info, "Firefox launched with PID: " + std::to_string(cage)));
        EXPECT_TRUE(kiosk_test::wait_until([&] { return read_file(pid_file) == std::to_string(cage) + "\n"; }))
            << read_file(pid_file);
        EXPECT_EQ(getpgid(cage), cage) << "cage leads a process group of its own";

        ASSERT_TRUE(std::move(stop_tx).send());
        auto outcome = runtime_->block_on(task_.join());
        ASSERT_TRUE(outcome.joined());
        EXPECT_TRUE(outcome.value().ok());
        EXPECT_FALSE(process_group_alive(cage)) << "a process of the browser's group survived";
        EXPECT_FALSE(fs::exists(pid_file));
        EXPECT_EQ(count(spdlog::level::info, "stopping Firefox (PID " + std::to_string(cage) + ")"), 1);
        EXPECT_EQ(launches().size(), 1u) << "no relaunch after the stop";
        capture->clear();
    }
}

TEST_F(FirefoxTaskTest, ABrowserAnEarlierDaemonLeftIsEndedBeforeTheFirstLaunchAndNothingElse) {
    const fs::path pid_file = dir_ / "run" / "browser.pid";
    for (bool looks_like_cage : {true, false}) {
        SCOPED_TRACE(looks_like_cage ? "cage" : "another program");
        const pid_t old = spawn_look_alike(looks_like_cage);
        ASSERT_GT(old, 0);
        ASSERT_TRUE(kiosk_test::wait_until([&] {
            return read_file("/proc/" + std::to_string(old) + "/cmdline").find("--remote-debugging-port=9222") !=
                   std::string::npos;
        }));
        ASSERT_TRUE(record_browser_pid(pid_file, old).ok());
        write_cage("exec sleep 30");
        auto [fire, signal] = kiosk_runtime::make_oneshot();
        auto [stop_tx, stop_rx] = kiosk_runtime::make_oneshot();
        task_ = spawn_firefox_task(std::move(signal), *bidi_tx_, *state_,
                                   FirefoxTaskSettings{1ms, 2s, std::move(stop_rx), pid_file});
        // The old browser goes before the start signal has even come.
        (void)kiosk_test::wait_until([&] { return !fs::exists(pid_file); });
        EXPECT_FALSE(fs::exists(pid_file));
        int status = 0;
        if (looks_like_cage) {
            EXPECT_EQ(waitpid(old, &status, 0), old);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << exit_status_text(status);
            auto warns = capture->messages(spdlog::level::warn, "ruzurizura::previous_browser");
            EXPECT_EQ(warns, std::vector<std::string>{"ending the browser an earlier vornkioskd left running (PID " +
                                                      std::to_string(old) + ")"});
        } else {
            EXPECT_EQ(waitpid(old, &status, WNOHANG), 0) << "another program was ended";
            kill(-old, SIGKILL);
            waitpid(old, &status, 0);
        }
        ASSERT_TRUE(std::move(stop_tx).send());
        auto outcome = runtime_->block_on(task_.join());
        ASSERT_TRUE(outcome.joined());
        EXPECT_TRUE(launches().empty()) << "no launch without the start signal";
        capture->clear();
    }
}

// Another user's browser, under the pid a file names, is left alone by the
// daemon of the kiosk's user (uid 1000 here: the test runs as root).
TEST_F(FirefoxTaskTest, ABrowserOfAnotherUserIsNeverSignalled) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    const fs::path pid_file = dir_ / "run" / "browser.pid";
    const std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash",
                                           "-c", "exec -a cage /bin/sh -c '/bin/sleep 30; :' x --remote-debugging-port=9222"};
    const pid_t other = spawn_group_leader("/usr/bin/setpriv", args);
    ASSERT_GT(other, 0);
    // Once it looks like the kiosk's browser.
    ASSERT_TRUE(kiosk_test::wait_until(
        [&] { return is_kiosk_browser_command_line(read_file("/proc/" + std::to_string(other) + "/cmdline")); }));
    ASSERT_TRUE(record_browser_pid(pid_file, other).ok());
    runtime_->block_on(end_previous_browser(pid_file, 100ms, 1000));
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "another user's process was ended";
    EXPECT_FALSE(fs::exists(pid_file));
    kill(-other, SIGKILL);
    waitpid(other, &status, 0);
}

// The pid file is written without following a link, wherever one is put.
TEST_F(FirefoxTaskTest, ThePidFileIsNeverWrittenThroughALink) {
    const fs::path run = dir_ / "run";
    fs::create_directories(run);
    const fs::path victim = dir_ / "victim";
    for (const char* name : {"browser.pid", "browser.pid.new", ".browser.pid.tmp"}) {
        SCOPED_TRACE(name);
        std::ofstream(victim) << "untouched";
        fs::remove(run / name);
        fs::create_symlink(victim, run / name);
        ASSERT_TRUE(record_browser_pid(run / "browser.pid", 4321).ok());
        EXPECT_EQ(read_file(victim), "untouched");
        EXPECT_FALSE(fs::is_symlink(run / "browser.pid"));
        EXPECT_EQ(read_file(run / "browser.pid"), "4321\n");
        fs::remove(run / name);
    }
}

TEST(PreviousBrowserTest, OnlyAGroupLeaderOfTheDaemonsOwnUserIsEnded) {
    const std::string status_1000 = "Name:\tcage\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1000\t1000\t1000\n";
    struct Case {
        const char* what;
        std::string stat;
        std::string status;
        bool ends;
    };
    const Case cases[] = {
        {"leader, own user", "4321 (cage) S 1 4321 4321 0", status_1000, true},
        {"name with blanks and parens", "4321 (a) b (c) S 1 4321 4321 0", status_1000, true},
        {"not the group's leader", "4321 (cage) S 1 4000 4000 0", status_1000, false},
        {"another real user", "4321 (cage) S 1 4321 4321 0", "Uid:\t0\t1000\t1000\t1000\n", false},
        {"another effective user", "4321 (cage) S 1 4321 4321 0", "Uid:\t1000\t0\t0\t0\n", false},
        {"no Uid line", "4321 (cage) S 1 4321 4321 0", "Name:\tcage\n", false},
        {"garbled stat", "4321 cage S 1 4321", status_1000, false},
        {"nothing", "", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(may_end_process_group(4321, c.stat, c.status, 1000), c.ends) << c.what;
    // A daemon run as root ends the leader of its browser, which runs as
    // the kiosk's user; never a member that does not lead the group.
    EXPECT_TRUE(may_end_process_group(4321, "4321 (cage) S 1 4321 4321 0", status_1000, 0));
    EXPECT_FALSE(may_end_process_group(4321, "4321 (cage) S 1 4000 4000 0", status_1000, 0));
}

TEST(PreviousBrowserTest, PidFileLocationAndWhatCountsAsTheKioskBrowser) {
    EXPECT_EQ(browser_pid_file_in(nullptr), fs::path("/run/ruzurizura/browser.pid"));
    EXPECT_EQ(browser_pid_file_in(""), fs::path("/run/ruzurizura/browser.pid"));
    EXPECT_EQ(browser_pid_file_in("/run/kiosk"), fs::path("/run/kiosk/browser.pid"));
    EXPECT_EQ(browser_pid_file_in("/run/a:/run/b"), fs::path("/run/a/browser.pid"));
    using namespace std::string_literals;
    const std::pair<std::string, bool> lines[] = {
        {"cage\0--\0firefox\0--kiosk\0--remote-debugging-port=9222\0about:blank\0--no-remote\0"s, true},
        {"/usr/bin/cage\0--\0firefox\0--remote-debugging-port=9222\0"s, true},
        {"/usr/bin/cage\0--\0firefox\0--remote-debugging-port=9223\0"s, false},
        {"firefox\0--remote-debugging-port=9222\0"s, false},
        {"notcage\0--remote-debugging-port=9222\0"s, false},
        {"cage\0--\0foot\0"s, false},
        {""s, false},
    };
    for (const auto& [line, ours] : lines) EXPECT_EQ(is_kiosk_browser_command_line(line), ours) << line;
    EXPECT_EQ(parse_pid_file("1234\n"), 1234);
    EXPECT_EQ(parse_pid_file("1234"), 1234);
    for (const char* bad : {"", "\n", "12x\n", "-5\n", "1\n", "0\n", " 12\n"}) EXPECT_FALSE(parse_pid_file(bad)) << bad;
}

TEST(BrowserCommandLineTest, OnlyAPageUrlReachesTheCommandLineAsOneArgument) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "about:blank"},
        {"http://127.0.0.1:8080/a b?x=1&y=2", "http://127.0.0.1:8080/a b?x=1&y=2"},
        {"HTTPS://kiosk.example/", "HTTPS://kiosk.example/"},
        {"file:///srv/kiosk/index.html", "about:blank"},
        {"javascript:alert(1)", "about:blank"},
        {"JavaScript:alert(1)//http://a/", "about:blank"},
        {"--headless", "about:blank"},
        {"-profile", "about:blank"},
        {" http://a/", "about:blank"},
        {"about:config", "about:blank"},
        {"data:text/html,<p>x</p>", "about:blank"},
        {"kiosk.example", "about:blank"},
        // A password on the command line is one every local account reads.
        {"https://kiosk:hunter2@kiosk.example/lobby", "about:blank"},
        {"https://kiosk.example/lobby?by=desk@kiosk.example", "https://kiosk.example/lobby?by=desk@kiosk.example"},
    };
    for (const auto& [page, shown] : cases) {
        EXPECT_EQ(browser_command_line(page),
                  (std::vector<std::string>{"cage", "--", "firefox", "--kiosk", "--remote-debugging-port=9222", shown,
                                            "--no-remote"}))
            << page;
    }

    // The kiosk's own pages in its content folder, and no other file.
    const kiosk_test::TempFolder folder("kiosk-command-line-test");
    const fs::path name = folder.path();
    const fs::path content = name / "content";
    fs::create_directory(content);
    std::ofstream(content / "setup.html") << "<p>x</p>";
    std::ofstream(name / "other.html") << "<p>x</p>";
    const std::string own = "file://" + (content / "setup.html").string();
    const std::pair<std::string, std::string> local[] = {
        {own, own},
        {"file://" + content.string() + "/../other.html", "about:blank"},
        {"file://" + content.string() + "/%2e%2e/other.html", "about:blank"},
        {"file://" + (name / "other.html").string(), "about:blank"},
        {"file://evil" + (content / "setup.html").string(), "about:blank"},
        {"file://" + content.string() + "/missing.html", "about:blank"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
    };
    for (const auto& [page, shown] : local) {
        EXPECT_EQ(browser_command_line(page, content),
                  (std::vector<std::string>{"cage", "--", "firefox", "--kiosk", "--remote-debugging-port=9222", shown,
                                            "--no-remote"}))
            << page;
    }
    EXPECT_EQ(browser_command_line(own)[5], "about:blank") << "without the folder";
}

TEST_F(FirefoxTaskTest, OpensWithThePageToShowAndEndsASilentBrowserWhenAskedOnly) {
    // The stand-in ignores SIGTERM, as a stopped Firefox would.
    write_cage("trap '' TERM; sleep 30 & wait; wait");
    BrowserLink link;
    link.set_launch_page("http://127.0.0.1:8080/a");
    // A request from before this browser ran is void.
    link.request_end();
    auto [fire, signal] = kiosk_runtime::make_oneshot();
    task_ = spawn_firefox_task(std::move(signal), *bidi_tx_, *state_,
                               FirefoxTaskSettings{.second = 5ms, .kill_grace = 5s, .link = link});
    ASSERT_TRUE(std::move(fire).send());
    (void)kiosk_test::wait_until([&] { return !launches().empty(); });
    ASSERT_EQ(launches().size(), 1u);
    const auto first = launches()[0];
    EXPECT_EQ(first.substr(first.find(' ')),
              " 1 -- firefox --kiosk --remote-debugging-port=9222 http://127.0.0.1:8080/a --no-remote");
    // Right after its launch line the supervisor looks for a request to end
    // the browser: had it taken the stale one, its line would come at once.
    const pid_t cage = std::stoi(first);
    ASSERT_TRUE(wait_for(spdlog::level::info, "Firefox launched with PID: " + std::to_string(cage)));
    const std::string ending = fmt::format("ending Firefox (PID {}) as the browser control task asked", cage);
    EXPECT_EQ(count(spdlog::level::info, ending), 0) << "the stale request ended the new browser";
    EXPECT_EQ(launches().size(), 1u);

    link.set_launch_page("http://127.0.0.1:8080/b");
    link.request_end();
    (void)kiosk_test::wait_until([&] { return launches().size() >= 2; });
    ASSERT_EQ(launches().size(), 2u);
    const auto second = launches()[1];
    EXPECT_EQ(second.substr(second.find(' ')),
              " 1 -- firefox --kiosk --remote-debugging-port=9222 http://127.0.0.1:8080/b --no-remote");
    EXPECT_FALSE(process_group_alive(cage)) << "the silent browser's group survived";
    EXPECT_EQ(count(spdlog::level::info, ending), 1);
    EXPECT_EQ(count(spdlog::level::warn, "Firefox exited with status: signal: 9 (SIGKILL)"), 1);
    (void)kiosk_test::wait_until([&] { return bidi_rx_->queued() >= 2; });
    EXPECT_EQ(received(), (std::vector<std::string>{"ResetSession", "ReapplyCurrentUrl"}));
    kill(-std::stoi(second), SIGKILL);
}

// Another program holds the debugging port: every browser started is
// ended by the control task, which talks to no stranger. The supervisor
// then waits longer before each new one, as after failed launches, and
// goes back to its short pause once the port is free.
TEST_F(FirefoxTaskTest, AStrangerOnTheDebuggingPortSlowsTheRelaunchesDown) {
    write_cage("exec sleep 30");
    boost::asio::io_context io;
    std::optional<boost::asio::ip::tcp::acceptor> stranger(std::in_place, io,
        boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = stranger->local_endpoint().port();
    BrowserLink link;
    auto [fire, signal] = kiosk_runtime::make_oneshot();
    FirefoxTaskSettings settings{.second = 5ms, .kill_grace = 2s, .link = link};
    settings.port = port;
    task_ = spawn_firefox_task(std::move(signal), *bidi_tx_, *state_, std::move(settings));
    ASSERT_TRUE(std::move(fire).send());
    const auto launched = [&](std::size_t n) {
        for (int i = 0; i < 2000 && launches().size() < n; ++i) std::this_thread::sleep_for(5ms);
        return launches().size() == n;
    };
    ASSERT_TRUE(launched(1));
    const std::string held = fmt::format("not the browser's debugging port: 127.0.0.1:{} is held by PID {}", port, getpid());
    std::vector<std::string> pauses;
    for (std::size_t n = 2; n <= 4; ++n) {
        link.request_end();
        ASSERT_TRUE(launched(n));
        const auto warns = capture->messages(spdlog::level::warn, FIREFOX);
        ASSERT_FALSE(warns.empty());
        EXPECT_TRUE(warns.back().starts_with("restarting Firefox in ")) << warns.back();
        EXPECT_NE(warns.back().find(held), std::string::npos) << warns.back();
        pauses.push_back(warns.back().substr(0, warns.back().find(':')));
    }
    EXPECT_EQ(pauses, (std::vector<std::string>{"restarting Firefox in 2 seconds", "restarting Firefox in 4 seconds",
                                                "restarting Firefox in 6 seconds"}));
    EXPECT_EQ(count(spdlog::level::debug, "restarting Firefox in 2 seconds"), 0);

    stranger.reset();
    link.request_end();
    ASSERT_TRUE(launched(5));
    EXPECT_EQ(count(spdlog::level::debug, "restarting Firefox in 2 seconds"), 1);
    EXPECT_EQ(capture->messages(spdlog::level::warn, FIREFOX).back().find("restarting"), std::string::npos);
    kill(-std::stoi(launches()[4]), SIGKILL);
}

// The first page and the browser's start reach the supervisor on one path,
// through the browser control task. Here the comms task has sent both
// before the control task even runs: the supervisor, already waiting, must
// still start the browser on the page, not on about:blank.
TEST_F(FirefoxTaskTest, TheBrowserOpensWithTheFirstPageHoweverLateTheControlTaskTakesIt) {
    write_cage("exec sleep 30");
    const std::string page = "http://127.0.0.1:8080/first";
    kiosk_test::HttpTestServer server;
    server.set_default_reply(
        {.body = R"({"authorized":true,"display_url":")" + page + R"(","command":0,"security_mode":0})"});
    // Where the control task looks for the browser: a port that refuses.
    const kiosk_test::RefusedPort no_browser;

    BrowserLink link;
    auto [fire, signal] = kiosk_runtime::make_oneshot();
    task_ = spawn_firefox_task(std::move(signal), *bidi_tx_, *state_,
                               FirefoxTaskSettings{.second = 5ms, .kill_grace = 2s, .link = link});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "waiting for initial config before launching Firefox"));
    auto config = std::make_shared<const DeviceConfig>(DeviceConfig{server.base_url(), "kiosk-07"});
    auto comms = spawn_comms_task(*bidi_tx_, std::move(*reader_), config, CommsSettings{.poll_interval = 1h});
    (void)kiosk_test::wait_until([&] { return bidi_rx_->queued() >= 2; });
    ASSERT_EQ(bidi_rx_->queued(), 2u) << "the comms task did not send the page and the start";
    EXPECT_TRUE(launches().empty()) << "the browser started before the control task took its page";

    BidiTaskSettings control_settings{.port = no_browser.port(), .operation_timeout = 1s};
    control_settings.link = link;
    control_settings.firefox_start.emplace(std::move(fire));
    auto control = spawn_bidi_task(std::move(*bidi_rx_), *state_, std::move(control_settings));
    (void)kiosk_test::wait_until([&] { return !launches().empty(); });
    ASSERT_EQ(launches().size(), 1u);
    const auto launch = launches()[0];
    EXPECT_EQ(launch.substr(launch.find(' ')),
              " 1 -- firefox --kiosk --remote-debugging-port=9222 " + page + " --no-remote");

    for (auto* task : {&comms, &control, &task_}) {
        task->abort();
        (void)runtime_->block_on(task->join());
    }
    kill(-std::stoi(launch), SIGKILL);
}

}  // namespace
