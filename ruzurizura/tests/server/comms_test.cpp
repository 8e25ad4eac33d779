// test-labels: unit;threads
#include "server/comms.hpp"

#include <cctype>
#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <malloc.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_record.hpp"
#include "channel.hpp"
#include "curl_fetch.hpp"
#include "http_test_server.hpp"
#include "log_capture.hpp"
#include "refused_port.hpp"
#include "temp_folder.hpp"
#include "wait_until.hpp"
#include "server.hpp"
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (g++ ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ruzurizura {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

Json reply(bool authorized, const std::string& url, std::optional<int> command, int mode = 0) {
    return Json{{"authorized", authorized},
                {"display_url", url},
                {"command", command ? Json(*command) : Json(nullptr)},
                {"security_mode", mode}};
}

// The comms task against the development server on loopback, with the
// BiDi channel held by the test.
class CommsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing here may reach a real systemctl.
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
        setenv("PATH", "/nonexistent-for-comms-test", 1);
        server_ = std::make_unique<dev_server::Server>(
            io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), "");
        // What the daemon sends and the server answers (but the replies
        // a case scripted), for the check of the API's description.
        server_->observe([](const dev_server::Exchange& e) {
            kiosk_test::record_api_message({.kind = "request",
                                            .method = e.method,
                                            .target = e.target,
                                            .content_type = e.request_type,
                                            .body = e.request_body});
            if (e.scripted) return;
            kiosk_test::record_api_message({.kind = "reply",
                                            .method = e.method,
                                            .target = e.target,
                                            .content_type = e.reply_type,
                                            .status = e.status,
                                            .body = e.reply_body});
        });
        server_->start();
        server_thread_ = std::thread([this] { io_.run(); });
        base_ = server_->base_url();
    }
    void TearDown() override {
        if (task_.valid()) stop();
        io_.stop();
        server_thread_.join();
        setenv("PATH", saved_path_.c_str(), 1);
    }

    // A fresh device with fresh channels, for one case of a table.
    void next_case(std::string device) {
        for (auto& ch : device)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
        device_ = std::move(device);
        bidi_ = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        status_ = make_runtime_status_channel();
    }

    // Queues replies for the current device that come before its normal ones.
    void script(const std::vector<Json>& replies, unsigned status = 200, int delay_ms = 0) {
        Json scripted = Json::array();
        for (const auto& r : replies)
            scripted.push_back(Json{{"status", status}, {"body", r.is_string() ? r.get<std::string>() : r.dump()},
                                    {"delay_ms", delay_ms}});
        ASSERT_EQ(kiosk_test::fetch("POST", base_ + "dev/devices/" + device_, Json{{"scripted", scripted}}.dump()).status,
                  200);
    }
    // The device's regular reply once the scripted ones are used up.
    void settle(const Json& settings) {
        ASSERT_EQ(kiosk_test::fetch("POST", base_ + "dev/devices/" + device_, settings.dump()).status, 200);
    }

    void start(std::chrono::milliseconds period, std::string server_url = "") {
        start(CommsSettings{.poll_interval = period}, std::move(server_url));
    }
    void start(CommsSettings settings, std::string server_url = "") {
        auto config = std::make_shared<const DeviceConfig>(DeviceConfig{server_url.empty() ? base_ : server_url, device_});
        task_ = spawn_comms_task(bidi_tx_, std::move(status_rx_), config, std::move(settings));
    }

    // The config requests of the current device, in arrival order.
    Json requests() {
        Json out = Json::array();
        const Json state = Json::parse(kiosk_test::fetch("GET", base_ + "dev/state").body);
        for (const auto& r : state["config_requests"])
            if (r["body"]["device_id"] == device_) out.push_back(r);
        return out;
    }

    // Waits until the server has seen `n` config requests.
    Json wait_for_requests(std::size_t n) {
        Json r;
        if (!kiosk_test::wait_until([&] { return (r = requests()).size() >= n; }, 20s, 10ms))
            ADD_FAILURE() << "the server saw fewer than " << n << " config requests";
        return r;
    }

    template <class Pred>
    void wait_until(Pred pred, const char* what) {
        if (!kiosk_test::wait_until(pred, 20s, 10ms)) ADD_FAILURE() << "timed out waiting for " << what;
    }

    Status join() {
        return rt_.block_on([](kiosk_runtime::JoinHandle<Status> h) -> Awaitable<Status> {
            auto outcome = co_await h.join();
            if (!outcome.joined()) co_return Error(outcome.join_error().description());
            co_return std::move(outcome.value());
        }(std::move(task_)));
    }

    // Ends the task.
    void stop() {
        task_.abort();
        Status s = join();
        ASSERT_FALSE(s.ok()) << "the comms task never ends with success";
        EXPECT_THAT(s.error().text(), ::testing::EndsWith("was cancelled")) << "it ended on its own";
    }

    std::vector<BidiRequest> drain() {
        std::vector<BidiRequest> out;
        while (auto r = bidi_rx_.try_recv()) out.push_back(std::move(*r));
        return out;
    }
    // The requests but the browser's start.
    static std::vector<BidiRequest> pages(std::vector<BidiRequest> sent) {
        std::erase(sent, BidiRequest(StartBrowser{}));
        return sent;
    }

    std::string device_ = "kiosk-07";
    std::string saved_path_;
    kiosk_runtime::Runtime rt_;
    boost::asio::io_context io_{1};
    std::unique_ptr<dev_server::Server> server_;
    std::thread server_thread_;
    std::string base_;

    std::pair<BidiSender, BidiReceiver> bidi_ = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    BidiSender& bidi_tx_ = bidi_.first;
    BidiReceiver& bidi_rx_ = bidi_.second;
    std::pair<RuntimeState, StatusReceiver> status_ = make_runtime_status_channel();
    StatusReceiver& status_rx_ = status_.second;
    kiosk_runtime::JoinHandle<Status> task_;
};

