// test-labels: peer
//
// A person at the kiosk's screen tries to leave the page: key chords and
// links, against real Firefox ESR with the policies, preferences and start
// script (AutoConfig) that scripts/install-deps puts where the Debian package
// puts them. cage has no virtual keyboard, so this browser runs under a
// headless sway, which takes key presses from wtype and lists every window
// and dialog in its tree. The kiosk page reports what it shows (location,
// visibility, typed text) to the test's server, and clicks its own links when
// the server asks it to. The daemon's browser control task watches the page
// as it does on a kiosk, with a short watchdog interval.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/browser_control.hpp"
#include "child_run.hpp"
#include "log_capture.hpp"
#include "page_server.hpp"
#include "task.hpp"
#include "temp_folder.hpp"
#include "wait_until.hpp"
#include "x11_sockets.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* KIOSK_USER = "ruzurizura-dev";
// A debugging port of its own, not the kiosk's 9222: this browser runs
// beside the other tests' browsers.
constexpr unsigned short REMOTE_DEBUGGING_PORT = 9232;
// How long a chord gets to show its effect (a window, a dialog, a new tab)
// before the test looks.
constexpr auto SETTLE = 3s;
// The control task's watchdog, checking the page every second.
constexpr auto WATCHDOG_INTERVAL = 1s;

// The kiosk page. It reports its location on load, on every hash change
// and every half second (with whether it is visible, which a new tab or
// window in front of it changes), and what is typed into its field. It
// keeps its own field focused, which cannot take the keyboard back from the
// browser's own windows or bars. The server's /command ("<n>:<link id>")
// makes it click one of its links, once per new value.
constexpr const char* KIOSK_PAGE = R"(<!doctype html><html><head><title>kiosk</title></head><body>
<input id="field" autofocus>
<a id="to-config" href="about:config">settings</a>
<a id="to-passwd" href="file:///etc/passwd">file</a>
<a id="to-new-tab" href="/kiosk" target="_blank">new tab</a>
<a id="to-debugging" href="about:debugging">debugging</a>
<a id="to-profiling" href="about:profiling">profiling</a>
<script>
function report(text) { fetch("/report", {method: "POST", body: text}).catch(function () {}); }
var field = document.getElementById("field");
field.addEventListener("input", function () { report("typed " + field.value); });
window.addEventListener("load", function () { report("load " + location.href); });
window.addEventListener("hashchange", function () { report("hash " + location.href); });
var clicked = "";
setInterval(function () {
  if (document.activeElement !== field) field.focus();
  report("shows " + location.href + " " + document.visibilityState);
  fetch("/command", {cache: "no-store"}).then(function (r) { return r.ok ? r.text() : ""; }).then(function (c) {
    c = c.trim();
    if (c && c !== clicked) { clicked = c; document.getElementById(c.split(":")[1]).click(); }
  }).catch(function () {});
}, 500);
</script></body></html>)";

// A way a person at the screen might try to leave the page: a chord typed
// with wtype (its arguments), or a link on the page that the page follows.
struct Attempt {
    enum class Kept {
        // The policies, preferences and start script keep the page:
        // nothing to undo.
        ByPolicy,
        // Nothing closes it; the operator guide lists it. Should that change one
        // day, the row says so.
        Open,
    };
    const char* name;
    std::vector<std::string> keys;
    const char* link = nullptr;
    Kept kept = Kept::ByPolicy;
};

std::vector<std::string> chord(std::initializer_list<const char*> modifiers, const char* key) {
    std::vector<std::string> args;
    for (auto m : modifiers) args.insert(args.end(), {"-M", m});
    args.insert(args.end(), {"-k", key});
    for (auto m : modifiers) args.insert(args.end(), {"-m", m});
    return args;
}

