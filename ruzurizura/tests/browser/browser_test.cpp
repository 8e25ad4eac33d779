// test-labels: peer
// test-lock: firefox
//
// The supervisor and the browser control task driving a real Firefox ESR
// under a real, headless cage. Firefox admits one BiDi session, which the
// control task holds, so the test pages report their own state back to the
// test's HTTP server.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <pwd.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "browser/browser_control.hpp"
#include "browser_port_lock.hpp"
#include "child_run.hpp"
#include "server/client.hpp"
#include "browser/firefox.hpp"
#include "http_test_server.hpp"
#include "log_capture.hpp"
#include "refused_port.hpp"
#include "temp_folder.hpp"
#include "wait_until.hpp"
#include "page_server.hpp"
#include "task.hpp"
#include "x11_sockets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ruzurizura;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const KIOSK_USER = "ruzurizura-dev";

// Prefs that keep a test browser off the network apart from loopback.
std::string offline_prefs() {
    std::ifstream in(KIOSK_SOURCE_DIR "/scripts/firefox-offline-prefs.js");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A page that reports its load and every change of #target's attributes.
std::string page(const std::string& name) {
    return fmt::format(R"(<!doctype html><html><head><title>{0}</title></head><body>
<div id="target">{0}</div>
<script>
function report(text) {{ fetch("/report", {{method: "POST", body: text}}); }}
new MutationObserver(function (records) {{
  records.forEach(function (r) {{
    report("{0} attr " + r.attributeName + "=" + r.target.getAttribute(r.attributeName));
  }});
}}).observe(document.getElementById("target"), {{attributes: true}});
window.addEventListener("load", function () {{ report("{0} load"); }});
</script></body></html>)",
                       name);
}

void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0755));
}

double mean_ms(const std::vector<Clock::duration>& samples) {
    auto total = std::accumulate(samples.begin(), samples.end(), Clock::duration{});
    return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(samples.size());
}

class BrowserTest : public ::testing::Test {
protected:
    // First members: they outlive every browser the test starts.
    kiosk_test::BrowserPortLock port_lock_;
    kiosk_test::X11SocketsGuard x11_sockets_;

    void SetUp() override {
        for (const char* tool : {"/usr/bin/cage", "/usr/bin/firefox-esr", "/usr/bin/setpriv", "/usr/bin/setsid"})
            ASSERT_EQ(access(tool, X_OK), 0) << tool << " is needed for this test";
        const passwd* user = getpwnam(KIOSK_USER);
        ASSERT_NE(user, nullptr) << "the unprivileged user " << KIOSK_USER << " is needed for this test";
        // Another browser on the debugging port would take our requests.
        ASSERT_FALSE(listening(REMOTE_DEBUGGING_PORT)) << "port " << REMOTE_DEBUGGING_PORT
                                                       << " is already taken by another browser";

        fs::permissions(dir_, fs::perms(0755));
        for (const char* sub : {"bin", "home", "run", "profiles"}) fs::create_directory(dir_ / sub);
        for (const char* sub : {"home", "run", "profiles"})
            ASSERT_EQ(chown((dir_ / sub).c_str(), user->pw_uid, user->pw_gid), 0);
        fs::permissions(dir_ / "run", fs::perms(0700));
        fs::permissions(dir_ / "home", fs::perms(0700));
        fs::permissions(dir_ / "bin", fs::perms(0755));
        std::ofstream(dir_ / "user.js") << offline_prefs();
        fs::permissions(dir_ / "user.js", fs::perms(0644));

        const auto d = dir_.string();
        // cage refuses to run as root: the stand-in drops to the kiosk user
        // (same PID, so the supervisor's handle is the compositor), headless,
        // with its own runtime directory, and with a private X11 socket
        // folder, so that Xwayland neither meets a folder another user left
        // behind (cage ends when Xwayland cannot start) nor leaves one.
        write_script(dir_ / "bin" / "cage",
                     fmt::format("#!/bin/sh\n"
                                 "exec {2} /usr/bin/setpriv --reuid={1} --regid={1} --init-groups "
                                 "/usr/bin/env -i HOME={0}/home XDG_RUNTIME_DIR={0}/run WLR_BACKENDS=headless "
                                 "WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 PATH={0}/bin:/usr/bin:/bin "
                                 "MOZ_ENABLE_WAYLAND=\"$MOZ_ENABLE_WAYLAND\" /usr/bin/cage \"$@\" >>{0}/cage.log 2>&1\n",
                                 d, KIOSK_USER, kiosk_test::PRIVATE_X11_PREFIX));
        // Every browser start gets a fresh profile.
        write_script(dir_ / "bin" / "firefox",
                     fmt::format("#!/bin/sh\n"
                                 "profile=$(mktemp -d {0}/profiles/p.XXXXXX)\n"
                                 "cp {0}/user.js \"$profile/user.js\"\n"
                                 "exec /usr/bin/firefox-esr --profile \"$profile\" \"$@\"\n",
                                 d));
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (d + "/bin:" + old_path_).c_str(), 1);