TEST_F(CommsTest, FirstPollAtOnceReportsTheStatusAndReleasesTheBrowser) {
    kiosk_test::LogCapture cap("debug");
    status_.first.set_current_display_url("http://shown.example/");
    start(1h);
    Json r = wait_for_requests(1);
    EXPECT_EQ(r[0]["body"].dump(),
              R"({"device_id":"kiosk-07","current_display_url":"http://shown.example/","firefox_running":true,"error":null})");
    wait_until([&] { return bidi_rx_.queued() == 2; }, "the first Navigate and the browser's start");
    // The start goes behind the page, so the browser opens with it.
    EXPECT_THAT(drain(), ElementsAre(BidiRequest(Navigate{base_ + "kiosk/welcome"}), BidiRequest(StartBrowser{})));
    EXPECT_THAT(cap->messages(spdlog::level::info, "ruzurizura::comms"), ElementsAre("starting comms task"));
    stop();
}

TEST_F(CommsTest, ServerDownWarnsEveryTickAndNeverReleasesTheBrowser) {
    kiosk_test::LogCapture cap("debug");
    const kiosk_test::RefusedPort down;
    const std::string url = down.url();
    start(100ms, url);
    wait_until([&] { return cap->messages(spdlog::level::warn, "ruzurizura::comms").size() >= 3; }, "three WARN lines");
    stop();
    for (const auto& w : cap->messages(spdlog::level::warn, "ruzurizura::comms"))
        EXPECT_THAT(w, StartsWith("failed to fetch config: failed to POST config request to " + url +
                                  "/api/v1/device/config: "));
    EXPECT_THAT(drain(), IsEmpty()) << "neither a page nor the browser's start";
}

struct SkipCase {
    const char* name;
    std::vector<Json> replies;
    std::vector<std::string> navigations;
    std::vector<std::string> skipped;
};

TEST_F(CommsTest, UnchangedUrlChangeIsSkippedAgainstThePreviousDecodedReply) {
    const SkipCase cases[] = {
        {"A then A", {reply(true, "A", 0), reply(true, "A", 0)}, {"A"}, {"A"}},
        {"A, B, B", {reply(true, "A", 0), reply(true, "B", std::nullopt), reply(true, "B", 0)}, {"A"}, {"B"}},
        {"A without command, then A", {reply(true, "A", std::nullopt), reply(true, "A", 0)}, {}, {"A"}},
        {"failed decode in between", {reply(true, "A", 0), Json("{\"authorized\":true"), reply(true, "A", 0)}, {"A"}, {"A"}},
        {"A, B, A", {reply(true, "A", 0), reply(true, "B", 0), reply(true, "A", 0)}, {"A", "B", "A"}, {}},
        {"not-authorized", {reply(false, "A", 0, 2), reply(false, "A", 0, 2)}, {"A"}, {"A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kiosk_test::LogCapture cap("debug");
        next_case(c.name);
        // The browser already shows A, so asking for it again is redundant.
        status_.first.set_current_display_url("A");
        script(c.replies);
        settle({{"command", nullptr}});
        start(20ms);
        wait_for_requests(c.replies.size() + 1);
        stop();

        std::vector<BidiRequest> expected;
        for (const auto& u : c.navigations) expected.push_back(Navigate{u});
        const auto sent = drain();
        EXPECT_THAT(pages(sent), ElementsAreArray(expected));
        EXPECT_EQ(std::count(sent.begin(), sent.end(), BidiRequest(StartBrowser{})), 1) << "one start";
        std::vector<std::string> skipped;
        for (const auto& u : c.skipped) skipped.push_back("config URL unchanged (" + u + "), skipping UrlChange");
        std::vector<std::string> debug;
        for (const auto& m : cap->messages(spdlog::level::debug, "ruzurizura::comms"))
            if (m.starts_with("config URL unchanged")) debug.push_back(m);
        EXPECT_EQ(debug, skipped);
    }
}

TEST_F(CommsTest, AnUnchangedUrlIsNotAskedForAgainWhileTheBrowserHasNotShownIt) {
    // Keeping the page shown is the browser control task's work; asking
    // again at every poll would undo an input action's navigation.
    kiosk_test::LogCapture cap("debug");
    settle({{"display_url", "A"}, {"command", 0}});
    start(20ms);
    wait_for_requests(4);
    stop();
    EXPECT_THAT(drain(), ElementsAre(BidiRequest(Navigate{"A"}), BidiRequest(StartBrowser{})));
    EXPECT_TRUE(cap->contains(spdlog::level::debug, "config URL unchanged (A), skipping UrlChange"));
}

TEST_F(CommsTest, APageTooLongToStartTheBrowserWithIsRefusedOnceAndTheShownPageStays) {
    // One byte over the limit, then the same again: one warning, no page.
    // The kernel would refuse the browser's command line (one argument is
    // at most 128 KiB) for as long as the server sent such a page.
    const std::string too_long = "https://kiosk.example.org/" + std::string(64 * 1024 - 25, 'a');
    const std::string longest = too_long.substr(0, too_long.size() - 1);
    kiosk_test::LogCapture cap("info");
    script({reply(true, too_long, 0), reply(true, too_long, 0), reply(true, longest, 0)});
    settle({{"command", nullptr}});
    start(20ms);
    wait_for_requests(4);
    stop();
    EXPECT_THAT(pages(drain()), ElementsAre(BidiRequest(Navigate{longest})));
    EXPECT_THAT(cap->messages(spdlog::level::warn, "ruzurizura::comms"),
                ElementsAre("page address refused: 65537 bytes, more than the 65536 a page may have"));
}

TEST_F(CommsTest, LogLinesOfRepliesAndFailedPolls) {
    kiosk_test::LogCapture cap("debug");
    script({reply(true, "about:blank", 0, 0), reply(false, "", std::nullopt, 2)});
    script({Json(R"({"authorized":true,"display_url":"y","security_mode":0})")}, 503);
    script({reply(true, "x", 2, 1)});
    start(20ms);
    // The Shutdown finds no systemctl: reported, and polling goes on.
    wait_until([&] { return cap->contains(spdlog::level::err,
                                          "Shutdown command failed: failed to run systemctl poweroff: "
                                          "No such file or directory"); },
               "the failed Shutdown to be reported");
    stop();

    std::vector<std::string> received;
    for (const auto& m : cap->messages(spdlog::level::debug, "ruzurizura::comms"))
        if (m.starts_with("config received: ")) received.push_back(m);
    received.resize(std::min<std::size_t>(received.size(), 3));
    EXPECT_THAT(received,
                ElementsAre("config received: authorized=true, display_url=about:blank, command=Some(UrlChange), "
                            "security_mode=MacAddress",
                            "config received: authorized=false, display_url=, command=None, security_mode=Tpm",
                            "config received: authorized=true, display_url=x, command=Some(Shutdown), "
                            "security_mode=SignedCert"));
    // The WARNs of the three scripted polls: those logged before the
    // Shutdown's report. Polls after it (every 20 ms until the stop, one of
    // them cut short by it) are not what this test is about.
    std::vector<std::string> warn;
    for (const auto& line : cap->lines()) {
        if (line.level == spdlog::level::err) break;
        if (line.level == spdlog::level::warn && line.module == "ruzurizura::comms") warn.push_back(line.message);
    }
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_THAT(warn[0], StartsWith("failed to fetch config: server returned non-success status: "));
    EXPECT_THAT(warn[0], ::testing::HasSubstr("503"));
}

TEST_F(CommsTest, SlowPollIsFollowedByCatchUpPollsWithoutDrift) {
    constexpr auto period = 500ms;
    script({reply(true, "A", std::nullopt)}, 200, 1800);
    settle({{"command", nullptr}});
    start(period);
    Json r = wait_for_requests(7);
    stop();
    std::vector<std::int64_t> at;
    for (const auto& e : r) at.push_back(e["at_ms"].get<std::int64_t>());
    const std::int64_t origin = at[0];
    // The first poll took 1.8 s; the ticks due at 0.5, 1.0 and 1.5 s were
    // kept and came at once, before the tick due at 2.0 s.
    EXPECT_GE(at[1] - origin, 1800 - 20);
    for (int i = 1; i <= 3; ++i) EXPECT_LT(at[i] - origin, 2000 - 20) << "poll " << i;
    // Later polls keep the schedule counted from the start, rather than
    // coming in a burst after the slow one. The origin is when the first
    // poll reached the server, which a loaded machine delays by tens of
    // milliseconds more than a later one: a poll on time may seem that much
    // early. A burst would be hundreds of milliseconds early.
    constexpr std::int64_t first_poll_delay = 150;
    for (std::size_t i = 4; i < at.size(); ++i)
        EXPECT_GE(at[i] - origin, static_cast<std::int64_t>(i) * 500 - first_poll_delay) << "poll " << i;
}

struct EndCase {
    const char* name;
    Json reply;
    bool close_bidi;
    const char* error;
};

TEST_F(CommsTest, OnlyALostBrowserTaskOrARestartEndsTheTask) {
    const EndCase cases[] = {
        {"browser-task-gone", reply(true, "A", 0), true, "BiDi task channel closed"},
        {"restart", reply(true, "A", 1), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case(c.name);
        if (c.close_bidi) {
            auto gone = std::move(bidi_rx_);
        }
        settle(c.reply);
        start(20ms);
        Status s = join();
        if (c.error) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().text(), c.error);
        } else {
            EXPECT_TRUE(s.ok()) << s.error().text();
        }
        EXPECT_EQ(requests().size(), 1u) << "no poll after the command";
    }
}

TEST_F(CommsTest, AFailedPowerCommandIsLoggedAndPollingGoesOn) {
    kiosk_test::LogCapture cap("debug");
    setenv("PATH", "/nonexistent", 1);
    settle(reply(true, "A", 3));
    start(20ms);
    wait_for_requests(3);
    stop();
    EXPECT_TRUE(cap->contains(spdlog::level::err,
                              "Reboot command failed: failed to run systemctl reboot: No such file or directory"));
}

// ---- Hostile servers, poll after poll ----

// One field of this process's /proc/self/smaps_rollup, in KiB.
long rollup_kib(const std::string& key) {
    std::ifstream in("/proc/self/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

// The heap blocks the process has in use, in KiB. Not its dirty pages: the
// allocator keeps freed 16 MiB reply buffers for reuse (and AddressSanitizer
// its quarantine), which says nothing about what the task still holds.
long held_kib() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
#endif
}

const std::string GOOD_CONFIG = R"({"authorized":true,"display_url":"A","command":null,"security_mode":0})";
const std::string ENDLESS_HEAD = "HTTP/1.1 200 OK\r\n\r\n";
// Growth allowed over the hostile polls after the first: what the allocator
// keeps for reuse after a large reply (arenas, a raised trim threshold).
constexpr long MEMORY_GROWTH_BOUND_KIB = 8 * 1024;

struct HostilePollCase {
    const char* name;
    kiosk_test::HttpReply reply;
    // A period that leaves the cut-off exchange room to end well before
    // the next tick, and the client's time limit.
    std::chrono::milliseconds period = 1000ms;
    std::chrono::milliseconds limit = 250ms;
    int polls = 4;
};

// Every poll of the case meets the hostile reply; the one after them gets
// a normal reply. Each hostile exchange is cut off within the client's
// limit, logged as one WARN, and the next poll starts at its own tick: a
// hostile server neither shifts the schedule nor makes the device hold
// more memory poll after poll.
TEST(CommsHostileServer, EachPollIsCutOffWarnedOnceAndTheScheduleHolds) {
    const HostilePollCase cases[] = {
        {"never answers", {.body = GOOD_CONFIG, .delay_before_head = 60s}},
        {"trickling head", {.body = GOOD_CONFIG, .piece_bytes = 1, .pace = 100ms, .pace_head = true}},
        {"stalled body", {.body = GOOD_CONFIG, .body_stall = 60s}},
        {"trickling body", {.body = GOOD_CONFIG, .piece_bytes = 1, .pace = 100ms}},
        {"endless body", {.body = std::string(1024, ' '), .raw_head = ENDLESS_HEAD, .body_repeat = UINT64_MAX, .pace = 10ms}},
        {"garbage head", {.body = GOOD_CONFIG, .raw_head = "<html>no HTTP here</html>\r\n\r\n"}},
        {"503", {.status = 503, .body = GOOD_CONFIG}},
        {"garbage body", {.body = "\x01\xff{not json"}},
        {"huge header", {.body = "{}", .raw_head = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(1024 * 1024, 'a') +
                                                  "\r\nContent-Length: 2\r\n\r\n"}},
        {"deep json", {.body = std::string(1024 * 1024, '[')}},
        // Cut off by size (or, in a slow build, by the limit): the period
        // leaves room for moving 16 MiB.
        {"100 MiB body", {.body = std::string(64 * 1024, ' '), .raw_head = ENDLESS_HEAD, .body_repeat = 1600},
         5000ms, 4000ms, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kiosk_test::LogCapture cap("debug");
        kiosk_test::HttpTestServer server;
        for (int i = 0; i < c.polls; ++i) server.push_reply(c.reply);
        server.set_default_reply({.status = 200, .body = GOOD_CONFIG});

        kiosk_runtime::Runtime rt;
        auto [bidi_tx, bidi_rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        auto [state, status_rx] = make_runtime_status_channel();
        auto config = std::make_shared<const DeviceConfig>(DeviceConfig{server.base_url(), "kiosk-07"});
        auto task = spawn_comms_task(bidi_tx, std::move(status_rx), config,
                                     CommsSettings{.poll_interval = c.period, .client_options = ClientOptions{c.limit}});

        const auto warnings = [&] { return cap->messages(spdlog::level::warn, "ruzurizura::comms"); };
        using kiosk_test::wait_until;
        // The first hostile poll warms up what a reply of its kind needs.
        EXPECT_TRUE(wait_until([&] { return warnings().size() >= 1; }));
        const long before = held_kib();
        EXPECT_TRUE(wait_until([&] { return warnings().size() >= static_cast<std::size_t>(c.polls); }));
        const long after = held_kib();
        EXPECT_TRUE(wait_until([&] { return server.requests().size() >= static_cast<std::size_t>(c.polls) + 1; }));
        const auto seen = warnings();
        const auto requests = server.requests();
        task.abort();
        rt.block_on([](kiosk_runtime::JoinHandle<Status> h) -> Awaitable<void> { (void)co_await h.join(); }(std::move(task)));

        // One WARN per hostile poll, none for the normal one after them.
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.polls));
        for (const auto& w : seen) {
            EXPECT_THAT(w, StartsWith("failed to fetch config: "));
        }
        ASSERT_GE(requests.size(), static_cast<std::size_t>(c.polls) + 1);
        // Poll i starts at its tick, counted from the first: not a burst
        // right after the cut-off exchange, and not pushed back by it
        // (uncut, it would last a minute or for ever). The first poll's
        // own lateness (a slow or emulated machine) is allowed for.
        const auto slack = c.period / 2;
        for (int i = 1; i <= c.polls; ++i) {
            const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].at - requests[0].at);
            EXPECT_GE(offset, c.period * i - c.period / 4) << "poll " << i;
            EXPECT_LT(offset, c.period * i + slack) << "poll " << i;
        }
        EXPECT_LT(after, before + MEMORY_GROWTH_BOUND_KIB) << "before " << before << " KiB, after " << after << " KiB";
        std::cerr << c.name << ": held " << before << " KiB after the first hostile poll, " << after << " KiB after "
                  << c.polls << "; resident " << rollup_kib("Rss") << " KiB\n";
    }
}

// A state folder of the test's own.
struct StateFolder {
    std::filesystem::path file() const { return dir / "last-page.json"; }
    void save(const std::string& content) const { std::ofstream(file()) << content; }
    kiosk_test::TempFolder dir{"kiosk-comms-state"};
};

class OfflineStartTest : public CommsTest {
protected:
    CommsSettings settings(std::chrono::milliseconds delay) {
        CommsSettings s;
        s.poll_interval = 100ms;
        s.saved_page = std::make_shared<SavedPage>(state_.file());
        s.offline_start_delay = delay;
        return s;
    }
    StateFolder state_;
    // A server that starts late; it goes once the servers' thread has ended.
    std::unique_ptr<dev_server::Server> late_;
};

TEST_F(OfflineStartTest, WithTheServerDownTheSavedPageIsShownUntilTheServerTakesOver) {
    kiosk_test::LogCapture cap("debug");
    state_.save(R"({"display_url":"http://saved.example/"})");
    const kiosk_test::RefusedPort down;
    const unsigned short port = down.port();
    const std::string url = down.url() + "/";
    start(settings(300ms), url);

    wait_until([&] { return bidi_rx_.queued() == 2; }, "the saved page to be asked for and the browser started");
    EXPECT_TRUE(cap->contains(spdlog::level::info,
                              "no configuration from the server after 300 ms: showing the saved page http://saved.example/"));
    EXPECT_GE(cap->messages(spdlog::level::warn, "ruzurizura::comms").size(), 1u) << "polls failed before it";

    // The server comes up on its address: its page replaces the saved one.
    // It knows the page from its first reply on (its default for a device
    // it has not met): a poll may come as soon as it listens.
    late_ = std::make_unique<dev_server::Server>(
        io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
        "http://server.example/");
    late_->start();
    wait_until([&] { return bidi_rx_.queued() == 3; }, "the server's page");
    // More polls after it: the browser is not started twice, no page is
    // asked for again.
    const auto polls = [&] {
        const Json state = Json::parse(kiosk_test::fetch("GET", url + "dev/state").body);
        return state["config_requests"].size();
    };
    wait_until([&] { return polls() >= 4; }, "more polls");
    stop();
    EXPECT_THAT(drain(), ElementsAre(BidiRequest(Navigate{"http://saved.example/"}), BidiRequest(StartBrowser{}),
                                     BidiRequest(Navigate{"http://server.example/"})));
    EXPECT_EQ(SavedPage(state_.file()).load(), "http://server.example/") << "the server's page is kept for next time";
}

TEST_F(OfflineStartTest, WithoutAUsableSavedPageNothingStartsBeforeTheFirstReply) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"no-file", std::nullopt},
        {"corrupt", std::string(R"({"display_url":)")},
        {"script", std::string(R"x({"display_url":"javascript:alert(1)"})x")},
    };
    const kiosk_test::RefusedPort down;
    const std::string url = down.url();
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        kiosk_test::LogCapture cap("debug");
        next_case(name);
        std::filesystem::remove(state_.file());
        if (content) state_.save(*content);
        start(settings(20ms), url);
        // Several polls, each far past the delay.
        wait_until([&] { return cap->messages(spdlog::level::warn, "ruzurizura::comms").size() >= 4; }, "four polls");
        stop();
        EXPECT_THAT(drain(), IsEmpty()) << "neither a page nor the browser's start";
        EXPECT_EQ(cap->messages(spdlog::level::warn, "ruzurizura::saved_page").size(), content ? 1u : 0u);
    }
}