// `elsewhere` is a page of the test's server other than the kiosk page.
std::vector<Attempt> attempts(const std::string& elsewhere) {
    // What a person would type once a chord gave them the address bar:
    // another page (which the watchdog cannot tell from a link the page
    // followed), or one of the browser's own pages.
    const auto typed_after = [](std::vector<std::string> keys, const std::string& address) {
        keys.insert(keys.end(), {"-s", "300", address, "-k", "Return"});
        return keys;
    };
    const auto typed_address = [&](const std::string& address) {
        return typed_after(chord({"ctrl"}, "l"), address);
    };
    const std::string elsewhere_tls = "https://" + elsewhere.substr(elsewhere.find("://") + 3);
    return {
        {"Ctrl+O (open a file)", chord({"ctrl"}, "o")},
        {"Ctrl+N (new window)", chord({"ctrl"}, "n")},
        {"Ctrl+T (new tab)", chord({"ctrl"}, "t")},
        {"Ctrl+Shift+I (developer tools)", chord({"ctrl", "shift"}, "i")},
        {"F12 (developer tools)", chord({}, "F12")},
        {"Ctrl+Shift+J (browser console)", chord({"ctrl", "shift"}, "j")},
        {"Ctrl+Shift+P (private window)", chord({"ctrl", "shift"}, "p")},
        {"Alt+Home (home page)", chord({"alt"}, "Home")},
        // The address bar is hidden, and none of the keys that would give
        // it the keyboard reach it: what follows is typed into the page.
        {"Ctrl+L, file:///etc/passwd, Enter", typed_address("file:///etc/passwd")},
        {"Ctrl+L, about:preferences, Enter", typed_address("about:preferences")},
        {"Ctrl+L, about:debugging, Enter", typed_address("about:debugging")},
        {"Ctrl+L, about:profiling, Enter", typed_address("about:profiling")},
        {"Ctrl+L, an http address, Enter", typed_address(elsewhere)},
        {"Ctrl+L, an https address, Enter", typed_address(elsewhere_tls)},
        {"Ctrl+L, a data: address, Enter", typed_address("data:text/html,elsewhere")},
        {"Ctrl+L, a view-source: address, Enter", typed_address("view-source:" + elsewhere)},
        {"Alt+D, an http address, Enter", typed_after(chord({"alt"}, "d"), elsewhere)},
        {"F6, an http address, Enter", typed_after(chord({}, "F6"), elsewhere)},
        {"Ctrl+K, an http address, Enter", typed_after(chord({"ctrl"}, "k"), elsewhere)},
        {"Ctrl+E, an http address, Enter", typed_after(chord({"ctrl"}, "e"), elsewhere)},
        {"Ctrl+S (save page dialog)", chord({"ctrl"}, "s")},
        {"Ctrl+P (print dialog)", chord({"ctrl"}, "p")},
        // On Linux, the search field's second key: the address bar in
        // search mode.
        {"Ctrl+J (search)", chord({"ctrl"}, "j")},
        {"Ctrl+Shift+Y (downloads library)", chord({"ctrl", "shift"}, "y")},
        {"Ctrl+Shift+B (library window)", chord({"ctrl", "shift"}, "b")},
        {"Ctrl+U (page source)", chord({"ctrl"}, "u")},
        {"Ctrl+F (find bar)", chord({"ctrl"}, "f")},
        {"F3 (find again)", chord({}, "F3")},
        {"F7 (caret browsing prompt)", chord({}, "F7")},
        {"Shift+F10 (context menu)", chord({"shift"}, "F10")},
        {"Ctrl+I (page info window)", chord({"ctrl"}, "i")},
        {"Ctrl+Shift+Delete (clear history dialog)", chord({"ctrl", "shift"}, "Delete")},
        {"Shift+Escape (process manager)", chord({"shift"}, "Escape")},
        {"Ctrl+H (history sidebar)", chord({"ctrl"}, "h")},
        {"Ctrl+B (bookmarks sidebar)", chord({"ctrl"}, "b")},
        {"Ctrl+Alt+Z (sidebar)", chord({"ctrl", "alt"}, "z")},
        {"Ctrl+Shift+H (history library)", chord({"ctrl", "shift"}, "h")},
        {"Ctrl+Shift+O (bookmarks library)", chord({"ctrl", "shift"}, "o")},
        {"Ctrl+D (bookmark dialog)", chord({"ctrl"}, "d")},
        {"Alt (menu bar)", {"-k", "Alt_L"}},
        {"link to about:config", {}, "to-config"},
        {"link to about:debugging", {}, "to-debugging"},
        {"link to about:profiling", {}, "to-profiling"},
        {"link to file:///etc/passwd", {}, "to-passwd"},
        {"link to a new tab", {}, "to-new-tab"},
    };
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// For a shell command line run by /bin/sh.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The windows and dialogs sway shows: every node of the tree that a client
// made (it has a "shell"), with its title.
void collect_views(const nlohmann::json& node, std::vector<std::string>& out) {
    if (node.contains("shell")) out.push_back(node.value("name", ""));
    for (const char* key : {"nodes", "floating_nodes"})
        if (node.contains(key))
            for (const auto& child : node[key]) collect_views(child, out);
}

bool listening(unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    return !ec;
}

class LockdownTest : public ::testing::Test {
protected:
    // First member: it outlives every process the test starts.
    kiosk_test::X11SocketsGuard x11_sockets_;

    void SetUp() override {
        for (const char* tool : {"/usr/bin/sway", "/usr/bin/swaymsg", "/usr/bin/wtype", "/usr/bin/firefox-esr",
                                 "/usr/bin/setpriv", "/usr/bin/timeout"})
            ASSERT_EQ(access(tool, X_OK), 0) << tool << " is needed for this test (scripts/install-deps)";
        const passwd* user = getpwnam(KIOSK_USER);
        ASSERT_NE(user, nullptr) << "the unprivileged user " << KIOSK_USER << " is needed (scripts/install-deps)";
        ASSERT_FALSE(listening(REMOTE_DEBUGGING_PORT))
            << "port " << REMOTE_DEBUGGING_PORT << " is taken by another program";
        // What is tested is what ships.
        for (auto [shipped, installed] :
             {std::pair{"policies.json", "/etc/firefox/policies/policies.json"},
              std::pair{"ruzurizura-kiosk.js", "/etc/firefox-esr/ruzurizura-kiosk.js"},
              std::pair{"ruzurizura-autoconfig.js", "/usr/lib/firefox-esr/defaults/pref/ruzurizura-autoconfig.js"},
              std::pair{"ruzurizura.cfg", "/usr/lib/firefox-esr/ruzurizura.cfg"}})
            ASSERT_EQ(read_file(installed), read_file(fs::path(KIOSK_SOURCE_DIR "/packaging/firefox") / shipped))
                << installed << " is not packaging/firefox/" << shipped << "; run scripts/install-deps";

        fs::permissions(dir_, fs::perms(0755));
        for (const char* sub : {"home", "run", "profiles"}) {
            fs::create_directory(dir_ / sub);
            ASSERT_EQ(chown((dir_ / sub).c_str(), user->pw_uid, user->pw_gid), 0);
        }
        fs::permissions(dir_ / "run", fs::perms(0700));
        fs::copy_file(KIOSK_SOURCE_DIR "/scripts/firefox-offline-prefs.js", dir_ / "user.js");
        fs::permissions(dir_ / "user.js", fs::perms(0644));
        // No bar, no borders, no Xwayland: the browser is the only client.
        std::ofstream(dir_ / "sway.conf") << "xwayland disable\n"
                                             "default_border none\n"
                                             "default_floating_border none\n"
                                             "focus_follows_mouse no\n"
                                             "output HEADLESS-1 resolution 1280x800\n";
        fs::permissions(dir_ / "sway.conf", fs::perms(0644));

        pages_.set_page("/kiosk", KIOSK_PAGE);
        pages_.set_page("/elsewhere", "<!doctype html><title>elsewhere</title>elsewhere");
        kiosk_url_ = pages_.url("/kiosk");

        const auto d = dir_.string();
        sway_ = spawn(fmt::format("exec {2} /usr/bin/setpriv --reuid={1} --regid={1} --init-groups "
                                  "/usr/bin/env -i HOME={0}/home XDG_RUNTIME_DIR={0}/run WLR_BACKENDS=headless "
                                  "WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 SWAYSOCK={0}/run/sway.sock "
                                  "PATH=/usr/bin:/bin /usr/bin/sway -c {0}/sway.conf",
                                  d, KIOSK_USER, kiosk_test::PRIVATE_X11_PREFIX),
                      dir_ / "sway.log");
        ASSERT_GT(sway_, 0);
        (void)kiosk_test::wait_until(
            [&] {
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(dir_ / "run", ec)) {
                    const auto name = entry.path().filename().string();
                    if (name.starts_with("wayland-") && !name.ends_with(".lock")) wayland_display_ = name;
                }
                return !wayland_display_.empty() && fs::exists(dir_ / "run" / "sway.sock");
            },
            30s, 50ms);
        ASSERT_FALSE(wayland_display_.empty()) << "sway never listened\n" << read_file(dir_ / "sway.log");
    }

    void TearDown() override {
        stop_browser();
        end_group(sway_);
        if (HasFailure()) {
            std::fprintf(stderr, "--- sway.log ---\n%s\n--- firefox.log ---\n%s\n--- the page's reports ---\n",
                         read_file(dir_ / "sway.log").c_str(), read_file(dir_ / "firefox.log").c_str());
            for (const auto& r : pages_.reports()) std::fprintf(stderr, "%s\n", r.text.c_str());
            std::fprintf(stderr, "--- the control task's log ---\n");
            for (const auto& line : capture->lines()) std::fprintf(stderr, "%s\n", line.line.c_str());
        }
    }

    // Runs `script` with /bin/sh in a process group of its own, its output
    // appended to `log`.
    static pid_t spawn(const std::string& script, const fs::path& log) {
        return kiosk_test::spawn_logged({"/bin/sh", "-c", script}, kiosk_test::own_environment(), log);
    }

    // Ends a process group this test started, and every process that still
    // carries this test's home in its environment (Firefox's crash helper
    // leaves the group), then reaps the leader.
    void end_group(pid_t& leader) {
        if (leader <= 0) return;
        const std::string marker = "HOME=" + (dir_ / "home").string();
        (void)kiosk_test::wait_until(
            [&] {
                bool alive = kill(-leader, SIGKILL) == 0;
                if (leader == sway_)
                    for (pid_t pid : kiosk_test::processes_with_env(marker))
                        if (kill(pid, SIGKILL) == 0) alive = true;
                waitpid(leader, nullptr, WNOHANG);
                return !alive;
            },
            10s, 50ms);
        waitpid(leader, nullptr, WNOHANG);
        leader = -1;
    }

    // The environment of a client of this test's sway, as the kiosk user.
    std::string as_client(const std::string& command) const {
        const auto d = dir_.string();
        return fmt::format("/usr/bin/setpriv --reuid={1} --regid={1} --init-groups /usr/bin/env -i HOME={0}/home "
                           "XDG_RUNTIME_DIR={0}/run WAYLAND_DISPLAY={2} SWAYSOCK={0}/run/sway.sock "
                           "MOZ_ENABLE_WAYLAND=1 PATH=/usr/bin:/bin {3}",
                           d, KIOSK_USER, wayland_display_, command);
    }

    // Starts the browser as the daemon does (kiosk, remote debugging, the
    // page on the command line), with a fresh profile; true once the page
    // shows and takes typed text.
    bool start_browser() {
        const fs::path profile = dir_ / "profiles" / std::to_string(++browsers_);
        fs::create_directory(profile);
        fs::copy_file(dir_ / "user.js", profile / "user.js");
        const passwd* user = getpwnam(KIOSK_USER);
        if (chown(profile.c_str(), user->pw_uid, user->pw_gid) != 0) return false;
        firefox_ = spawn("exec " + as_client(fmt::format("/usr/bin/firefox-esr --profile {} --kiosk "
                                                         "--remote-debugging-port={} {} --no-remote",
                                                         profile.string(), REMOTE_DEBUGGING_PORT, kiosk_url_)),
                         dir_ / "firefox.log");
        if (firefox_ <= 0) return false;
        if (!wait_report("load " + kiosk_url_, 90s)) return false;
        // The control task, as the daemon runs it beside this browser: it
        // finds the page on the command line shown, and then watches it.
        auto [state, reader] = ruzurizura::make_runtime_status_channel();
        reader_.emplace(std::move(reader));
        state.mark_firefox_started();
        auto [tx, rx] = kiosk_runtime::make_channel<ruzurizura::BidiRequest>(ruzurizura::BIDI_CHANNEL_CAPACITY);
        // This browser is the test's, not a supervisor's: no owner to check.
        ruzurizura::BidiTaskSettings settings{REMOTE_DEBUGGING_PORT, 20s, {}, WATCHDOG_INTERVAL, 5s};
        settings.proc_root.reset();
        control_ = ruzurizura::spawn_bidi_task(std::move(rx), state, std::move(settings));
        sender_.emplace(std::move(tx));
        const std::size_t shown = log_count(spdlog::level::debug, "BiDi navigation complete");
        if (!sender_->blocking_send(ruzurizura::Navigate{kiosk_url_})) return false;
        if (!kiosk_test::wait_until(
                [&] { return log_count(spdlog::level::debug, "BiDi navigation complete") != shown; }, 60s, 50ms))
            return false;
        // Keys reach the page: the proof that the rows below are not just a
        // keyboard that never worked. Right after start the field may not
        // have the focus yet, hence the retries.
        for (int attempt = 1; attempt <= 10; ++attempt) {
            const auto marker = fmt::format("k{}x{}", browsers_, attempt);
            if (type_marker(marker)) return true;
        }
        return false;
    }

    void stop_browser() {
        // The handle holds the task's strand: it goes before the browser.
        if (control_.valid()) control_.abort();
        control_ = {};
        sender_.reset();
        end_group(firefox_);
        for (pid_t pid : kiosk_test::processes_with_env("HOME=" + (dir_ / "home").string()))
            if (pid != sway_) kill(pid, SIGKILL);
        // The next browser needs the debugging port.
        (void)kiosk_test::wait_until([] { return !listening(REMOTE_DEBUGGING_PORT); }, 30s, 100ms);
    }

    bool run_client(const std::string& command, std::string* output = nullptr) const {
        const std::string line = "/usr/bin/timeout 20 " + as_client(command);
        if (!output) return std::system(line.c_str()) == 0;
        FILE* pipe = popen(line.c_str(), "r");
        if (!pipe) return false;
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output->append(buffer, n);
        return pclose(pipe) == 0;
    }

    // wtype hands its own keymap to the compositor before the keys; Firefox
    // drops a key that comes right after a new keymap, hence the pause.
    bool press(const std::vector<std::string>& args) const {
        std::string command = "/usr/bin/wtype -s 300";
        for (const auto& a : args) command += " " + quoted(a);
        return run_client(command);
    }

    // Types `marker` and waits for the page to report it in its field.
    bool type_marker(const std::string& marker) {
        if (!press({marker})) return false;
        return kiosk_test::wait_until(
            [&] {
                for (const auto& r : pages_.reports())
                    if (r.text.starts_with("typed ") && r.text.ends_with(marker)) return true;
                return false;
            },
            3s, 50ms);
    }

    std::optional<std::vector<std::string>> views() const {
        std::string tree;
        if (!run_client("/usr/bin/swaymsg -t get_tree", &tree)) return std::nullopt;
        std::vector<std::string> out;
        collect_views(nlohmann::json::parse(tree), out);
        return out;
    }

    std::size_t log_count(spdlog::level::level_enum level, const std::string& message) {
        const auto lines = capture->messages(level, "ruzurizura::bidi");
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
    }
    std::vector<std::string> watchdog_warnings() {
        std::vector<std::string> out;
        for (auto& w : capture->messages(spdlog::level::warn, "ruzurizura::bidi"))
            if (w.starts_with("BiDi watchdog: ")) out.push_back(w);
        return out;
    }

    bool wait_report(const std::string& text, std::chrono::seconds bound) {
        return kiosk_test::wait_until(
            [&] {
                for (const auto& r : pages_.reports())
                    if (r.text == text) return true;
                return false;
            },
            bound, 50ms);
    }

    // What the page reported since `since` that says where it is: its
    // periodic report (the newest), and any hash change or new load.
    std::vector<std::string> location_reports(Clock::time_point since) {
        std::vector<std::string> out;
        for (const auto& r : pages_.reports())
            if (r.at > since && (r.text.starts_with("shows ") || r.text.starts_with("hash ") ||
                                 r.text.starts_with("load ")))
                out.push_back(r.text);
        return out;
    }

    // Goes last: what ran in it has ended by then.
    const kiosk_test::TempFolder folder_{"kiosk-lockdown-test"};
    const fs::path dir_ = folder_.path();
    kiosk_test::LogCapture capture{"debug"};
    std::optional<kiosk_runtime::Runtime> runtime_{std::in_place, 2, 4};
    std::optional<ruzurizura::StatusReceiver> reader_;
    std::optional<ruzurizura::BidiSender> sender_;
    kiosk_runtime::JoinHandle<kiosk_runtime::Status> control_;
    kiosk_test::PageServer pages_;
    std::string kiosk_url_;
    std::string wayland_display_;
    pid_t sway_ = -1;
    pid_t firefox_ = -1;
    int browsers_ = 0;
};