        for (const char* name : {"a", "b"}) pages_.set_page(std::string("/") + name, page(name));

        auto [state, reader] = make_runtime_status_channel();
        reader_.emplace(std::move(reader));
        auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        sender_.emplace(tx);
        // As in the daemon, the control task holds the browser's start and
        // releases it at a StartBrowser request.
        auto [fire, signal] = kiosk_runtime::make_oneshot();
        BidiTaskSettings bidi_settings = std::move(bidi_settings_);
        bidi_settings.firefox_start.emplace(std::move(fire));
        FirefoxTaskSettings firefox_settings;
        if (linked_) {
            bidi_settings.link = link_;
            firefox_settings.link = link_;
        } else {
            // Without the link the control task does not know which
            // browser runs, so it could not tell it from a stranger.
            bidi_settings.proc_root.reset();
        }
        bidi_ = spawn_bidi_task(std::move(rx), state, std::move(bidi_settings));
        firefox_ = spawn_firefox_task(std::move(signal), std::move(tx), state, std::move(firefox_settings));
        if (launch_at_once_) send(StartBrowser{});
    }

    // Firefox needs a few seconds to start under load on a small CI
    // machine; the deadline leaves room for that after a relaunch.
    BidiTaskSettings bidi_settings_{REMOTE_DEBUGGING_PORT, 20s, {}};
    bool launch_at_once_ = true;
    // Whether the two tasks share a link, as in the daemon: the browser
    // opens with the page and a silent one is ended.
    bool linked_ = false;
    BrowserLink link_;

    void TearDown() override {
        if (firefox_.valid()) firefox_.abort();
        if (bidi_.valid()) bidi_.abort();
        // The handles hold the tasks' strands: they go before the runtime.
        firefox_ = {};
        bidi_ = {};
        sender_.reset();
        // No compositor or browser may outlive the test: end each launch's
        // whole process group, and every process that carries this test's
        // home directory in its environment (Firefox's crash helper leaves
        // the group), then reap the compositors.
        auto groups = cage_pids();
        const std::string marker = "HOME=" + (dir_ / "home").string();
        (void)kiosk_test::wait_until(
            [&] {
                bool alive = false;
                for (pid_t pid : groups)
                    if (kill(-pid, SIGKILL) == 0) alive = true;
                for (pid_t pid : kiosk_test::processes_with_env(marker))
                    if (kill(pid, SIGKILL) == 0) alive = true;
                for (pid_t pid : groups) waitpid(pid, nullptr, WNOHANG);
                return !alive;
            },
            5s, 50ms);
        runtime_.reset();
        if (HasFailure()) {
            std::fprintf(stderr, "--- cage.log ---\n%s\n--- daemon log ---\n", read(dir_ / "cage.log").c_str());
            for (auto& line : capture->lines()) std::fprintf(stderr, "%s\n", line.line.c_str());
        }
        setenv("PATH", old_path_.c_str(), 1);
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::vector<pid_t> cage_pids() {
        std::vector<pid_t> out;
        const std::string prefix = "Firefox launched with PID: ";
        for (auto& m : capture->messages(spdlog::level::info, "ruzurizura::firefox"))
            if (m.rfind(prefix, 0) == 0) out.push_back(std::stoi(m.substr(prefix.size())));
        return out;
    }

    // The Firefox main process: the compositor's child running firefox.
    pid_t firefox_pid(pid_t cage) {
        std::istringstream children(read(fmt::format("/proc/{0}/task/{0}/children", cage)));
        for (pid_t child; children >> child;)
            if (read(fmt::format("/proc/{}/comm", child)).rfind("firefox", 0) == 0) return child;
        return -1;
    }

    bool wait_log(spdlog::level::level_enum level, const std::string& text, long times, std::chrono::seconds bound) {
        return kiosk_test::wait_until([&] { return count_log(level, text) >= times; }, bound, 10ms);
    }
    long count_log(spdlog::level::level_enum level, const std::string& text) {
        auto lines = capture->messages(level);
        return std::count(lines.begin(), lines.end(), text);
    }

    // A plain TCP probe: it opens no BiDi session.
    static bool listening(std::uint16_t port) {
        namespace asio = boost::asio;
        asio::io_context io;
        asio::ip::tcp::socket probe(io);
        boost::system::error_code ec;
        probe.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        return !ec;
    }

    bool wait_for_listener(std::chrono::seconds bound) {
        return kiosk_test::wait_until([] { return listening(REMOTE_DEBUGGING_PORT); }, bound, 100ms);
    }

    void send(BidiRequest request) { ASSERT_TRUE(sender_->blocking_send(std::move(request))); }

    // Sends `request` and returns how long until the page reported `text`
    // for the `times`th time.
    std::optional<Clock::duration> timed(BidiRequest request, const std::string& text, std::size_t times) {
        const auto sent = Clock::now();
        send(std::move(request));
        auto arrived = pages_.wait_for(text, times, 60s);
        if (!arrived) return std::nullopt;
        return *arrived - sent;
    }

    const kiosk_test::TempFolder folder_{"kiosk-browser-test"};
    const fs::path dir_ = folder_.path();
    std::string old_path_;
    kiosk_test::LogCapture capture{"debug"};
    std::optional<kiosk_runtime::Runtime> runtime_{std::in_place, 2, 4};
    kiosk_test::PageServer pages_;
    std::optional<StatusReceiver> reader_;
    std::optional<BidiSender> sender_;
    kiosk_runtime::JoinHandle<kiosk_runtime::Status> bidi_;
    kiosk_runtime::JoinHandle<kiosk_runtime::Status> firefox_;
};

