// test-labels: peer
// test-lock: firefox
//
// The daemon binary against the development server, with real Firefox under
// a headless cage run as the kiosk user: what the server assigns is what the
// browser shows, and the device commands take effect.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_port_lock.hpp"
#include "child_run.hpp"
#include "curl_fetch.hpp"
#include "kiosk_folder.hpp"
#include "refused_port.hpp"
#include "wait_until.hpp"
#include "server.hpp"
#include "x11_sockets.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* DEVICE = "e2e-kiosk";

using kiosk_test::port_accepts;
using kiosk_test::read_all;
using kiosk_test::write_script;

class KioskEndToEnd : public ::testing::Test {
protected:
    // First members: they outlive every browser the test starts.
    kiosk_test::BrowserPortLock port_lock_;
    kiosk_test::X11SocketsGuard x11_sockets_;

    void SetUp() override {
        daemon_path_ = fs::read_symlink("/proc/self/exe").parent_path() / "ruzurizura";
        ASSERT_TRUE(fs::exists(daemon_path_)) << daemon_path_;
        const std::string missing = folder_.make("kiosk-e2e", KIOSK_SOURCE_DIR "/scripts/firefox-offline-prefs.js");
        ASSERT_EQ(missing, "");
        work_ = folder_.path();
        write_script(work_ / "bin" / "systemctl", "#!/bin/sh\necho \"$@\" >> " + (work_ / "systemctl.log").string() + "\n");

        server_ = std::make_unique<dev_server::Server>(
            io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), "");
        server_->start();
        server_thread_ = std::thread([this] { io_.run(); });
        base_ = server_->base_url();
    }

    void TearDown() override {
        // The daemon's process group, and each browser's own group (also of
        // daemons that ended before), so that the next test finds the
        // debugging port free.
        EXPECT_TRUE(folder_.end_all(daemon_pid_, daemon_reaped_)) << "cage or Firefox survived";
        if (server_) {
            io_.stop();
            server_thread_.join();
        }
        late_server_.reset();
        if (HasFailure() && !work_.empty()) std::cerr << "daemon output:\n" << daemon_log();
    }

    std::vector<pid_t> cage_pids() { return folder_.cages(); }

    // Starts the daemon; the log of every daemon of the test goes to one file.
    void start_daemon() {
        daemon_reaped_ = false;
        std::vector<std::string> env = folder_.daemon_env(server_url_.empty() ? base_ : server_url_, DEVICE);
        env.insert(env.end(), {"SPDLOG_LEVEL=debug", "ASAN_OPTIONS=detect_leaks=0"});
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        started_ = Clock::now();
        daemon_pid_ = kiosk_test::spawn_logged({daemon_path_.string()}, env, folder_.log());
        ASSERT_GT(daemon_pid_, 0);
    }

    Json state() { return Json::parse(kiosk_test::fetch("GET", base_ + "dev/state").body); }
    void set_device(const Json& settings) {
        ASSERT_EQ(kiosk_test::fetch("POST", base_ + "dev/devices/" + DEVICE, settings.dump()).status, 200);
    }
    std::string daemon_log() { return read_all(folder_.log()); }

    // Looks at `pred` until it holds; fails the test after `limit`.
    void wait_for(const char* what, std::chrono::seconds limit, const std::function<bool()>& pred) {
        const bool held = kiosk_test::wait_until(
            [&] {
                if (!daemon_reaped_) {
                    int st;
                    if (waitpid(daemon_pid_, &st, WNOHANG) == daemon_pid_) {
                        daemon_reaped_ = true;
                        daemon_status_ = st;
                    }
                }
                return pred();
            },
            limit, 100ms);
        if (!held) FAIL() << "timed out after " << limit.count() << " s waiting for " << what;
    }

    // The last page report whose URL is `url`, if any.
    bool page_shown(const std::string& url) { return page_reports(url) > 0; }
    std::size_t page_reports(const std::string& url) {
        const Json s = state();
        std::size_t n = 0;
        for (const auto& p : s["page_reports"])
            if (p["report"]["url"] == url) ++n;
        return n;
    }
    // Waits for the daemon to end; its wait status.
    int daemon_end(std::chrono::seconds limit) {
        wait_for("the daemon to exit", limit, [&] { return daemon_reaped_; });
        return daemon_status_;
    }

    kiosk_test::KioskFolder folder_;
    fs::path work_;
    fs::path daemon_path_;
    pid_t daemon_pid_ = -1;
    bool daemon_reaped_ = false;
    int daemon_status_ = 0;
    Clock::time_point started_;
    boost::asio::io_context io_{1};
    std::unique_ptr<dev_server::Server> server_;
    std::thread server_thread_;
    std::string base_;
    // The management server's address when it is not `server_`.
    std::string server_url_;
    std::vector<std::string> extra_env_;
    // A management server that comes up late; it goes after the thread.
    std::unique_ptr<dev_server::Server> late_server_;
};