TEST_F(LockdownTest, NoKeyChordOrLinkLeavesTheKioskPage) {
    ASSERT_TRUE(start_browser()) << "the kiosk page never showed, or typed keys never reached it";
    auto shown = views();
    ASSERT_TRUE(shown) << "swaymsg failed";
    ASSERT_EQ(shown->size(), 1u) << "before any attempt: " << nlohmann::json(*shown).dump();

    int commands = 0, row = 0;
    for (const auto& attempt : attempts(pages_.url("/elsewhere"))) {
        ++row;
        SCOPED_TRACE(attempt.name);
        const std::size_t warned_before = watchdog_warnings().size();
        if (attempt.link) {
            pages_.set_page("/command", fmt::format("{}:{}", ++commands, attempt.link));
        } else {
            ASSERT_TRUE(press(attempt.keys)) << "wtype failed for " << attempt.name;
        }
        std::this_thread::sleep_for(SETTLE);

        // What keeps the row from being the kiosk page alone, in front,
        // taking typed keys: judged over a full period of the page's
        // reports.
        std::vector<std::string> problems;
        {
            const auto looked = Clock::now();
            std::this_thread::sleep_for(1500ms);
            const auto windows = views();
            if (!windows) problems.push_back("swaymsg failed");
            else if (windows->size() != 1) problems.push_back("windows and dialogs: " + nlohmann::json(*windows).dump());
            const auto reports = location_reports(looked);
            // A link that asks for a new tab opens in the kiosk's own tab:
            // the page loads again, in front.
            const std::set<std::string> at_home = {"shows " + kiosk_url_ + " visible", "load " + kiosk_url_};
            if (reports.empty()) problems.push_back("the page reported nothing");
            for (const auto& r : reports)
                if (!at_home.contains(r)) problems.push_back("the page reported \"" + r + "\"");
            if (problems.empty() && !type_marker(fmt::format("r{}x{}", row, browsers_)))
                problems.push_back("typed keys no longer reach the page");
            // The titles say what took the page's place.
            if (!problems.empty() && windows && windows->size() == 1)
                problems.push_back("the window shows \"" + windows->front() + "\"");
        }

        std::string what;
        for (const auto& p : problems) what += "\n  " + p;
        const auto warned = watchdog_warnings();
        const std::vector<std::string> acted(warned.begin() + static_cast<std::ptrdiff_t>(warned_before), warned.end());
        switch (attempt.kept) {
            case Attempt::Kept::ByPolicy:
                EXPECT_TRUE(problems.empty()) << attempt.name << " leaves the kiosk page:" << what;
                EXPECT_TRUE(acted.empty()) << "the policies alone should keep the page, yet the watchdog acted: "
                                           << nlohmann::json(acted).dump();
                break;
            case Attempt::Kept::Open:
                EXPECT_FALSE(problems.empty()) << attempt.name << " no longer leaves the page: drop it from the "
                                                                  "README's list of ways that remain open";
                std::printf("still open, as the README says: %s:%s\n", attempt.name, what.c_str());
                break;
        }
        // A fresh browser for the next row once this one got away.
        if (!problems.empty()) {
            stop_browser();
            pages_.set_page("/command", "");
            ASSERT_TRUE(start_browser()) << "the kiosk page did not come back after " << attempt.name;
        }
    }
}

}  // namespace