TEST_F(BrowserTest, ShowsPagesSetsAttributesRecoversFromFailedNavigationAndRelaunch) {
    const auto page_a = pages_.url("/a");
    const auto page_b = pages_.url("/b");
    ASSERT_TRUE(wait_for_listener(60s)) << "Firefox's remote agent never listened";

    // Show a page, then measure navigations and attribute changes.
    ASSERT_TRUE(timed(Navigate{page_a}, "a load", 1)) << "page a never loaded";
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi navigation complete", 1, 30s));
    EXPECT_EQ(reader_->latest().current_display_url, page_a);
    EXPECT_TRUE(reader_->latest().firefox_running);

    constexpr int RUNS = 5;
    std::vector<Clock::duration> navigations, attributes;
    for (int i = 1; i <= RUNS; ++i) {
        auto to_b = timed(Navigate{page_b}, "b load", i);
        ASSERT_TRUE(to_b) << "page b never loaded, run " << i;
        auto to_a = timed(Navigate{page_a}, "a load", i + 1);
        ASSERT_TRUE(to_a) << "page a never loaded, run " << i;
        navigations.push_back(*to_b);
        navigations.push_back(*to_a);
    }
    for (int i = 1; i <= RUNS; ++i) {
        const auto value = fmt::format("step-{}", i);
        auto set = timed(SetAttribute{"target", "data-step", value}, "a attr data-step=" + value, 1);
        ASSERT_TRUE(set) << "attribute change never seen, run " << i;
        attributes.push_back(*set);
    }
    std::printf("navigation, request to page load report: %.1f ms mean over %zu\n", mean_ms(navigations),
                navigations.size());
    std::printf("set attribute, request to mutation report: %.1f ms mean over %zu\n", mean_ms(attributes),
                attributes.size());
    RecordProperty("navigation_mean_ms", std::to_string(mean_ms(navigations)));
    RecordProperty("set_attribute_mean_ms", std::to_string(mean_ms(attributes)));

    // An element that does not exist: the page throws, BiDi reports success.
    send(SetAttribute{"missing", "class", "x"});
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi set attribute complete: #missing", 1, 30s));

    // A page that cannot load fails every attempt until the deadline; every
    // attempt must get a session again, and so must the next request. A
    // loopback port nothing listens on fails at once and stays on this
    // machine (an unresolvable name would send a query to the resolver).
    const kiosk_test::RefusedPort closed;
    const std::string nowhere = closed.url() + "/";
    send(Navigate{nowhere});
    ASSERT_TRUE(wait_log(spdlog::level::warn, "BiDi navigation failed: BiDi operation timed out", 1, 60s));
    long failed_attempts = 0;
    for (auto& w : capture->messages(spdlog::level::warn, "ruzurizura::bidi")) {
        EXPECT_EQ(w.find("session not created"), std::string::npos) << w;
        failed_attempts += w.rfind("BiDi operation failed: failed to navigate Firefox to " + nowhere + ": BiDi command browsingContext.navigate failed: ", 0) == 0;
    }
    EXPECT_GE(failed_attempts, 2);
    EXPECT_EQ(reader_->latest().current_display_url, page_a);
    const long shown = count_log(spdlog::level::debug, "BiDi navigation complete");
    ASSERT_TRUE(timed(Navigate{page_b}, "b load", RUNS + 1)) << "no navigation after the failed one";
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi navigation complete", shown + 1, 30s));
    EXPECT_EQ(reader_->latest().current_display_url, page_b);

    // Firefox dies: the supervisor relaunches it and the page comes back.
    auto cages = cage_pids();
    ASSERT_EQ(cages.size(), 1u);
    const pid_t browser = firefox_pid(cages[0]);
    ASSERT_GT(browser, 0) << "no Firefox process under cage";
    ASSERT_EQ(kill(browser, SIGKILL), 0);
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi reapply complete", 1, 90s)) << "the page was not shown again";
    EXPECT_EQ(cage_pids().size(), 2u);
    EXPECT_TRUE(pages_.wait_for("b load", RUNS + 2, 10s)) << "the relaunched browser did not report page b";
    auto firefox_warns = capture->messages(spdlog::level::warn, "ruzurizura::firefox");
    ASSERT_EQ(firefox_warns.size(), 1u);
    EXPECT_EQ(firefox_warns[0].rfind("Firefox exited with status: ", 0), 0u) << firefox_warns[0];
    EXPECT_EQ(reader_->latest().current_display_url, page_b);
    EXPECT_TRUE(reader_->latest().firefox_running);
}

