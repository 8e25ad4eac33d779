// test-labels: unit;threads
// The browser control task against a loopback WebSocket peer that behaves
// like Firefox's remote agent, including its one-session limit: a session
// outlives its WebSocket until `session.end`.
#include "browser/browser_control.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_proc.hpp"
#include "log_capture.hpp"
#include "scripted_browser.hpp"
#include "task.hpp"
#include "wait_until.hpp"
#include "ws_test_server.hpp"

namespace {

namespace asio = boost::asio;
using kiosk_test::BrowserScript;
using kiosk_test::ScriptedBrowser;
using kiosk_test::WsPeer;
using kiosk_test::WsTestServer;
using nlohmann::json;
using namespace ruzurizura;
using namespace std::chrono_literals;

constexpr auto BIDI = "ruzurizura::bidi";

// The peer is the test process itself, not a browser that a supervisor
// started: nothing to check the debugging port's owner against.
BidiTaskSettings without_owner_check(BidiTaskSettings settings) {
    settings.proc_root.reset();
    return settings;
}

// The answer to a screenshot request, waited for on `runtime`.
std::optional<ScreenshotReply> receive(kiosk_runtime::Runtime& runtime, kiosk_runtime::Receiver<ScreenshotReply>& rx) {
    return runtime.block_on([](kiosk_runtime::Receiver<ScreenshotReply>& from)
                                -> kiosk_runtime::Awaitable<std::optional<ScreenshotReply>> {
        co_return co_await from.recv();
    }(rx));
}

// Firefox's remote agent as the tests script it. Pages: "http://bad/" is
// refused, "http://slow/" never finishes loading (its response comes late,
// just before the next one), anything else loads.
ScriptedBrowser::Options like_firefox() {
    ScriptedBrowser::Options options;
    options.refused_pages = {"http://bad/"};
    options.slow_pages = {"http://slow/"};
    return options;
}

// A loopback port that nothing listens on (until a test starts a server there).
std::uint16_t unused_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

json success(json result) { return {{"type", "success"}, {"result", std::move(result)}}; }

class BidiTaskTest : public ::testing::Test {
protected:
    BidiTaskTest() {
        auto [state, reader] = make_runtime_status_channel();
        state_.emplace(std::move(state));
        reader_.emplace(std::move(reader));
    }

    void start(std::chrono::milliseconds timeout, std::uint16_t port = 0, RetryPauses retry = {},
               std::filesystem::path content_folder = {}) {
        auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        sender_.emplace(std::move(tx));
        BidiTaskSettings settings = without_owner_check({port ? port : browser_.port(), timeout, retry});
        settings.content_folder = std::move(content_folder);
        task_ = spawn_bidi_task(std::move(rx), *state_, std::move(settings));
    }
    std::size_t navigations_to(const std::string& url) {
        auto all = urls();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), url));
    }
    void send(BidiRequest request) {
        ASSERT_TRUE(sender_->blocking_send(std::move(request)));
    }
    // Waits (bounded) until `text` has been logged `times` times at `level`.
    bool wait_for(spdlog::level::level_enum level, const std::string& text, int times = 1) {
        return kiosk_test::wait_until([&] {
            auto lines = capture->messages(level, BIDI);
            return std::count(lines.begin(), lines.end(), text) >= times;
        });
    }
    kiosk_runtime::Status finish() {
        sender_.reset();
        auto outcome = runtime_.block_on(task_.join());
        EXPECT_TRUE(outcome.joined());
        return outcome.joined() ? outcome.value() : kiosk_runtime::Status(kiosk_runtime::Error("task did not end"));
    }
    std::vector<std::string> urls() {
        return browser_.with([](BrowserScript& s) { return s.urls; });
    }
    std::vector<std::string> warnings() { return capture->messages(spdlog::level::warn, BIDI); }
    void TearDown() override {
        if (!HasFailure()) return;
        std::cerr << "what was logged:\n";
        for (const auto& line : capture->lines()) std::cerr << line.line << '\n';
    }

    kiosk_runtime::Runtime runtime_{2, 2};
    kiosk_test::LogCapture capture{"debug"};
    ScriptedBrowser browser_{like_firefox()};
    std::optional<RuntimeState> state_;
    std::optional<StatusReceiver> reader_;
    std::optional<BidiSender> sender_;
    kiosk_runtime::JoinHandle<kiosk_runtime::Status> task_;
};

TEST_F(BidiTaskTest, ConsecutiveRequestsShareOneSessionAndRecordTheUrl) {
    start(5s);
    send(Navigate{"http://one/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    send(SetAttribute{"target", "class", "on"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi set attribute complete: #target"));
    send(Navigate{"http://two/"});
    EXPECT_TRUE(finish().ok());

    EXPECT_EQ(browser_.connections(), 1);
    EXPECT_EQ(browser_.methods(), (std::vector<std::string>{"session.new", "browsingContext.getTree",
                                                           "browsingContext.navigate", "script.callFunction",
                                                           "browsingContext.navigate", "session.end"}));
    auto received = browser_.received();
    EXPECT_EQ(json::parse(received[4])["id"], 5);
    EXPECT_EQ(reader_->latest().current_display_url, "http://two/");
    EXPECT_EQ(capture->messages(spdlog::level::debug, BIDI),
              (std::vector<std::string>{"BiDi navigating to http://one/", "BiDi navigation complete",
                                        "BiDi setting class on #target", "BiDi set attribute complete: #target",
                                        "BiDi navigating to http://two/", "BiDi navigation complete"}));
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(capture->messages(spdlog::level::info, BIDI), std::vector<std::string>{"starting BiDi task"});
}