TEST_F(OfflineStartTest, AReplyBeforeTheDelayLeavesTheSavedPageUnused) {
    kiosk_test::LogCapture cap("debug");
    state_.save(R"({"display_url":"http://saved.example/"})");
    settle({{"display_url", "A"}, {"command", 0}});
    start(settings(250ms));
    wait_for_requests(6);
    stop();
    EXPECT_THAT(drain(), ElementsAre(BidiRequest(Navigate{"A"}), BidiRequest(StartBrowser{})));
    EXPECT_TRUE(cap->messages(spdlog::level::info, "ruzurizura::comms").size() == 1u) << "only the start line";
    EXPECT_EQ(SavedPage(state_.file()).load(), "A");
}

const std::string PNG_BYTES("\x89PNG\r\n\x1a\n\0\0\0\rIHDRpicture", 24);

// Answers capture requests from the comms task the way the browser control
// task would, following a script; the other requests are kept.
class FakeBrowser {
public:
    enum class Answer { Picture, Failure, NotAPng, Silence };

    FakeBrowser(BidiReceiver& requests, std::deque<Answer> script)
        : script_(std::move(script)), thread_([this, &requests] { run(requests); }) {}
    ~FakeBrowser() {
        running_ = false;
        thread_.join();
    }
    std::size_t captures() const { return captures_; }

private:
    void run(BidiReceiver& requests) {
        std::vector<CaptureScreenshot> unanswered;
        while (running_) {
            std::optional<BidiRequest> request;
            if (!kiosk_test::wait_until([&] { return (request = requests.try_recv()) || !running_; },
                                        kiosk_test::WAIT_LIMIT, 2ms) ||
                !request)
                continue;
            auto* capture = std::get_if<CaptureScreenshot>(&*request);
            if (!capture) continue;
            ++captures_;
            const Answer answer = script_.empty() ? Answer::Picture : script_.front();
            if (!script_.empty()) script_.pop_front();
            switch (answer) {
                case Answer::Picture: capture->reply.blocking_send(PNG_BYTES); break;
                case Answer::Failure: capture->reply.blocking_send(Error("BiDi operation timed out")); break;
                case Answer::NotAPng: capture->reply.blocking_send(std::string("GIF89a")); break;
                case Answer::Silence: unanswered.push_back(std::move(*capture)); break;
            }
        }
    }

    std::deque<Answer> script_;
    std::atomic<bool> running_{true};
    std::atomic<std::size_t> captures_{0};
    std::thread thread_;
};

TEST_F(CommsTest, AReplyThatAsksForAScreenshotGetsOneAndFailuresAreOneWarningEach) {
    kiosk_test::LogCapture cap("debug");
    // An id as the hardware address gives it, which the query encodes.
    device_ = "00:1a:2b:3c:4d:5e";
    settle({{"display_url", "A"}, {"command", 0}, {"screenshot", true}});
    using Answer = FakeBrowser::Answer;
    {
        FakeBrowser browser(bidi_rx_, {Answer::Failure, Answer::NotAPng, Answer::Silence, Answer::Picture});
        start(300ms);
        wait_until([&] { return browser.captures() >= 5; }, "five captures");
        wait_for_requests(6);
        stop();
    }
    const auto shot = kiosk_test::fetch("GET", base_ + "dev/screenshots/" + device_ + ".png");
    EXPECT_EQ(shot.status, 200);
    EXPECT_EQ(shot.body, PNG_BYTES);

    const std::string upload = base_ + "api/v1/device/screenshot?device_id=00%3A1a%3A2b%3A3c%3A4d%3A5e";
    std::vector<std::string> warnings = cap->messages(spdlog::level::warn, "ruzurizura::comms");
    // A poll cut short by the stop may add its own line.
    std::erase_if(warnings, [](const std::string& w) { return w.starts_with("failed to fetch config: "); });
    ASSERT_GE(warnings.size(), 3u);
    warnings.resize(3);
    EXPECT_THAT(warnings,
                ElementsAre("failed to send screenshot: failed to capture screenshot: BiDi operation timed out",
                            "failed to send screenshot: server returned non-success status: HTTP status client error "
                            "(400) for url (" + upload + ")",
                            "failed to send screenshot: failed to capture screenshot: no picture before the next poll"));
    // Polling went on through every failure, and the page was asked for once.
    EXPECT_GE(requests().size(), 6u);
    EXPECT_TRUE(cap->messages(spdlog::level::err).empty());
}

// An upload slower than a poll's time limit still arrives, and polls go on
// at their own pace while it is on its way.
TEST(CommsScreenshotUpload, ASlowUploadHasItsOwnLimitAndHoldsUpNoPoll) {
    kiosk_test::LogCapture cap("debug");
    kiosk_test::HttpTestServer server;
    server.set_default_reply(
        {.status = 200, .body = R"({"authorized":true,"display_url":"A","command":null,"security_mode":0,"screenshot":true})"});
    // The server takes four times a poll's limit to take each picture.
    server.set_reply_for(std::string(SCREENSHOT_PATH), {.status = 200, .delay_before_head = 2000ms});
    kiosk_runtime::Runtime rt;
    auto [bidi_tx, bidi_rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    auto [state, status_rx] = make_runtime_status_channel();
    auto config = std::make_shared<const DeviceConfig>(DeviceConfig{server.base_url(), "kiosk-07"});
    const auto uploads = [&] {
        std::vector<kiosk_test::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.target.starts_with(SCREENSHOT_PATH)) out.push_back(std::move(r));
        return out;
    };
    {
        FakeBrowser browser(bidi_rx, {});
        auto task = spawn_comms_task(bidi_tx, std::move(status_rx), config,
                                     CommsSettings{.poll_interval = 100ms,
                                                   .client_options = ClientOptions{500ms},
                                                   .screenshot_upload_timeout = 60'000ms});
        (void)kiosk_test::wait_until([&] { return uploads().size() >= 2; });
        task.abort();
        rt.block_on([](kiosk_runtime::JoinHandle<Status> h) -> Awaitable<void> { (void)co_await h.join(); }(std::move(task)));
    }
    const auto sent = uploads();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, PNG_BYTES);
    // Polls made before the server answered the first upload.
    std::size_t polls_meanwhile = 0;
    for (const auto& r : server.requests())
        if (r.target == CONFIG_PATH && r.at > sent[0].at && r.at < sent[0].at + 2000ms) ++polls_meanwhile;
    EXPECT_GE(polls_meanwhile, 3u);
    auto warnings = cap->messages(spdlog::level::warn, "ruzurizura::comms");
    // The stop cuts the second upload short; and a capture may miss its own
    // deadline, the next poll 100 ms on, on a slow machine (under
    // emulation it does): a later reply asks again. What must not come is
    // an upload cut off at the poll's limit.
    std::erase_if(warnings, [](const std::string& w) {
        return w.ends_with("Operation canceled") || w.ends_with("no picture before the next poll");
    });
    EXPECT_THAT(warnings, IsEmpty());
}

TEST_F(CommsTest, RepliesWithoutTheRequestAskForNoScreenshot) {
    settle({{"display_url", "A"}, {"command", 0}});
    start(20ms);
    wait_for_requests(4);
    stop();
    for (const auto& request : drain()) EXPECT_FALSE(std::holds_alternative<CaptureScreenshot>(request));
    EXPECT_EQ(kiosk_test::fetch("GET", base_ + "dev/screenshots/" + device_ + ".png").status, 404);
}

// The comms task against a scriptable server that answers every poll with
// `config` and every health report with `health`.
class CommsHealthReport {
public:
    CommsHealthReport(const std::string& config, kiosk_test::HttpReply health, CommsSettings settings,
                      std::string device = "kiosk-07") {
        server_.set_default_reply({.status = 200, .body = config});
        server_.set_reply_for(std::string(HEALTH_PATH), std::move(health));
        auto [state, status_rx] = make_runtime_status_channel();
        auto device_config = std::make_shared<const DeviceConfig>(DeviceConfig{server_.base_url(), std::move(device)});
        task_ = spawn_comms_task(bidi_.first, std::move(status_rx), device_config, std::move(settings));
    }
    ~CommsHealthReport() { stop(); }

    void stop() {
        if (!task_.valid()) return;
        task_.abort();
        rt_.block_on([](kiosk_runtime::JoinHandle<Status> h) -> Awaitable<void> { (void)co_await h.join(); }(std::move(task_)));
    }
    std::vector<kiosk_test::RecordedRequest> requests_to(std::string_view path) const {
        std::vector<kiosk_test::RecordedRequest> out;
        for (auto& r : server_.requests())
            if (r.target.starts_with(path)) out.push_back(std::move(r));
        return out;
    }
    template <class Pred>
    bool wait_until(Pred pred) {
        return kiosk_test::wait_until(pred, 30s);
    }
    const kiosk_test::HttpTestServer& server() const { return server_; }

private:
    kiosk_test::HttpTestServer server_;
    kiosk_runtime::Runtime rt_;
    std::pair<BidiSender, BidiReceiver> bidi_ = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    kiosk_runtime::JoinHandle<Status> task_;
};

std::string config_with(std::string_view extra) {
    return std::string(R"({"authorized":true,"display_url":"A","command":null,"security_mode":0)") + std::string(extra) + "}";
}

// Only a reply with "health": true asks; each asking reply gets one report
// of the machine, as JSON under the device's query.
TEST(CommsHealthReportTest, OnlyRepliesWithHealthTrueGetAReport) {
    struct Case {
        std::string extra;
        bool asks;
    };
    const Case cases[] = {{R"(,"health":true)", true}, {"", false}, {R"(,"health":false)", false},
                          {R"(,"health":"true")", false}, {R"(,"screenshot":false)", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        CommsHealthReport run(config_with(c.extra), {.status = 204}, CommsSettings{.poll_interval = 30ms},
                              "00:1a:2b:3c:4d:5e");
        if (c.asks) {
            ASSERT_TRUE(run.wait_until([&] { return run.requests_to(HEALTH_PATH).size() >= 2; }));
        } else {
            ASSERT_TRUE(run.wait_until([&] { return run.requests_to(CONFIG_PATH).size() >= 5; }));
        }
        run.stop();
        const auto reports = run.requests_to(HEALTH_PATH);
        if (!c.asks) {
            EXPECT_THAT(reports, IsEmpty());
            continue;
        }
        for (const auto& r : reports) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.target, "/api/v1/device/health?device_id=00%3A1a%3A2b%3A3c%3A4d%3A5e");
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            const Json body = Json::parse(r.body);
            EXPECT_EQ(body["device_id"], "00:1a:2b:3c:4d:5e");
            EXPECT_TRUE(body["system"].is_object()) << r.body;
            EXPECT_TRUE(body["browser"].is_object()) << r.body;
        }
    }
}

// A report that fails is one WARN; polling goes on, and the next reply
// that asks gets its report.
TEST(CommsHealthReportTest, EachFailedReportIsOneWarning) {
    struct Case {
        std::string name;
        kiosk_test::HttpReply reply;
        std::string warning;  // exact, or a prefix when it ends in "…"
    };
    const std::string target = "/api/v1/device/health?device_id=kiosk-07";
    const Case cases[] = {
        {"500", {.status = 500, .body = "oops"},
         "failed to send health report: server returned non-success status: HTTP status server error (500) for url "
         "({base}" + target + ")"},
        {"never answers", {.status = 200, .delay_before_head = 60s},
         "failed to send health report: failed to POST health report to {base}" + target + ": …"},
        {"closes without an answer", {.raw_head = " ", .close_after = true},
         "failed to send health report: failed to POST health report to {base}" + target + ": …"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kiosk_test::LogCapture cap("debug");
        CommsHealthReport run(config_with(R"(,"health":true)"), c.reply,
                              CommsSettings{.poll_interval = 50ms, .client_options = ClientOptions{2000ms},
                                            .health_upload_timeout = 300ms});
        const auto warnings = [&] {
            auto w = cap->messages(spdlog::level::warn, "ruzurizura::comms");
            // The stop may cut a poll short.
            std::erase_if(w, [](const std::string& line) { return line.starts_with("failed to fetch config: "); });
            return w;
        };
        ASSERT_TRUE(run.wait_until([&] { return warnings().size() >= 2; }));
        const std::size_t polls = run.requests_to(CONFIG_PATH).size();
        ASSERT_TRUE(run.wait_until([&] { return run.requests_to(CONFIG_PATH).size() >= polls + 2; }))
            << "polling stopped";
        run.stop();
        auto seen = warnings();
        // The stop may cut the report on its way short too.
        if (seen.size() > 2 && seen.back().ends_with("Operation canceled")) seen.pop_back();
        ASSERT_GE(seen.size(), 2u);
        const std::string base = run.server().base_url();
        std::string expected = c.warning;
        expected.replace(expected.find("{base}"), 6, base);
        for (const auto& w : seen) {
            if (expected.ends_with("…")) {
                EXPECT_THAT(w, StartsWith(expected.substr(0, expected.size() - std::string("…").size())));
            } else {
                EXPECT_EQ(w, expected);
            }
        }
        // One line per report sent: each failure is told once.
        EXPECT_LE(seen.size(), run.requests_to(HEALTH_PATH).size());
        EXPECT_THAT(cap->messages(spdlog::level::err), IsEmpty());
    }
}

// A report that cannot be made is that report's failure, not the task's.
TEST(CommsHealthReportTest, AReportThatCannotBeMadeIsOneWarning) {
    kiosk_test::LogCapture cap("debug");
    CommsHealthReport run(config_with(R"(,"health":true)"), {.status = 204},
                          CommsSettings{.poll_interval = 30ms,
                                        .health_report = [](const std::string&, const RuntimeStatus&) -> std::string {
                                            throw std::runtime_error("cannot read /proc");
                                        }});
    const auto warnings = [&] { return cap->messages(spdlog::level::warn, "ruzurizura::comms"); };
    ASSERT_TRUE(run.wait_until([&] { return warnings().size() >= 2; }));
    const std::size_t polls = run.requests_to(CONFIG_PATH).size();
    ASSERT_TRUE(run.wait_until([&] { return run.requests_to(CONFIG_PATH).size() >= polls + 2; })) << "polling stopped";
    run.stop();
    auto seen = warnings();
    std::erase_if(seen, [](const std::string& w) { return w.starts_with("failed to fetch config: "); });
    for (const auto& w : seen) EXPECT_EQ(w, "failed to send health report: cannot read /proc");
    EXPECT_THAT(run.requests_to(HEALTH_PATH), IsEmpty());
}

// While a report is on its way, replies that ask are passed over: the
// server never has two at once, and the polls keep their pace.
TEST(CommsHealthReportTest, OneReportAtATime) {
    kiosk_test::LogCapture cap("debug");
    const auto slow = 1500ms;
    CommsHealthReport run(config_with(R"(,"health":true)"), {.status = 200, .delay_before_head = slow},
                          CommsSettings{.poll_interval = 50ms, .health_upload_timeout = 60'000ms});
    ASSERT_TRUE(run.wait_until([&] { return run.requests_to(HEALTH_PATH).size() >= 2; }));
    run.stop();
    const auto reports = run.requests_to(HEALTH_PATH);
    // The second report came only once the first was answered.
    EXPECT_GE(reports[1].at - reports[0].at, slow);
    std::size_t polls_meanwhile = 0;
    for (const auto& r : run.requests_to(CONFIG_PATH))
        if (r.at > reports[0].at && r.at < reports[1].at) ++polls_meanwhile;
    EXPECT_GE(polls_meanwhile, 2u);
    const auto skipped = cap->messages(spdlog::level::debug, "ruzurizura::comms");
    EXPECT_TRUE(std::any_of(skipped.begin(), skipped.end(), [](const std::string& m) {
        return m == "health report skipped: the previous one is still being sent";
    }));
    auto warnings = cap->messages(spdlog::level::warn, "ruzurizura::comms");
    std::erase_if(warnings, [](const std::string& w) { return w.ends_with("Operation canceled"); });
    EXPECT_THAT(warnings, IsEmpty());
}

}  // namespace
}  // namespace ruzurizura