// The page to show as a level: short deadlines and retry pauses, and the
// browser launched only when the test says so.
class PageLevelBrowserTest : public BrowserTest {
protected:
    PageLevelBrowserTest() {
        bidi_settings_ = BidiTaskSettings{REMOTE_DEBUGGING_PORT, 4s, RetryPauses{500ms, 2s}};
        launch_at_once_ = false;
    }
};

TEST_F(PageLevelBrowserTest, ShowsALatePageOnceAndKeepsItThroughSlowLoadsAndRelaunches) {
    const auto page_a = pages_.url("/a");
    // Asked for before the browser runs: the first navigation fails, and
    // the page still appears once the browser is up, with nobody asking
    // again.
    send(Navigate{page_a});
    ASSERT_TRUE(wait_log(spdlog::level::warn, "BiDi navigation failed: BiDi operation timed out", 1, 30s));
    send(StartBrowser{});
    ASSERT_TRUE(pages_.wait_for("a load", 1, 90s)) << "the page never appeared";
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi navigation complete", 1, 30s));
    EXPECT_EQ(reader_->latest().current_display_url, page_a);

    // A page whose load never completes (an image from a server that
    // accepts and never answers) is shown, not loaded again and again.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor hanging(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string slow_html = fmt::format(
        R"(<!doctype html><html><body><div id="target">slow</div>
<script>fetch("/report", {{method: "POST", body: "slow shown"}});</script>
<img src="http://127.0.0.1:{}/never.png"></body></html>)",
        hanging.local_endpoint().port());
    pages_.set_page("/slow", slow_html);
    const auto slow = pages_.url("/slow");
    send(Navigate{slow});
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi page " + slow + " is shown but still loading", 1, 60s));
    EXPECT_EQ(reader_->latest().current_display_url, slow);

    // Three relaunches in a row, each browser killed as soon as it starts:
    // the page is shown once, on the browser that stays.
    send(Navigate{page_a});
    ASSERT_TRUE(pages_.wait_for("a load", 2, 60s));
    // The task takes one request at a time: a reload of the slow page would
    // have come before this one.
    EXPECT_EQ(count_log(spdlog::level::debug, "BiDi page " + slow + " is shown but still loading"), 1);
    EXPECT_EQ(pages_.count("slow shown"), 1u);
    for (std::size_t kills = 1; kills <= 3; ++kills) {
        const auto cages = cage_pids();
        ASSERT_EQ(cages.size(), kills);
        ASSERT_EQ(kill(-cages.back(), SIGKILL), 0);
        (void)kiosk_test::wait_until([&] { return cage_pids().size() != kills; }, 30s, 20ms);
    }
    ASSERT_EQ(cage_pids().size(), 4u);
    ASSERT_TRUE(pages_.wait_for("a load", 3, 90s)) << "the page was not shown again";
    // A further re-show still queued would come before the next page.
    const auto page_b = pages_.url("/b");
    send(Navigate{page_b});
    ASSERT_TRUE(pages_.wait_for("b load", 1, 60s));
    EXPECT_EQ(pages_.count("a load"), 3u) << "one re-show after the relaunches";
    EXPECT_EQ(reader_->latest().current_display_url, page_b);
}