TEST_F(KioskEndToEnd, ShowsTheAssignedPageAndCarriesOutCommands) {
    const std::string welcome = base_ + "kiosk/welcome";
    const std::string second = base_ + "kiosk/second";
    // The page is assigned before the daemon starts: the browser control
    // task keeps trying until the browser listens.
    set_device({{"display_url", welcome}, {"command", 0}});
    start_daemon();
    wait_for("Firefox's remote agent", 60s, [] { return port_accepts(9222); });
    const auto browser_up = Clock::now();

    wait_for("the welcome page to report back", 90s, [&] { return page_shown(welcome); });
    const auto shown = Clock::now();
    using ms = std::chrono::milliseconds;
    std::cerr << "daemon start to browser listening: " << std::chrono::duration_cast<ms>(browser_up - started_).count()
              << " ms; to first page shown: " << std::chrono::duration_cast<ms>(shown - started_).count() << " ms\n";

    // The next poll reports the page; its reply already changes the URL.
    set_device({{"display_url", second}});
    const std::size_t before = state()["config_requests"].size();
    wait_for("a config request that reports the page", 20s, [&] {
        const Json s = state();
        const auto& requests = s["config_requests"];
        for (std::size_t i = before; i < requests.size(); ++i) {
            const auto& body = requests[i]["body"];
            if (body["current_display_url"] == welcome) {
                EXPECT_EQ(body["firefox_running"], true);
                EXPECT_EQ(body["error"], nullptr);
                return true;
            }
        }
        return false;
    });
    wait_for("the second page to report back", 30s, [&] { return page_shown(second); });

    // The same URL again is not navigated to again.
    const std::string skipped = "config URL unchanged (" + second + "), skipping UrlChange";
    wait_for("the unchanged URL to be skipped", 20s, [&] { return daemon_log().find(skipped) != std::string::npos; });
    EXPECT_EQ(daemon_log().find("handling UrlChange command for " + second),
              daemon_log().rfind("handling UrlChange command for " + second));

    // A reboot that systemctl refuses is reported and the daemon goes on.
    write_script(work_ / "bin" / "systemctl",
                 "#!/bin/sh\necho \"$@\" >> " + (work_ / "systemctl.log").string() + "\nexit 1\n");
    set_device({{"command", 3}, {"command_once", true}});
    wait_for("the stand-in systemctl to run", 20s, [&] { return read_all(work_ / "systemctl.log") == "reboot\n"; });
    const std::size_t polls = state()["config_requests"].size();
    wait_for("polling to go on after the failed reboot", 40s,
             [&] { return state()["config_requests"].size() >= polls + 2; });
    EXPECT_THAT(daemon_log(), ::testing::ContainsRegex(
                                  "ERROR [^ ]*comms\\.cpp:[0-9]+: Reboot command failed: systemctl reboot exited with "
                                  "status exit status: 1"));

    set_device({{"command", 1}, {"command_once", true}});
    const int status = daemon_end(30s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_THAT(daemon_log(), ::testing::HasSubstr("handling Restart command, exiting vornkioskd"));
    // The daemon ended its browser on the way out (Firefox may still be
    // closing its listener as the daemon's end is seen).
    wait_for("the browser to be gone", 10s, [] { return !port_accepts(9222); });
    EXPECT_FALSE(fs::exists(work_ / "run" / "browser.pid"));
}

TEST_F(KioskEndToEnd, ADaemonStartedAfterAnotherShowsItsPageWhateverWayTheOtherEnded) {
    const std::string welcome = base_ + "kiosk/welcome";
    set_device({{"display_url", welcome}, {"command", 0}});
    // SIGKILL leaves the browser behind, which the next daemon ends first;
    // SIGTERM and Restart end it on the way out.
    struct Ending {
        const char* how;
        int signal;  // 0: the Restart command
    } endings[] = {{"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}, {"Restart", 0}};
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.how);
        const std::size_t before = page_reports(welcome);
        start_daemon();
        wait_for("the page to be shown", 90s, [&] { return page_reports(welcome) > before; });
        if (ending.signal) {
            ASSERT_EQ(kill(daemon_pid_, ending.signal), 0);
        } else {
            set_device({{"display_url", welcome}, {"command", 1}, {"command_once", true}});
        }
        const int status = daemon_end(30s);
        if (ending.signal == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
            wait_for("the browser to end with the daemon", 10s, [] { return !port_accepts(9222); });
        }
    }
    // The last daemon shows the page after all of them.
    set_device({{"display_url", welcome}, {"command", 0}});
    const std::size_t before = page_reports(welcome);
    start_daemon();
    wait_for("the page to be shown once more", 90s, [&] { return page_reports(welcome) > before; });
    EXPECT_THAT(daemon_log(), ::testing::Not(::testing::HasSubstr("Maximum number of active sessions")));
    EXPECT_THAT(daemon_log(), ::testing::HasSubstr("ending the browser an earlier vornkioskd left running"));
}

TEST_F(KioskEndToEnd, WithTheServerDownTheSavedPageIsShownUntilTheServersPageReplacesIt) {
    // The pages come from `server_`, which also takes their reports; the
    // management server is down at the start, on an address of its own.
    const std::string saved = base_ + "kiosk/welcome";
    const std::string assigned = base_ + "kiosk/second";
    std::ofstream(work_ / "state" / "last-page.json") << Json{{"display_url", saved}}.dump();
    const kiosk_test::RefusedPort down;
    const unsigned short port = down.port();
    server_url_ = down.url() + "/";
    constexpr int DELAY_MS = 3000;
    extra_env_ = {"KIOSK_OFFLINE_START_DELAY_MS=" + std::to_string(DELAY_MS)};
    start_daemon();
    wait_for("the saved page to be shown", 120s, [&] { return page_shown(saved); });
    const auto shown = Clock::now();
    std::cerr << "saved page shown without a server " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             shown - started_).count()
              << " ms after the start (offline start delay " << DELAY_MS << " ms)\n";
    EXPECT_THAT(daemon_log(), ::testing::HasSubstr("failed to fetch config: failed to POST config request to " +
                                                   server_url_ + "api/v1/device/config"));

    // The server comes up: its page replaces the saved one, and is kept.
    late_server_ = std::make_unique<dev_server::Server>(
        io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), "");
    late_server_->start();
    ASSERT_EQ(kiosk_test::fetch("POST", server_url_ + "dev/devices/" + DEVICE,
                                Json{{"display_url", assigned}, {"command", 0}}.dump())
                  .status,
              200);
    wait_for("the server's page to be shown", 60s, [&] { return page_shown(assigned); });
    wait_for("the server's page to be saved", 20s, [&] {
        return read_all(work_ / "state" / "last-page.json").find(assigned) != std::string::npos;
    });
    // One browser all along: the start signal was not sent twice.
    EXPECT_EQ(cage_pids().size(), 1u);
}

}  // namespace