TEST_F(BidiTaskTest, RejectedNavigationRetriesWithFreshSessionsAndLeavesNoneBehind) {
    start(1500ms);
    send(Navigate{"http://one/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    send(Navigate{"http://bad/"});
    ASSERT_TRUE(wait_for(spdlog::level::warn, "BiDi navigation failed: BiDi operation timed out"));
    EXPECT_EQ(reader_->latest().current_display_url, "http://one/");
    // The browser still admits a session: the next request is served.
    send(Navigate{"http://two/"});
    EXPECT_TRUE(finish().ok());

    const std::string failed =
        "BiDi operation failed: failed to navigate Firefox to http://bad/: BiDi command browsingContext.navigate "
        "failed: unknown error: NS_ERROR_UNKNOWN_HOST";
    auto warns = warnings();
    EXPECT_GE(std::count(warns.begin(), warns.end(), failed), 2);
    for (const auto& w : warns) EXPECT_EQ(w.find("session not created"), std::string::npos) << w;
    EXPECT_GE(browser_.connections(), 3);
    EXPECT_EQ(reader_->latest().current_display_url, "http://two/");
}

TEST_F(BidiTaskTest, FailedNavigationIsRetriedUntilANewerOneReplacesIt) {
    // The deadline turns each refused attempt into a time-out; it must
    // also hold the first page's connection and session on busy cores.
    start(1s, 0, RetryPauses{50ms, 100ms});
    send(Navigate{"http://one/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    send(Navigate{"http://bad/"});
    ASSERT_TRUE(wait_for(spdlog::level::warn, "BiDi navigation failed: BiDi operation timed out", 3));
    EXPECT_EQ(reader_->latest().current_display_url, "http://one/");
    send(Navigate{"http://two/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete", 2));
    const auto bad_attempts = navigations_to("http://bad/");
    // Replaced: the failed page is not tried again before the task ends.
    EXPECT_TRUE(finish().ok());
    EXPECT_EQ(navigations_to("http://bad/"), bad_attempts);
    EXPECT_EQ(reader_->latest().current_display_url, "http://two/");
}

TEST_F(BidiTaskTest, ScriptAndFileUrlsAreRefusedAndTheNextRequestServed) {
    start(5s);
    send(Navigate{"http://one/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    send(Navigate{"javascript:document.title='owned'"});
    send(Navigate{"file:///etc/passwd"});
    send(SetAttribute{"target", "class", "on"});
    EXPECT_TRUE(finish().ok());
    EXPECT_EQ(urls(), std::vector<std::string>{"http://one/"});
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "BiDi refusing to navigate to a javascript: URL: javascript:document.title='owned'",
                              "BiDi refusing to navigate to a file: URL: file:///etc/passwd"}));
    EXPECT_TRUE(capture->contains(spdlog::level::debug, "BiDi set attribute complete: #target"));
    EXPECT_EQ(reader_->latest().current_display_url, "http://one/");
}

TEST_F(BidiTaskTest, TheKiosksOwnPagesAreTheOnlyFilePagesShown) {
    char name[] = "/tmp/kiosk-bidi-content-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    struct Removed {
        std::filesystem::path dir;
        ~Removed() { std::filesystem::remove_all(dir); }
    } folder{name};
    const std::filesystem::path content = folder.dir / "content";
    std::filesystem::create_directory(content);
    std::ofstream(content / "setup.html") << "<p>x</p>";
    std::ofstream(std::filesystem::path(name) / "other.html") << "<p>x</p>";
    const std::string own = "file://" + (content / "setup.html").string();
    const std::string refused[] = {"file://" + content.string() + "/../other.html",
                                   "file://" + content.string() + "/%2e%2e/other.html",
                                   "file://evil" + (content / "setup.html").string(), "file:///etc/passwd"};
    start(5s, 0, {}, content);
    send(Navigate{own});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    for (const auto& url : refused) send(Navigate{url});
    EXPECT_TRUE(finish().ok());
    EXPECT_EQ(urls(), std::vector<std::string>{own});
    std::vector<std::string> expected;
    for (const auto& url : refused) expected.push_back("BiDi refusing to navigate to a file: URL: " + url);
    EXPECT_EQ(warnings(), expected);
    EXPECT_EQ(reader_->latest().current_display_url, own);
}

TEST_F(BidiTaskTest, ReapplyShowsOnlyAPageTheTaskWasAskedFor) {
    // The runtime status reports a page; it is not the task's to show: the
    // task shows only pages it was asked for.
    state_->set_current_display_url("http://reported/");
    start(3s);
    send(ReapplyCurrentUrl{});
    EXPECT_TRUE(finish().ok());
    EXPECT_EQ(capture->messages(spdlog::level::debug, BIDI),
              std::vector<std::string>{"BiDi reapply skipped: no current URL"});
    EXPECT_TRUE(urls().empty());
}

TEST_F(BidiTaskTest, StartBrowserReleasesTheSupervisorOnceWithThePageSentBeforeIt) {
    for (const bool supervisor_waits : {true, false}) {
        SCOPED_TRACE(supervisor_waits ? "the supervisor waits" : "the supervisor is gone");
        capture->clear();
        BrowserLink link;
        auto [fire, signal] = kiosk_runtime::make_oneshot();
        std::optional<kiosk_runtime::OneshotReceiver> supervisor(std::move(signal));
        if (!supervisor_waits) supervisor.reset();
        auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        sender_.emplace(std::move(tx));
        BidiTaskSettings settings = without_owner_check({browser_.port(), 3s, {}});
        settings.link = link;
        settings.firefox_start.emplace(std::move(fire));
        task_ = spawn_bidi_task(std::move(rx), *state_, std::move(settings));
        send(Navigate{"http://one/"});
        send(StartBrowser{});
        send(StartBrowser{});
        if (supervisor_waits) {
            EXPECT_TRUE(runtime_.block_on(supervisor->wait())) << "the start was not released";
            EXPECT_EQ(link.launch_page(), "http://one/");
        }
        EXPECT_TRUE(finish().ok());
        EXPECT_EQ(warnings(), supervisor_waits ? std::vector<std::string>{}
                                               : std::vector<std::string>{"Firefox start receiver was dropped"});
    }
}

TEST_F(BidiTaskTest, ResetSessionDropsTheConnectionWithoutUsingIt) {
    start(5s);
    send(ResetSession{});
    send(Navigate{"http://one/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    // Firefox was relaunched: its sessions and its page are gone with it.
    browser_.with([](BrowserScript& s) {
        s.session_active = false;
        s.current = "about:blank";
    });
    send(ResetSession{});
    send(ReapplyCurrentUrl{});
    EXPECT_TRUE(finish().ok());

    EXPECT_EQ(browser_.connections(), 2);
    EXPECT_EQ(browser_.methods(),
              (std::vector<std::string>{"session.new", "browsingContext.getTree", "browsingContext.navigate",
                                        "session.new", "browsingContext.getTree", "browsingContext.navigate",
                                        "session.end"}));
    auto debug = capture->messages(spdlog::level::debug, BIDI);
    EXPECT_EQ(debug.front(), "BiDi resetting session");
    EXPECT_EQ(debug.back(), "BiDi reapply complete");
    EXPECT_TRUE(warnings().empty());
}

TEST_F(BidiTaskTest, ARelaunchNoticeKeepsTheConnectionOpenedToTheNewBrowserSinceIt) {
    // The notices of a new browser come while an operation is still
    // connecting, before the new browser listens: the connection it then
    // opens is the new browser's, session and all, and stays; the page it
    // loads there is the one the notice asks to show again.
    const std::uint16_t port = unused_port();
    start(20s, port);
    send(Navigate{"http://one/"});
    const auto refused = [this] {
        auto warns = capture->messages(spdlog::level::warn);
        return std::count(warns.begin(), warns.end(), "failed to connect to Firefox BiDi: Connection refused");
    };
    (void)kiosk_test::wait_until([&] { return refused() > 0; });
    ASSERT_GT(refused(), 0);
    send(ResetSession{});
    send(ReapplyCurrentUrl{});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi resetting session"));
    WsTestServer relaunched{browser_.handler(), port};
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    send(Navigate{"http://two/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete", 2));
    EXPECT_TRUE(finish().ok());
    EXPECT_EQ(relaunched.connections(), 1);
    EXPECT_EQ(relaunched.methods(), (std::vector<std::string>{"session.new", "browsingContext.getTree",
                                                              "browsingContext.navigate", "browsingContext.navigate",
                                                              "session.end"}));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(BidiTaskTest, RelaunchesInARowShowThePageOnce) {
    // The page and the notices of seven relaunches wait in the channel when
    // the task starts: the task takes them all in before its first step
    // and loads the page once.
    auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    ASSERT_TRUE(tx.blocking_send(Navigate{"http://one/"}));
    for (std::size_t i = 0; i < BIDI_CHANNEL_CAPACITY / 2 - 1; ++i) {
        ASSERT_TRUE(tx.blocking_send(ResetSession{}));
        ASSERT_TRUE(tx.blocking_send(ReapplyCurrentUrl{}));
    }
    sender_.emplace(std::move(tx));
    task_ = spawn_bidi_task(std::move(rx), *state_, without_owner_check({browser_.port(), 5s, {}}));
    EXPECT_TRUE(finish().ok());
    EXPECT_EQ(urls(), std::vector<std::string>{"http://one/"});
    EXPECT_EQ(capture->messages(spdlog::level::debug, BIDI).back(), "BiDi navigation complete");
    EXPECT_TRUE(warnings().empty());
}

TEST_F(BidiTaskTest, SlowPageThatTheContextHoldsCountsAsShownAndItsLateResponseIsSkipped) {
    // The deadline is what turns the slow page into "shown but still
    // loading"; it must also hold the first page's connection and session
    // on two busy cores.
    start(3s, 0, RetryPauses{50ms, 100ms});
    send(Navigate{"http://one/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    send(Navigate{"http://slow/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi page http://slow/ is shown but still loading"));
    EXPECT_EQ(reader_->latest().current_display_url, "http://slow/");
    // The task takes one request at a time: a reload of the slow page would
    // come before the next page.
    send(Navigate{"http://two/"});
    EXPECT_TRUE(finish().ok());
    EXPECT_EQ(navigations_to("http://slow/"), 1u) << "a slow page is not loaded again";

    EXPECT_EQ(browser_.connections(), 1);
    EXPECT_EQ(reader_->latest().current_display_url, "http://two/");
    EXPECT_TRUE(warnings().empty());
}

TEST_F(BidiTaskTest, DeadlineDuringSessionSetUpEndsTheSessionItMade) {
    // session.new succeeds but the set-up is still waiting for getTree when
    // the deadline passes: the session it made must not outlive the request.
    browser_.with([](BrowserScript& s) { s.hold_tree = true; });
    start(500ms);
    send(Navigate{"http://one/"});
    ASSERT_TRUE(wait_for(spdlog::level::warn, "BiDi navigation failed: BiDi operation timed out"));
    browser_.with([](BrowserScript& s) {
        EXPECT_FALSE(s.session_active);
        s.hold_tree = false;
    });
    send(Navigate{"http://two/"});
    EXPECT_TRUE(finish().ok());
    EXPECT_EQ(reader_->latest().current_display_url, "http://two/");
    for (const auto& w : warnings()) EXPECT_EQ(w.find("session not created"), std::string::npos) << w;
}

TEST_F(BidiTaskTest, ASessionAnsweredAfterTheDeadlineIsTakenUpNotLeftBehind) {
    // The browser answers session.new well after the deadline. A second
    // connection meanwhile would be refused, and closing the first would
    // leave its session behind for good: the next attempts wait on the
    // first connection instead.
    browser_.with([](BrowserScript& s) { s.session_delay = 4s; });
    start(1s, 0, RetryPauses{200ms, 500ms});
    send(Navigate{"http://one/"});
    ASSERT_TRUE(wait_for(spdlog::level::warn, "BiDi navigation failed: BiDi operation timed out"));
    send(Navigate{"http://two/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    EXPECT_TRUE(finish().ok());
    EXPECT_EQ(reader_->latest().current_display_url, "http://two/");
    EXPECT_EQ(browser_.connections(), 1);
    EXPECT_EQ(browser_.methods(), (std::vector<std::string>{"session.new", "browsingContext.getTree",
                                                           "browsingContext.navigate", "session.end"}));
    for (const auto& w : warnings()) EXPECT_EQ(w, "BiDi navigation failed: BiDi operation timed out");
}

TEST_F(BidiTaskTest, NavigateWhileNothingListensTimesOut) {
    start(900ms, unused_port());
    send(Navigate{"http://one/"});
    EXPECT_TRUE(finish().ok());
    auto warns = capture->messages(spdlog::level::warn);
    EXPECT_GE(std::count(warns.begin(), warns.end(), "failed to connect to Firefox BiDi: Connection refused"), 2);
    EXPECT_EQ(warnings(), std::vector<std::string>{"BiDi navigation failed: BiDi operation timed out"});
    EXPECT_EQ(reader_->latest().current_display_url, "");
}

// ---- Hostile peers ----

// What the peer's first connection does once session.new has come: junk
// that may come before the answer, and whether the answer comes at all.
struct HostilePeerCase {
    const char* name;
    std::vector<std::string> before_answer;  // text messages
    std::string binary_before_answer;        // one binary message, if not empty
    bool answers;                            // else it only listens until the client goes
    std::chrono::milliseconds timeout;       // the task's operation time limit
};

asio::awaitable<void> serve_hostile_first(WsPeer& peer, ScriptedBrowser& browser, const HostilePeerCase& c) {
    if (peer.index() > 0) co_return co_await browser.serve(peer);
    auto first = co_await peer.recv();
    if (!first) co_return;
    for (const auto& text : c.before_answer) co_await peer.send_text(text);
    if (!c.binary_before_answer.empty()) co_await peer.send_binary(c.binary_before_answer);
    if (!c.answers) {
        while (co_await peer.recv_text()) {
        }
        co_return;
    }
    browser.with([](BrowserScript& s) { s.session_active = true; });
    json reply = success({{"sessionId", "s"}});
    reply["id"] = (*first)["id"];
    co_await peer.send(reply);
    co_await browser.serve(peer);
}

// Whatever the browser's end does on the first connection, the page asked
// for is shown (on that connection when it answers in the end, else on a
// fresh one), and the next request is carried out as usual.
TEST(BidiTaskHostilePeer, ThePageIsShownAndTheNextRequestServed) {
    std::vector<std::string> flood;
    for (int i = 0; i < 5000; ++i)
        flood.push_back(R"({"type":"event","method":"log.entryAdded","params":{"n":)" + std::to_string(i) + "}}");
    const HostilePeerCase cases[] = {
        // Generous limits where the peer does answer in the end: a slow
        // sanitizer build must not turn these into time-outs.
        {"a flood of events before the answer", flood, "", true, 60'000ms},
        {"answers to other ids first",
         {R"({"id":5,"type":"error"})", R"({"id":2,"type":"success","result":{}})", R"({"id":-1,"type":"error"})"}, "",
         true, 60'000ms},
        {"accepts and never answers", {}, "", false, 1000ms},
        {"a frame over the size limit", {}, std::string(17 * 1024 * 1024, ' '), false, 60'000ms},
        {"16 MiB of nesting", {std::string(16 * 1024 * 1024, '[')}, "", false, 60'000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kiosk_test::LogCapture capture{"debug"};
        kiosk_runtime::Runtime runtime{2, 2};
        ScriptedBrowser browser{like_firefox()};
        WsTestServer server{[&browser, &c](WsPeer& peer) { return serve_hostile_first(peer, browser, c); }};
        // Not a structured binding: the lambda below captures the reader,
        // which clang (the ThreadSanitizer build) refuses for bindings.
        auto status_channel = make_runtime_status_channel();
        RuntimeState& state = status_channel.first;
        StatusReceiver& reader = status_channel.second;
        auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        // No browser of the daemon's runs: a connection left unanswered for
        // one operation's time is given up for a fresh one.
        BidiTaskSettings settings = without_owner_check({server.port(), c.timeout, {100ms, 1s}});
        settings.session_new_limit = c.timeout;
        auto task = spawn_bidi_task(std::move(rx), state, std::move(settings));
        const auto shown = [&](const std::string& url) {
            return kiosk_test::wait_until([&] { return reader.latest().current_display_url == url; });
        };
        ASSERT_TRUE(tx.blocking_send(Navigate{"http://one/"}));
        EXPECT_TRUE(shown("http://one/"));
        ASSERT_TRUE(tx.blocking_send(Navigate{"http://two/"}));
        EXPECT_TRUE(shown("http://two/"));
        { auto done = std::move(tx); }
        auto outcome = runtime.block_on(task.join());
        ASSERT_TRUE(outcome.joined());
        EXPECT_TRUE(outcome.value().ok());

        EXPECT_EQ(browser.with([](BrowserScript& s) { return s.urls; }),
                  (std::vector<std::string>{"http://one/", "http://two/"}));
        const auto warnings = capture->messages(spdlog::level::warn, BIDI);
        if (c.answers) {
            EXPECT_EQ(server.connections(), 1);
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            EXPECT_GE(server.connections(), 2);
            ASSERT_FALSE(warnings.empty());
            EXPECT_EQ(warnings.front().rfind("BiDi navigation failed: ", 0), 0u) << warnings.front();
        }
    }
}

class WatchdogTaskTest : public BidiTaskTest {
protected:
    void start_watched(std::chrono::milliseconds session_new_limit = SESSION_NEW_LIMIT) {
        auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        sender_.emplace(std::move(tx));
        state_->mark_firefox_started();
        // Checks every 50 ms; a check's deadline long enough that a busy
        // machine never turns an answer into silence.
        BidiTaskSettings settings = without_owner_check({browser_.port(), 3s, {}, 50ms, 2s, session_new_limit});
        settings.link = link_;
        task_ = spawn_bidi_task(std::move(rx), *state_, std::move(settings));
    }
    std::size_t count_method(const std::string& method) {
        return browser_.with([&method](BrowserScript& s) {
            return static_cast<std::size_t>(std::count(s.methods.begin(), s.methods.end(), method));
        });
    }
    // Whether the supervisor's side of the link sees an end request in time.
    bool end_requested_within(std::chrono::milliseconds bound) {
        auto waited = [](BrowserLink link, std::chrono::milliseconds bound) -> kiosk_runtime::Awaitable<bool> {
            using namespace boost::asio::experimental::awaitable_operators;
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
            auto outcome = co_await (link.end_requested() || timer.async_wait(boost::asio::use_awaitable));
            co_return outcome.index() == 0;
        };
        return runtime_.block_on(waited(link_, bound));
    }
    void set(const std::function<void(BrowserScript&)>& change) { browser_.with(change); }
    // What the supervisor does once it has ended the browser: a new one,
    // with no session and a blank tab, and the notices of its start.
    void relaunch() {
        set([](BrowserScript& ff) {
            ff.silent = false;
            ff.session_active = false;
            ff.current = "about:blank";
        });
        link_.clear_end_request();
        send(ResetSession{});
        send(ReapplyCurrentUrl{});
    }
    BrowserLink link_;
};

TEST_F(WatchdogTaskTest, ShowsALostPageAgainLeavesAPageThatMovedOnAndEndsASilentBrowser) {
    start_watched();
    send(Navigate{"http://a/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    EXPECT_EQ(link_.launch_page(), "http://a/");

    // The page followed a link: checked, and left alone.
    set([](BrowserScript& ff) { ff.current = "http://a/next"; });
    const auto checks = count_method("script.evaluate");
    (void)kiosk_test::wait_until([&] { return count_method("script.evaluate") >= checks + 3; });
    EXPECT_GE(count_method("script.evaluate"), checks + 3) << "the page is checked";
    EXPECT_EQ(navigations_to("http://a/"), 1u);
    EXPECT_TRUE(warnings().empty());

    // The tab crashed: the page to show comes back, after one WARN line.
    set([](BrowserScript& ff) { ff.current = "about:tabcrashed?e=tabcrashed"; });
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi reapply complete"));
    EXPECT_EQ(navigations_to("http://a/"), 2u);
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "BiDi watchdog: the page is lost (the browser shows about:tabcrashed?e=tabcrashed), "
                              "showing it again"}));

    // The browser shows its error page in place of the page.
    set([](BrowserScript& ff) { ff.error_document = "about:neterror?e=netReset"; });
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi reapply complete", 2));
    EXPECT_EQ(warnings().back(), "BiDi watchdog: the page is lost (the browser shows about:neterror?e=netReset), showing it again");

    // The browser stops answering: once is let pass, twice ends it.
    set([](BrowserScript& ff) { ff.silent = true; });
    ASSERT_TRUE(end_requested_within(20s));
    auto warned = warnings();
    ASSERT_GE(warned.size(), 3u);
    EXPECT_EQ(warned[2], "BiDi watchdog: the browser did not answer 2 checks in a row, ending it");
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi watchdog: no answer from the browser: no answer within the deadline"));

    // A new browser shows the page again and answers; earlier silence no
    // longer counts.
    relaunch();
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi reapply complete", 3));
    EXPECT_EQ(navigations_to("http://a/"), 4u);
    set([](BrowserScript& ff) { ff.silent = true; });
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi watchdog: no answer from the browser: no answer within the deadline", 2));
    EXPECT_FALSE(end_requested_within(100ms)) << "one silence after the relaunch ends nothing";
    set([](BrowserScript& ff) { ff.silent = false; });
    EXPECT_TRUE(finish().ok());
}

// While a page waits to be shown the watchdog takes no turn: a browser
// that hangs then is ended by the silence of the operations themselves,
// but one that answers while a page loads slowly is left to load it.
TEST_F(WatchdogTaskTest, OperationsABrowserLeavesWhollyUnansweredEndItAndSlowOnesDoNot) {
    start_watched();
    send(Navigate{"http://a/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));

    set([](BrowserScript& ff) { ff.loads_forever = true; });
    send(Navigate{"http://b/"});
    ASSERT_TRUE(wait_for(spdlog::level::warn, "BiDi navigation failed: BiDi operation timed out", 2));
    EXPECT_FALSE(end_requested_within(100ms)) << "a browser that answers is not ended for a slow page";

    set([](BrowserScript& ff) {
        ff.loads_forever = false;
        ff.silent = true;
    });
    ASSERT_TRUE(end_requested_within(60s));
    EXPECT_TRUE(wait_for(spdlog::level::warn, "BiDi: the browser did not answer 2 operations in a row, ending it"));
    EXPECT_TRUE(finish().ok());
}

TEST_F(WatchdogTaskTest, ReadsTheDocumentInASandboxOutOfThePagesReach) {
    // The page redefines document.documentURI in its own realm to pass for
    // the browser's error page, which would have it loaded again at every
    // check.
    set([](BrowserScript& ff) { ff.page_claims = "about:neterror?e=dnsNotFound"; });
    start_watched();
    send(Navigate{"http://a/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi watchdog: the page answers", 3));
    EXPECT_EQ(navigations_to("http://a/"), 1u);
    EXPECT_TRUE(finish().ok());
    EXPECT_TRUE(warnings().empty());
    std::size_t probes = 0;
    for (const auto& text : browser_.received()) {
        const auto message = json::parse(text);
        if (message["method"] != "script.evaluate" || message["params"]["expression"] != "document.documentURI")
            continue;
        ++probes;
        EXPECT_EQ(message["params"]["target"], (json{{"context", "top"}, {"sandbox", "ruzurizura-probe"}})) << text;
    }
    EXPECT_GE(probes, 3u);
}

TEST_F(WatchdogTaskTest, APageLostThreeChecksInARowEndsTheBrowserAndOneThatRecoversStartsTheCountAgain) {
    start_watched();
    send(Navigate{"http://a/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    const std::string error_page = "about:neterror?e=dnsNotFound";
    const std::string lost = "BiDi watchdog: the page is lost (the browser shows " + error_page + "), showing it again";
    // Lost twice, shown again each time; the third check finds the page
    // and starts the count again; then lost twice more, and found.
    set([&](BrowserScript& ff) { ff.documents = {error_page, error_page, "http://a/", error_page, error_page}; });
    const auto scripted_left = [this] {
        return browser_.with([](BrowserScript& s) { return s.documents.size(); });
    };
    (void)kiosk_test::wait_until([&] { return scripted_left() == 0; });
    ASSERT_EQ(scripted_left(), 0u) << "the checks went on";
    // Checks run one at a time: a check that answers after the last
    // scripted one comes after it.
    const auto answers = capture->messages(spdlog::level::debug, BIDI);
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi watchdog: the page answers",
                         static_cast<int>(std::count(answers.begin(), answers.end(), "BiDi watchdog: the page answers")) + 1));
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi reapply complete", 4));
    EXPECT_FALSE(end_requested_within(100ms)) << "no page was lost three checks in a row";
    EXPECT_EQ(warnings(), std::vector<std::string>(4, lost));
    // Each is a recovery that a health report counts.
    EXPECT_EQ(reader_->latest().recoveries, 4u);
    EXPECT_EQ(reader_->latest().last_recovery_reason,
              "page shown again: it was lost (the browser shows " + error_page + ")");

    // Three in a row: one WARN line, and the browser is ended.
    set([&](BrowserScript& ff) { ff.documents = {error_page, error_page, error_page}; });
    ASSERT_TRUE(end_requested_within(20s));
    auto expected = std::vector<std::string>(6, lost);
    expected.push_back("BiDi watchdog: the page was lost 3 checks in a row (the browser shows " + error_page +
                       "), ending the browser");
    const auto warned = warnings();
    ASSERT_GE(warned.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(warned.begin(), warned.begin() + 7), expected);
    EXPECT_EQ(reader_->latest().recoveries, 7u);
    EXPECT_EQ(reader_->latest().last_recovery_reason,
              "browser ended: the page was lost 3 checks in a row (the browser shows " + error_page + ")");

    relaunch();
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi reapply complete", 7));
    EXPECT_TRUE(finish().ok());
    const auto all = warnings();
    EXPECT_EQ(std::count(all.begin(), all.end(), expected.back()), 1);
}

TEST_F(WatchdogTaskTest, ABrowserThatRefusesThreeSessionsInARowIsEnded) {
    // Another program holds the browser's one session (or an earlier
    // connection left it behind): only a new browser has one to give.
    set([](BrowserScript& ff) { ff.session_active = true; });
    start_watched();
    send(Navigate{"http://a/"});
    const std::string refused =
        "BiDi navigation failed: session.new failed: BiDi command session.new failed: session not created: "
        "Maximum number of active sessions";
    ASSERT_TRUE(wait_for(spdlog::level::warn, refused, 2));
    EXPECT_FALSE(end_requested_within(100ms)) << "two refusals end nothing";
    ASSERT_TRUE(end_requested_within(20s));
    ASSERT_TRUE(wait_for(spdlog::level::warn, refused, 3));
    auto warned = warnings();
    ASSERT_EQ(warned.size(), 4u);
    EXPECT_EQ(warned[2],
              "BiDi: the browser refused 3 sessions in a row (session.new failed: BiDi command session.new "
              "failed: session not created: Maximum number of active sessions), ending it");
    EXPECT_EQ(warned[3], refused);

    // The new browser's session shows the page.
    relaunch();
    EXPECT_TRUE(finish().ok());
    EXPECT_EQ(reader_->latest().current_display_url, "http://a/");
    EXPECT_EQ(navigations_to("http://a/"), 1u);
}

TEST_F(WatchdogTaskTest, ABrowserThatLeavesSessionNewUnansweredTooLongIsEnded) {
    set([](BrowserScript& ff) { ff.silent = true; });
    start_watched(1s);
    send(Navigate{"http://a/"});
    ASSERT_TRUE(end_requested_within(20s));
    ASSERT_TRUE(wait_for(spdlog::level::warn, "BiDi navigation failed: BiDi operation timed out"));
    const auto warned = warnings();
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].rfind("BiDi: the browser left session.new unanswered for ", 0), 0u) << warned[0];
    EXPECT_EQ(count_method("session.new"), 1u) << "one connection waited for the answer";

    // A new browser answers.
    relaunch();
    EXPECT_TRUE(finish().ok());
    EXPECT_EQ(reader_->latest().current_display_url, "http://a/");
}

TEST_F(WatchdogTaskTest, ClosesWindowsBesideThePageAndLeadsItsTabBackFromTheBrowsersPages) {
    start_watched();
    send(Navigate{"http://a/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));

    // Ctrl+N and Ctrl+T: a window and a tab beside the page are closed; the
    // page itself is left as it is.
    set([](BrowserScript& ff) { ff.others = {{"window", "about:blank"}, {"tab", "about:newtab"}}; });
    (void)kiosk_test::wait_until([&] { return count_method("browsingContext.close") >= 2; });
    EXPECT_EQ(browser_.with([](BrowserScript& s) { return s.closed; }), (std::vector<std::string>{"window", "tab"}));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"BiDi watchdog: closing a window or tab beside the page (about:blank)",
                                                    "BiDi watchdog: closing a window or tab beside the page (about:newtab)"}));
    EXPECT_EQ(navigations_to("http://a/"), 1u);

    // Alt+Home, or about:preferences typed into the address bar: the kiosk's
    // tab shows a page of the browser's own, and the page comes back.
    set([](BrowserScript& ff) { ff.current = "about:preferences"; });
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi reapply complete"));
    EXPECT_EQ(navigations_to("http://a/"), 2u);
    EXPECT_EQ(warnings().back(), "BiDi watchdog: the page is lost (the browser shows about:preferences), showing it again");
    EXPECT_EQ(count_method("browsingContext.close"), 2u);
    EXPECT_TRUE(finish().ok());
}

TEST_F(WatchdogTaskTest, APageTheNewBrowserAlreadyHoldsIsNotLoadedAgain) {
    set([](BrowserScript& ff) { ff.current = "http://a/"; });
    start_watched();
    send(Navigate{"http://a/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    EXPECT_TRUE(urls().empty()) << "the browser opened with the page: no second load";
    EXPECT_EQ(reader_->latest().current_display_url, "http://a/");
    // Once the session has been used, a navigation is sent as always.
    send(Navigate{"http://b/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete", 2));
    EXPECT_EQ(urls(), (std::vector<std::string>{"http://b/"}));

    // A new browser that failed to load its page shows its error page under
    // the page's URL: that page is loaded again.
    set([](BrowserScript& ff) {
        ff.session_active = false;
        ff.current = "http://c/";
        ff.error_document = "about:neterror?e=connectionFailure";
    });
    send(ResetSession{});
    send(Navigate{"http://c/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete", 3));
    EXPECT_EQ(urls(), (std::vector<std::string>{"http://b/", "http://c/"}));
    EXPECT_TRUE(finish().ok());
}

// A reply of a shape the task cannot use, to any command it sends, fails
// that operation like any other failure (one WARN line, the usual retry),
// or is no failure where nothing of it is read; the task goes on.
TEST_F(WatchdogTaskTest, AReplyOfAnOddShapeFailsOnlyItsOperation) {
    const std::string reapply_failed = "BiDi reapply failed: ";
    const std::string lost = "BiDi watchdog: the page is lost (";
    const std::string not_a_string = lost + "the document's URI is not a string), showing it again";
    const struct {
        const char* key;  // see ScriptedBrowser::command_key
        json result;
        std::string warning;  // "" for none
    } cases[] = {
        {"session.new", nullptr, ""},
        {"session tree", {{"contexts", {{{"context", "top"}}}}}, ""},
        {"session tree", {{"contexts", {{{"context", "top"}, {"url", 5}}}}}, ""},
        {"session tree", json::array(), reapply_failed + "browsingContext.getTree response missing contexts"},
        {"session tree", {{"contexts", "top"}}, reapply_failed + "browsingContext.getTree response missing contexts"},
        {"session tree", {{"contexts", json::array()}}, reapply_failed + "no browsing contexts returned by Firefox"},
        {"session tree", {{"contexts", {"top"}}}, reapply_failed + "top-level context missing context id"},
        {"session tree", {{"contexts", {{{"url", "http://a/"}}}}}, reapply_failed + "top-level context missing context id"},
        {"browsingContext.navigate", "navigated", ""},
        {"watchdog tree", json::array(), lost + "its tab is gone), showing it again"},
        {"watchdog tree", {{"contexts", {{{"context", "top"}}}}}, ""},
        {"watchdog tree", {{"contexts", {{{"context", "top"}, {"url", "http://a/"}}, {{"context", 7}}, 3}}}, ""},
        {"document", {{"result", "http://a/"}}, not_a_string},
        {"document", {{"result", {{"value", {"http://a/"}}}}}, not_a_string},
        {"document", json::array(), not_a_string},
        {"document", {{"type", "exception"}, {"exceptionDetails", json::object()}}, not_a_string},
    };
    start_watched();
    send(Navigate{"http://a/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    const auto answers = [this] {
        const auto lines = capture->messages(spdlog::level::debug, BIDI);
        return static_cast<int>(std::count(lines.begin(), lines.end(), "BiDi watchdog: the page answers"));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + ": " + c.result.dump());
        capture->clear();
        const std::string key = c.key;
        const bool relaunch = key == "session.new" || key == "session tree" || key == "browsingContext.navigate";
        set([&](BrowserScript& ff) {
            ff.odd_results[key].push_back(c.result);
            // A new browser, which sets up a session and loads the page
            // again; it shows a page of its own meanwhile.
            if (!relaunch) return;
            ff.session_active = false;
            ff.current = "http://z/";
        });
        if (relaunch) {
            send(ResetSession{});
            send(ReapplyCurrentUrl{});
        }
        const auto odd_left = [&] {
            return browser_.with([&key](BrowserScript& s) { return s.odd_results[key].size(); });
        };
        (void)kiosk_test::wait_until([&] { return odd_left() == 0; });
        ASSERT_EQ(odd_left(), 0u) << "the command was not sent";
        // The task goes on: a check after the odd reply finds the page.
        ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi watchdog: the page answers", answers() + 1));
        EXPECT_EQ(warnings(), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        EXPECT_EQ(reader_->latest().current_display_url, "http://a/");
    }

    // A screenshot whose result holds no picture fails that attempt, and
    // the next attempt brings it.
    for (const json& result : {json::array(), json(nullptr), json{{"data", {"iVBORw0KGgpwaWM="}}}}) {
        SCOPED_TRACE(result.dump());
        capture->clear();
        set([&result](BrowserScript& ff) { ff.odd_results["browsingContext.captureScreenshot"].push_back(result); });
        auto [reply_tx, reply_rx] = kiosk_runtime::make_channel<ScreenshotReply>(1);
        send(CaptureScreenshot{std::move(reply_tx)});
        auto reply = receive(runtime_, reply_rx);
        ASSERT_TRUE(reply && *reply) << (reply ? reply->error().text() : "no answer");
        EXPECT_EQ(reply->value(), std::string("\x89PNG\r\n\x1a\npic", 11));
        EXPECT_EQ(warnings(), std::vector<std::string>{"BiDi operation failed: screenshot result has no data"});
    }
    EXPECT_TRUE(finish().ok());
}

TEST_F(BidiTaskTest, CapturesTheTopLevelContextAndAnswersOnTheRequestsOwnChannel) {
    start(5s);
    send(Navigate{"http://a/"});
    auto [reply_tx, reply_rx] = kiosk_runtime::make_channel<ScreenshotReply>(1);
    send(CaptureScreenshot{std::move(reply_tx)});
    // A capture whose asker has gone is not made. The asker goes before its
    // request is sent: the task may take the request at once.
    {
        auto [gone_tx, gone_rx] = kiosk_runtime::make_channel<ScreenshotReply>(1);
        { auto dropped = std::move(gone_rx); }
        send(CaptureScreenshot{std::move(gone_tx)});
    }
    auto reply = receive(runtime_, reply_rx);
    ASSERT_TRUE(reply && *reply) << (reply ? reply->error().text() : "no answer");
    EXPECT_EQ(reply->value(), std::string("\x89PNG\r\n\x1a\npic", 11));
    EXPECT_TRUE(finish().ok());
    browser_.with([](BrowserScript& s) {
        EXPECT_EQ(s.captures, std::vector<std::string>{"top"});
        EXPECT_EQ(s.urls, std::vector<std::string>{"http://a/"}) << "the page came first";
    });
}

// A process outside the browser's processes (another session, and the
// kiosk test user's account when the test runs as root) that listens on a
// loopback port and never accepts: a stranger on the debugging port. It
// lives until the test closes its end of a pipe.
class Squatter {
public:
    Squatter() {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (uid == 0) {
            if (const passwd* user = getpwnam("ruzurizura-dev")) {
                uid = user->pw_uid;
                gid = user->pw_gid;
            }
        }
        int report[2];
        int life[2];
        if (pipe(report) != 0 || pipe(life) != 0) return;
        const pid_t child = fork();
        if (child == 0) {
            // Twice, so that the squatter is not the test's descendant either.
            if (fork() != 0) _exit(0);
            close(report[0]);
            close(life[1]);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != report[1] && fd != life[0]) close(fd);
            setsid();
            if (geteuid() == 0 && uid != 0) {
                if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
            }
            prctl(PR_SET_NAME, "squatter");
            const int listener = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
                listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
                _exit(1);
            const Report mine{getpid(), geteuid(), ntohs(address.sin_port)};
            if (write(report[1], &mine, sizeof mine) != sizeof mine) _exit(1);
            char ignored;
            while (read(life[0], &ignored, 1) != 0) {
            }
            _exit(0);
        }
        close(report[1]);
        close(life[0]);
        life_ = life[1];
        report_ = report[0];
        if (child > 0) waitpid(child, nullptr, 0);
        if (read(report_, &info_, sizeof info_) != sizeof info_) info_ = {};
    }
    ~Squatter() {
        if (life_ >= 0) close(life_);
        // The squatter is gone once its end of the report pipe is.
        char ignored;
        while (report_ >= 0 && read(report_, &ignored, 1) > 0) {
        }
        if (report_ >= 0) close(report_);
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

    pid_t pid() const { return info_.pid; }
    uid_t uid() const { return info_.uid; }
    std::uint16_t port() const { return info_.port; }

private:
    struct Report {
        pid_t pid = 0;
        uid_t uid = 0;
        std::uint16_t port = 0;
    };
    Report info_;
    int life_ = -1;
    int report_ = -1;
};

// The control task as the daemon runs it, with the check of the port's
// owner in /proc. The test process stands in for cage: the fake Firefox
// listens in it.
class PortOwnerTaskTest : public WatchdogTaskTest {
protected:
    void start_checked(std::uint16_t port, bool running,
                       std::chrono::steady_clock::duration unreachable_limit = AGENT_UNREACHABLE_LIMIT) {
        auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        sender_.emplace(std::move(tx));
        if (running) {
            state_->mark_firefox_started();
            link_.set_browser(getpid());
        }
        BidiTaskSettings settings{port, 500ms, {100ms, 200ms}};
        settings.link = link_;
        settings.unreachable_limit = unreachable_limit;
        task_ = spawn_bidi_task(std::move(rx), *state_, std::move(settings));
    }
    // A port nothing listens on.
    static std::uint16_t closed_port() {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    }
};

TEST_F(PortOwnerTaskTest, AStrangerOnThePortGetsNothingAndTheBrowserIsEnded) {
    Squatter squatter;
    ASSERT_NE(squatter.port(), 0) << "the squatter did not start";
    start_checked(squatter.port(), true);
    send(Navigate{"http://a/"});
    // A session asked of the squatter would wait for an upgrade it never
    // answers: only a check before anything is sent ends the browser.
    ASSERT_TRUE(end_requested_within(20s));
    const std::string why = fmt::format("not the browser's debugging port: 127.0.0.1:{} is held by PID {} (squatter) of uid {}",
                                        squatter.port(), squatter.pid(), squatter.uid());
    ASSERT_TRUE(wait_for(spdlog::level::warn, "BiDi navigation failed: " + why));
    const auto warned = warnings();
    ASSERT_GE(warned.size(), 2u);
    EXPECT_EQ(warned[0], "BiDi: " + why + ", ending the browser");
    EXPECT_EQ(warned[1], "BiDi navigation failed: " + why);
    EXPECT_TRUE(finish().ok());
}

TEST_F(PortOwnerTaskTest, ThePortOfTheBrowserInTheLinkIsUsed) {
    start_checked(browser_.port(), true);
    send(Navigate{"http://a/"});
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    EXPECT_TRUE(finish().ok());
}

TEST_F(PortOwnerTaskTest, ARunningBrowserWhoseAgentStaysOutOfReachIsEndedOnce) {
    struct Case {
        const char* what;
        bool running;
        // Something of the browser's listens, but never answers the
        // WebSocket upgrade; else nothing listens.
        bool mute_listener;
    };
    const Case cases[] = {
        {"nothing listens", true, false},
        {"the agent never answers the upgrade", true, true},
        {"no browser runs", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capture->clear();
        link_ = BrowserLink{};
        auto [state, reader] = make_runtime_status_channel();
        state_.emplace(std::move(state));
        reader_.emplace(std::move(reader));
        // A listener in the test process, which stands in for the browser,
        // whose connections wait in its backlog, never accepted.
        boost::asio::io_context io;
        std::optional<boost::asio::ip::tcp::acceptor> mute;
        if (c.mute_listener) mute.emplace(io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        start_checked(mute ? mute->local_endpoint().port() : closed_port(), c.running, 1s);
        send(Navigate{"http://a/"});
        if (c.running) {
            ASSERT_TRUE(end_requested_within(20s));
            const auto warned = warnings();
            const auto ends = std::count_if(warned.begin(), warned.end(), [](const std::string& line) {
                return line.starts_with("BiDi: no connection to the browser's remote agent for ");
            });
            EXPECT_EQ(ends, 1) << "one WARN line";
        } else {
            // Operations fail for longer than the limit, and nothing is ended.
            ASSERT_TRUE(wait_for(spdlog::level::warn, "BiDi navigation failed: BiDi operation timed out", 4));
            EXPECT_FALSE(end_requested_within(100ms));
        }
        EXPECT_TRUE(finish().ok());
    }
}

// The control task with the kernel's view of the browser's processes, read
// from a /proc tree that the test lays out: cage, Firefox (whose socket is
// the fake Firefox's listener) and one tab process. The regular checks are
// an hour apart: only what the processes show has the page checked, and a
// check that a loaded machine turned into silence gets no second chance; so
// a check's deadline is far above any answer's time even under the thread
// sanitizer beside a booting VM, and only the tests of silence wait it out.
class ProcessWatchTaskTest : public WatchdogTaskTest {
protected:
    static constexpr pid_t CAGE = 100, MAIN = 101;
    static constexpr std::chrono::seconds CHECK_DEADLINE{8};

    void start_watching(pid_t tab) {
        proc_.process(CAGE, "cage", 'S', 1, CAGE, 50, 1000, std::string("cage\0--\0firefox\0", 16));
        proc_.process(MAIN, "firefox-esr", 'S', CAGE, CAGE, 900, 1010, kiosk_test::firefox_main_cmdline());
        proc_.listener(MAIN, browser_.port(), 4711);
        tab_busy(tab, 400);
        auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        sender_.emplace(std::move(tx));
        state_->mark_firefox_started();
        link_.set_browser(CAGE);
        BidiTaskSettings settings{browser_.port(), CHECK_DEADLINE, {}, 1h, CHECK_DEADLINE};
        settings.link = link_;
        settings.proc_root = proc_.root();
        settings.process_interval = 50ms;
        task_ = spawn_bidi_task(std::move(rx), *state_, std::move(settings));
        send(Navigate{"http://a/"});
        ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete"));
        ASSERT_TRUE(wait_for(spdlog::level::debug,
                             fmt::format("BiDi watchdog: the browser's main process is PID {}, its tab processes {}",
                                         MAIN, tab)));
    }
    // The tab process `tab`, having used `cpu_ticks` of CPU time so far.
    void tab_busy(pid_t tab, std::uint64_t cpu_ticks) {
        proc_.process(tab, "Isolated Web Co", 'R', MAIN, CAGE, cpu_ticks, 1020, kiosk_test::content_cmdline(MAIN, "tab"));
    }

    kiosk_test::FakeProc proc_;
};

TEST_F(ProcessWatchTaskTest, ATabProcessThatEndsHasThePageCheckedAndShownAgainAtOnce) {
    start_watching(103);
    set([](BrowserScript& ff) { ff.current = "about:tabcrashed?e=tabcrashed"; });
    proc_.gone(103);
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi reapply complete"));
    EXPECT_TRUE(wait_for(spdlog::level::debug,
                         "BiDi watchdog: a content process of the browser (PID 103) ended, checking the page"));
    EXPECT_EQ(navigations_to("http://a/"), 2u);
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "BiDi watchdog: the page is lost (the browser shows about:tabcrashed?e=tabcrashed), "
                              "showing it again"}));
    // Seen back soon, not an hour later: another crash then starts the
    // lost checks' count anew.
    EXPECT_TRUE(wait_for(spdlog::level::debug, "BiDi watchdog: the page answers"));
    EXPECT_FALSE(end_requested_within(100ms));
    EXPECT_TRUE(finish().ok());
}

TEST_F(ProcessWatchTaskTest, AnInputActionIsNotHeldUpWhileTheBrowsersProcessesAreLookedFor) {
    start_watching(103);
    // A process of the browser whose command line cannot be read until the
    // test says so: looking for the browser's processes stops there.
    proc_.process(104, "Web Content", 'S', MAIN, CAGE, 10, 1030, "");
    const auto held = proc_.root() / "104" / "cmdline";
    std::filesystem::remove(held);
    ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);
    // Whatever happens, the search is let go (a writer that comes and goes
    // ends its read), or the runtime would wait for it for ever.
    struct Release {
        std::filesystem::path fifo;
        int fd = -1;
        ~Release() {
            if (fd < 0) fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
    } release{held};
    // A navigation has the processes looked for again at the next reading.
    send(Navigate{"http://b/"});
    (void)kiosk_test::wait_until([&] {
        // Opens only once the search waits on the other end.
        release.fd = open(held.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return release.fd >= 0;
    });
    ASSERT_GE(release.fd, 0) << "the browser's processes were not looked for";
    // Meanwhile the server's answer to a key press comes.
    send(Navigate{"http://c/"});
    EXPECT_TRUE(wait_for(spdlog::level::debug, "BiDi navigation complete", 3));
    EXPECT_EQ(navigations_to("http://c/"), 1u);
    close(std::exchange(release.fd, -1));
    EXPECT_TRUE(finish().ok());
}

TEST_F(ProcessWatchTaskTest, AScriptThatRunsOnHasItsBusyTabProcessEndedAndThePageLoadedAnew) {
    // The tab process: a child of the test that waits to be ended.
    const pid_t tab = fork();
    ASSERT_GE(tab, 0);
    if (tab == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) pause();
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{tab};
    start_watching(tab);
    // Its script runs on: the probe's evaluation goes unanswered and the
    // process takes a whole core, reading after reading.
    set([](BrowserScript& ff) { ff.script_silent = true; });
    std::atomic<bool> spinning = true;
    std::thread spin([&] {
        for (std::uint64_t ticks = 400; spinning; ticks += 1000) {
            tab_busy(tab, ticks);
            std::this_thread::sleep_for(10ms);
        }
    });
    int status = 0;
    pid_t ended = 0;
    (void)kiosk_test::wait_until([&] {
        ended = waitpid(tab, &status, WNOHANG);
        return ended != 0;
    });
    spinning = false;
    spin.join();
    ASSERT_EQ(ended, tab) << "the busy tab process was not ended";
    reap.pid = 0;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    proc_.gone(tab);
    set([](BrowserScript& ff) {
        ff.script_silent = false;
        ff.current = "about:tabcrashed?e=tabcrashed";
    });
    // Loaded anew, though the connection was made while the context held it.
    ASSERT_TRUE(wait_for(spdlog::level::debug, "BiDi reapply complete"));
    EXPECT_EQ(navigations_to("http://a/"), 2u);
    const auto warned = warnings();
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned.front(), fmt::format("BiDi watchdog: the page's script does not answer (no answer within the "
                                          "deadline) and keeps its content process (PID {}) busy, ending that "
                                          "process and showing the page again",
                                          tab));
    EXPECT_FALSE(end_requested_within(100ms));
    EXPECT_TRUE(finish().ok());
}

TEST_F(ProcessWatchTaskTest, ASilentBrowserWhoseMainProcessIsStoppedIsEndedAtTheFirstSilence) {
    start_watching(103);
    set([](BrowserScript& ff) { ff.silent = true; });
    proc_.process(MAIN, "firefox-esr", 'T', CAGE, CAGE, 900, 1010, kiosk_test::firefox_main_cmdline());
    ASSERT_TRUE(end_requested_within(20s));
    const auto warned = warnings();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], "BiDi watchdog: the browser's main process (PID 101) is stopped and did not answer, "
                         "ending the browser");
    EXPECT_TRUE(wait_for(spdlog::level::debug, "BiDi watchdog: the browser's main process (PID 101) is stopped, "
                                               "checking the page"));
    set([](BrowserScript& ff) { ff.silent = false; });
    EXPECT_TRUE(finish().ok());
}

}  // namespace