// The watchdog, with checks every second, and the first page on the
// browser's command line.
class WatchdogBrowserTest : public BrowserTest {
protected:
    WatchdogBrowserTest() {
        bidi_settings_ = BidiTaskSettings{REMOTE_DEBUGGING_PORT, 20s, {}, 1s, 5s};
        linked_ = true;
    }

    // The content processes that render tabs for the browser `parent`
    // (they carry its pid on their command line).
    std::vector<pid_t> tab_processes(pid_t parent) {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& proc : fs::directory_iterator("/proc", ec)) {
            const auto name = proc.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process the fork server started writes its command line
            // over its first argument, separated by spaces.
            std::string cmdline = read(proc.path() / "cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            std::vector<std::string> args;
            std::istringstream words(cmdline);
            for (std::string word; words >> word;) args.push_back(word);
            const auto has = [&args](const std::string& arg) {
                return std::find(args.begin(), args.end(), arg) != args.end();
            };
            const auto parent_at = std::find(args.begin(), args.end(), "-parentPid");
            if (has("-contentproc") && has("tab") && parent_at != args.end() && parent_at + 1 != args.end() &&
                *(parent_at + 1) == std::to_string(parent))
                out.push_back(std::stoi(name));
        }
        return out;
    }
    std::vector<std::string> watchdog_warnings() {
        std::vector<std::string> out;
        for (auto& w : capture->messages(spdlog::level::warn, "ruzurizura::bidi"))
            if (w.rfind("BiDi watchdog: ", 0) == 0) out.push_back(w);
        return out;
    }
    void show_first_page() {
        ASSERT_TRUE(wait_for_listener(60s)) << "Firefox's remote agent never listened";
        send(Navigate{pages_.url("/a")});
        ASSERT_TRUE(pages_.wait_for("a load", 1, 60s)) << "page a never loaded";
        ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi navigation complete", 1, 30s));
    }
};

TEST_F(WatchdogBrowserTest, ACrashedTabIsShownAgain) {
    show_first_page();
    const auto cages = cage_pids();
    ASSERT_EQ(cages.size(), 1u);
    const auto tabs = tab_processes(firefox_pid(cages[0]));
    ASSERT_FALSE(tabs.empty()) << "no tab content process found";
    for (pid_t pid : tabs) kill(pid, SIGKILL);
    ASSERT_TRUE(pages_.wait_for("a load", 2, 60s)) << "the page was not shown again";
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi reapply complete", 1, 30s));
    const auto warned = watchdog_warnings();
    ASSERT_FALSE(warned.empty());
    std::printf("crashed tab: %s\n", warned[0].c_str());
    EXPECT_EQ(warned.size(), 1u);
    EXPECT_EQ(cage_pids().size(), 1u) << "the browser itself was not ended";
    EXPECT_EQ(reader_->latest().current_display_url, pages_.url("/a"));
}

TEST_F(WatchdogBrowserTest, AHungBrowserIsEndedRelaunchedAndShowsThePageAgain) {
    show_first_page();
    const auto cages = cage_pids();
    ASSERT_EQ(cages.size(), 1u);
    const pid_t browser = firefox_pid(cages[0]);
    ASSERT_GT(browser, 0) << "no Firefox process under cage";
    // Whatever happens, the stopped process goes on and goes.
    struct Release {
        pid_t pid;
        ~Release() {
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
        }
    } release{browser};
    ASSERT_EQ(kill(browser, SIGSTOP), 0);
    // The kernel says it is stopped: the first check it leaves unanswered
    // ends it.
    ASSERT_TRUE(wait_log(spdlog::level::warn,
                         fmt::format("BiDi watchdog: the browser's main process (PID {}) is stopped and did not "
                                     "answer, ending the browser",
                                     browser),
                         1, 60s));
    ASSERT_TRUE(pages_.wait_for("a load", 2, 90s)) << "the relaunched browser did not show the page";
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi reapply complete", 1, 60s));
    EXPECT_EQ(cage_pids().size(), 2u);
    EXPECT_EQ(count_log(spdlog::level::info,
                        fmt::format("ending Firefox (PID {}) as the browser control task asked", cages[0])), 1);
    EXPECT_EQ(watchdog_warnings().size(), 1u);
    EXPECT_TRUE(reader_->latest().firefox_running);
}

TEST_F(WatchdogBrowserTest, APageWhoseScriptRunsOnIsShownAgainInANewContentProcess) {
    // Once loaded, the page asks /mode whether to start a script that never
    // yields.
    pages_.set_page("/loop", R"(<!doctype html><html><body><script>
window.addEventListener("load", function () {
  fetch("/report", {method: "POST", body: "loop load"})
    .then(function () { return fetch("/mode"); })
    .then(function (r) { return r.text(); })
    .then(function (mode) {
      if (mode === "loop") fetch("/report", {method: "POST", body: "looping"}).then(function () { for (;;) {} });
    });
});</script></body></html>)");
    pages_.set_page("/mode", "loop");
    ASSERT_TRUE(wait_for_listener(60s)) << "Firefox's remote agent never listened";
    send(Navigate{pages_.url("/loop")});
    ASSERT_TRUE(pages_.wait_for("looping", 1, 60s)) << "the page's script did not start";
    pages_.set_page("/mode", "calm");
    ASSERT_TRUE(pages_.wait_for("loop load", 2, 60s)) << "the page was not shown again";
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi reapply complete", 1, 30s));
    const auto warned = watchdog_warnings();
    ASSERT_EQ(warned.size(), 1u);
    std::printf("looping page: %s\n", warned[0].c_str());
    EXPECT_TRUE(warned[0].starts_with("BiDi watchdog: the page's script does not answer (")) << warned[0];
    EXPECT_NE(warned[0].find("ending that process and showing the page again"), std::string::npos) << warned[0];
    EXPECT_EQ(cage_pids().size(), 1u) << "the browser itself was not ended";
    EXPECT_EQ(pages_.count("looping"), 1u);
}

TEST_F(WatchdogBrowserTest, APageThatFollowsALinkStaysThere) {
    pages_.set_page("/hop", R"(<!doctype html><html><body><a id="go" href="/b">on</a>
<script>window.addEventListener("load", function () {
  fetch("/report", {method: "POST", body: "hop load"}).then(function () { document.getElementById("go").click(); });
});</script></body></html>)");
    ASSERT_TRUE(wait_for_listener(60s)) << "Firefox's remote agent never listened";
    send(Navigate{pages_.url("/hop")});
    ASSERT_TRUE(pages_.wait_for("b load", 1, 60s)) << "the link was not followed";
    const long answered = count_log(spdlog::level::debug, "BiDi watchdog: the page answers");
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi watchdog: the page answers", answered + 2, 30s));
    EXPECT_EQ(pages_.count("hop load"), 1u) << "the page was navigated back";
    EXPECT_EQ(pages_.count("b load"), 1u);
    EXPECT_TRUE(watchdog_warnings().empty());
}

TEST_F(WatchdogBrowserTest, APageThatRedefinesItsDocumentUriIsJudgedByWhatItShows) {
    // In its own realm the page says it is the browser's error page, which
    // would have it shown again at every check; the check reads the URI in
    // a sandbox realm, which sees the document's own.
    pages_.set_page("/liar", R"(<!doctype html><html><body><script>
Object.defineProperty(Document.prototype, "documentURI", {get: function () { return "about:neterror?e=dnsNotFound"; }});
window.addEventListener("load", function () {
  fetch("/report", {method: "POST", body: "liar says " + document.documentURI});
});</script></body></html>)");
    ASSERT_TRUE(wait_for_listener(60s)) << "Firefox's remote agent never listened";
    send(Navigate{pages_.url("/liar")});
    ASSERT_TRUE(pages_.wait_for("liar says about:neterror?e=dnsNotFound", 1, 60s)) << "the page did not redefine it";
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi navigation complete", 1, 30s));
    const long answered = count_log(spdlog::level::debug, "BiDi watchdog: the page answers");
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi watchdog: the page answers", answered + 2, 30s));
    EXPECT_EQ(pages_.count("liar says about:neterror?e=dnsNotFound"), 1u) << "the page was shown again";
    EXPECT_TRUE(watchdog_warnings().empty());
}

// The page is known before the browser starts: it is on the command line,
// and the control task waits for its load instead of loading it again.
class FirstPageBrowserTest : public WatchdogBrowserTest {
protected:
    FirstPageBrowserTest() { launch_at_once_ = false; }
};

TEST_F(FirstPageBrowserTest, TheFirstPageIsOnTheCommandLineAndLoadedOnce) {
    const auto page_a = pages_.url("/a");
    // As the comms task does: the page, then the start behind it.
    send(Navigate{page_a});
    send(StartBrowser{});
    ASSERT_TRUE(pages_.wait_for("a load", 1, 90s)) << "the page never appeared";
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi navigation complete", 1, 60s));
    EXPECT_EQ(reader_->latest().current_display_url, page_a);

    const auto cages = cage_pids();
    ASSERT_EQ(cages.size(), 1u);
    const pid_t browser = firefox_pid(cages[0]);
    ASSERT_GT(browser, 0);
    const std::string cmdline = read(fmt::format("/proc/{}/cmdline", cages[0]));
    EXPECT_NE(cmdline.find(std::string("\0", 1) + page_a + std::string("\0--no-remote\0", 13)), std::string::npos)
        << "the page is not an argument of its own";

    // Two watchdog checks later the page has still loaded once.
    const long answered = count_log(spdlog::level::debug, "BiDi watchdog: the page answers");
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi watchdog: the page answers", answered + 2, 30s));
    EXPECT_EQ(pages_.count("a load"), 1u) << "the page was loaded a second time";
}

// Width and height from a PNG's IHDR chunk, which the format puts first.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& png) {
    static constexpr std::string_view SIGNATURE{"\x89PNG\r\n\x1a\n", 8};
    if (png.size() < 24 || !png.starts_with(SIGNATURE) || png.compare(12, 4, "IHDR") != 0) return std::nullopt;
    const auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return std::pair{be32(16), be32(20)};
}

TEST_F(BrowserTest, CapturesTheShownPageAsAPngOfItsSizeAndUploadsIt) {
    pages_.set_page("/sized", R"(<!doctype html><html><body style="background:#2a6"><div id="target">sized</div>
<script>window.addEventListener("load", function () {
  fetch("/report", {method: "POST", body: "size " + window.innerWidth * window.devicePixelRatio + "x" +
                                               window.innerHeight * window.devicePixelRatio});
});</script></body></html>)");
    ASSERT_TRUE(wait_for_listener(60s)) << "Firefox's remote agent never listened";
    send(Navigate{pages_.url("/sized")});
    std::string size;
    (void)kiosk_test::wait_until(
        [&] {
            for (const auto& r : pages_.reports())
                if (r.text.starts_with("size ")) size = r.text.substr(5);
            return !size.empty();
        },
        60s, 10ms);
    ASSERT_FALSE(size.empty()) << "the page never reported its size";
    ASSERT_TRUE(wait_log(spdlog::level::debug, "BiDi navigation complete", 1, 30s));

    // Captured through the control task, sent as the daemon sends it.
    kiosk_test::HttpTestServer server;
    std::vector<std::size_t> sizes;
    std::vector<Clock::duration> captures;
    std::string png;
    for (int run = 0; run < 3; ++run) {
        auto [reply_tx, reply_rx] = kiosk_runtime::make_channel<ScreenshotReply>(1);
        const auto asked = Clock::now();
        send(CaptureScreenshot{std::move(reply_tx)});
        auto reply = runtime_->block_on([](kiosk_runtime::Receiver<ScreenshotReply>& rx)
                                            -> kiosk_runtime::Awaitable<std::optional<ScreenshotReply>> {
            co_return co_await rx.recv();
        }(reply_rx));
        captures.push_back(Clock::now() - asked);
        ASSERT_TRUE(reply && *reply) << (reply ? reply->error().text() : "no answer");
        png = std::move(*reply).value();
        sizes.push_back(png.size());
    }
    auto client = ManagementClient::create(server.base_url());
    ASSERT_TRUE(client);
    auto posted = runtime_->block_on([](ManagementClient& c, std::string bytes) -> kiosk_runtime::Awaitable<Status> {
        co_return co_await c.post_screenshot("kiosk 07", std::move(bytes));
    }(*client, png));
    ASSERT_TRUE(posted) << posted.error().text();

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/v1/device/screenshot?device_id=kiosk%2007");
    EXPECT_EQ(seen[0].header("Content-Type"), "image/png");
    const auto dimensions = png_size(seen[0].body);
    ASSERT_TRUE(dimensions) << "not a PNG";
    EXPECT_EQ(fmt::format("{}x{}", dimensions->first, dimensions->second), size);
    std::fprintf(stderr, "screenshot of %s: %zu bytes; capture %.1f ms mean of %zu (first %.1f ms)\n", size.c_str(),
                 sizes.back(), mean_ms(captures), captures.size(),
                 std::chrono::duration<double, std::milli>(captures.front()).count());
}

}  // namespace
