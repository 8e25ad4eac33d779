// test-labels: peer;fault
// test-lock: firefox;pcscd
//
// One long run of the daemon binary through the faults a kiosk meets, with
// real peers on loopback: real Firefox under a headless cage run as the
// kiosk user, a private pcscd with a virtual contactless reader, and a
// management server written here that can go down, refuse, talk nonsense
// or dawdle. Nothing may be lost: every page is shown again, every card
// and key press is posted once and in order, polling keeps its schedule,
// and the daemon holds no more memory at the end than after its warm-up.
//
// Key presses come from a Stream Deck stand-in at the HID transport seam,
// so they are read and posted by the real Stream Deck run and the real
// input forwarding task inside this test process (the daemon binary opens
// hidraw itself, which a test cannot stand in for); cards go through the
// daemon binary itself. What the key presses prove is narrow: 1,000 reports
// played back to back through the real run and forwarding task reach a
// server that the daemon is polling at the same time, each once and in
// order. They come in one burst while the server is up, and nothing here
// kills or slows their path: the browser kills, the pcscd restart and the
// server's faults are the daemon's, and the keys' actions are not asked
// for. Input under faults is the input task's own tests' business.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "browser_port_lock.hpp"
#include "child_run.hpp"
#include "desk_task.hpp"
#include "fake_hid.hpp"
#include "server/input.hpp"
#include "kiosk_folder.hpp"
#include "page_server.hpp"
#include "pcscd_peer.hpp"
#include "wait_until.hpp"
#include "x11_sockets.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr const char* DEVICE = "fault-kiosk";
constexpr int BROWSER_KILLS = 20;
constexpr int CARDS = 100;
constexpr int KEY_PRESSES = 1000;
// Cards read before the memory baseline, and the one read after pcscd
// came back; the rest are read while the browser is being killed.
constexpr int WARM_UP_CARDS = 3;
// The virtual reader's name as pcscd lists it.
constexpr const char* READER = "Virtual Contactless Reader 00 00";
// pcscd looks at the virtual reader every 400 ms; a card taken away and the
// next put on within that time would look like one card left lying.
constexpr auto CARD_GAP = 1200ms;
// The server's answer for "slowly": past the daemon's 10 s time limit.
constexpr auto SLOW_REPLY = 12s;
// How far off its tick a poll may arrive (a busy machine, a relaunching
// browser); a poll pushed back by a slow one would be 10 s off.
constexpr auto TICK_TOLERANCE = 2s;
// Everything the test waits for, together, stays under this.
constexpr auto WHOLE_RUN = 9min;
constexpr long MEMORY_GROWTH_BOUND_KIB = 1024;

using kiosk_test::port_accepts;
using kiosk_test::read_all;
using kiosk_test::write_script;

// One "Key:   1234 kB" field of /proc/{pid}/smaps_rollup in KiB; -1 when missing.
long rollup_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

// The children of `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string stat = read_all(entry.path() / "stat");
        // "pid (comm) state ppid ...": the name may hold blanks and brackets.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(std::stoi(name));
    }
    return out;
}

std::string card_uid(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "C0DE%04X", n);
    return text;
}

// The management server of the run: answers config polls as `mode` says,
// records when each poll arrived and every input event in order, and can
// go down (listener and connections closed) and come up on the same port.
class ManagementServer {
public:
    enum class Mode { Normal, Unavailable, Garbage, Slow };

    explicit ManagementServer(std::string display_url) : display_url_(std::move(display_url)) {
        if (!listen()) throw std::runtime_error("the management server cannot listen");
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ManagementServer() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void set_mode(Mode mode) {
        std::lock_guard lock(mutex_);
        mode_ = mode;
    }
    std::vector<Clock::time_point> polls() {
        std::lock_guard lock(mutex_);
        return polls_;
    }
    // The ids posted from `source`, in arrival order.
    std::vector<std::string> inputs(std::uint32_t source) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [s, id] : inputs_)
            if (s == source) out.push_back(id);
        return out;
    }

    void go_down() {
        on_io([this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (auto& socket : live_) socket->close(ignored);
        });
    }
    // False when the port could not be had again.
    bool come_up() {
        bool listening = false;
        on_io([&] {
            listening = listen();
            if (listening) asio::co_spawn(io_, accept_loop(), asio::detached);
        });
        return listening;
    }

private:
    // Opens the listener on the server's port (any free one at first).
    // Sockets are closed on exec: a program the test starts (pcscd, the
    // daemon) must not keep the port open while the server is down.
    bool listen() {
        boost::system::error_code ec;
        acceptor_.open(asio::ip::tcp::v4(), ec);
        if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
        if (!ec) ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
        if (!ec) acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) acceptor_.close(ec);
        return acceptor_.is_open();
    }

    void on_io(std::function<void()> work) {
        std::promise<void> done;
        asio::post(io_, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
            live_.push_back(shared);
            asio::co_spawn(io_, serve(shared), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::socket> socket) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            auto [ec, n] = co_await http::async_read(*socket, buffer, request, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) break;
            http::response<http::string_body> response{http::status::ok, request.version()};
            response.keep_alive(request.keep_alive());
            response.set(http::field::content_type, "application/json");
            const std::string target(request.target());
            if (target == "/api/v1/device/config") {
                Mode mode;
                {
                    std::lock_guard lock(mutex_);
                    polls_.push_back(Clock::now());
                    mode = mode_;
                }
                if (mode == Mode::Slow) {
                    asio::steady_timer timer(co_await asio::this_coro::executor, SLOW_REPLY);
                    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                if (mode == Mode::Unavailable) response.result(http::status::service_unavailable);
                response.body() = mode == Mode::Garbage
                                      ? std::string("\x01garbage{{{", 11)
                                      : Json{{"authorized", true}, {"display_url", display_url_}, {"command", 0},
                                             {"security_mode", 0}}.dump();
            } else if (target == "/api/v1/input") {
                const Json event = Json::parse(request.body(), nullptr, false);
                if (event.is_object() && event.value("id", Json()).is_string()) {
                    std::lock_guard lock(mutex_);
                    inputs_.emplace_back(event.value("source", 99u), event["id"].get<std::string>());
                }
                response.body() = R"({"action":null})";
            } else {
                response.result(http::status::not_found);
            }
            response.prepare_payload();
            auto [write_ec, written] = co_await http::async_write(*socket, response, asio::as_tuple(asio::use_awaitable));
            (void)written;
            if (write_ec || !request.keep_alive()) break;
        }
        live_.remove(socket);
    }

    std::string display_url_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
    std::list<std::shared_ptr<asio::ip::tcp::socket>> live_;  // the io thread's only
    std::thread thread_;
    std::mutex mutex_;
    Mode mode_ = Mode::Normal;
    std::vector<Clock::time_point> polls_;
    std::vector<std::pair<std::uint32_t, std::string>> inputs_;
};

// An input report of a Stream Deck XL with `key` down, or none.
kiosk_test::Bytes xl_report(int key) {
    namespace sd = kiosk_input::streamdeck;
    kiosk_test::Bytes r(sd::input_report_length(sd::Model::Xl), 0);
    r[0] = 0x01;
    if (key >= 0) r[4 + key] = 1;
    return r;
}

class FaultRun : public ::testing::Test {
protected:
    // First members: they outlive every browser the test starts.
    kiosk_test::BrowserPortLock port_lock_;
    kiosk_test::X11SocketsGuard x11_sockets_;

    static void SetUpTestSuite() { kiosk_test::private_pcscd_dir(); }

    void SetUp() override {
        run_until_ = Clock::now() + WHOLE_RUN;
        // KIOSK_DAEMON names the daemon under test (scripts/test: the amd64
        // package's, built without sanitizers); else the one built beside
        // this test.
        const char* daemon = std::getenv("KIOSK_DAEMON");
        daemon_path_ = daemon && *daemon ? fs::path(daemon)
                                         : fs::read_symlink("/proc/self/exe").parent_path() / "ruzurizura";
        ASSERT_TRUE(fs::exists(daemon_path_)) << daemon_path_;
        const std::string missing = folder_.make("kiosk-fault", KIOSK_SOURCE_DIR "/scripts/firefox-offline-prefs.js");
        ASSERT_EQ(missing, "");
        work_ = folder_.path();
        write_script(work_ / "bin" / "systemctl", "#!/bin/sh\nexit 1\n");

        pages_.set_page("/kiosk", "<!doctype html><title>kiosk</title><p>kiosk</p>"
                                  "<script>fetch('/report', {method: 'POST', body: 'loaded'});</script>");
        server_ = std::make_unique<ManagementServer>(pages_.url("/kiosk"));
        reader_port_ = kiosk_test::free_port_pair();
        pcscd_ = std::make_unique<kiosk_test::Pcscd>(
            std::vector<kiosk_test::Pcscd::Reader>{{"Virtual Contactless Reader", reader_port_}});
    }

    void TearDown() override {
        // The daemon's process group and each browser's own group; then
        // pcscd and the servers.
        EXPECT_TRUE(folder_.end_all(daemon_pid_, daemon_reaped_)) << "cage or Firefox survived";
        card_.reset();
        pcscd_.reset();
        server_.reset();
        if (HasFailure() && !work_.empty()) std::cerr << "daemon output (tail):\n" << tail(daemon_log(), 200);
    }

    static std::string tail(const std::string& text, std::size_t lines) {
        std::size_t at = text.size();
        for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
        return at == std::string::npos ? text : text.substr(at + 1);
    }

    std::string daemon_log() { return read_all(folder_.log()); }
    std::size_t log_count(const std::string& text) {
        const std::string log = daemon_log();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
        return n;
    }

    std::vector<pid_t> cage_pids() { return folder_.cages(); }

    void start_daemon() {
        std::vector<std::string> env = folder_.daemon_env(server_->base_url(), DEVICE);
        env.insert(env.end(), {"PCSCLITE_CSOCK_NAME=" + pcscd_->socket_path().string(), "SPDLOG_LEVEL=debug",
                               "ASAN_OPTIONS=detect_leaks=0"});
        daemon_pid_ = kiosk_test::spawn_logged({daemon_path_.string()}, env, folder_.log());
        ASSERT_GT(daemon_pid_, 0);
    }

    // Whether the running daemon carries AddressSanitizer's runtime.
    bool daemon_has_asan() {
        return read_all("/proc/" + std::to_string(daemon_pid_) + "/maps").find("libasan") != std::string::npos;
    }

    // Looks at `pred` until it holds; false (and a failure) after `limit`,
    // at the end of the whole run, or when the daemon has ended.
    bool wait_for(const std::string& what, std::chrono::seconds limit, const std::function<bool()>& pred) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min(Clock::now() + limit, run_until_) - Clock::now());
        bool held = false;
        (void)kiosk_test::wait_until(
            [&] {
                held = pred();
                if (!held && !daemon_reaped_ && daemon_pid_ > 0 && waitpid(daemon_pid_, nullptr, WNOHANG) == daemon_pid_)
                    daemon_reaped_ = true;
                return held || daemon_reaped_;
            },
            std::max(left, std::chrono::milliseconds{0}), 20ms);
        if (held) return true;
        ADD_FAILURE() << (daemon_reaped_ ? "the daemon ended" : "timed out") << " waiting for " << what;
        return false;
    }

    std::size_t pages_shown() { return pages_.count("loaded"); }

    // Puts card `n` on the reader, waits for the server to have it, takes
    // it away and waits until the reader has seen it go.
    bool present_card(int n) {
        const std::size_t before = server_->inputs(ruzurizura::SOURCE_NFC).size();
        const std::uint8_t answer_hi = static_cast<std::uint8_t>(n >> 8), answer_lo = static_cast<std::uint8_t>(n);
        try {
            card_ = std::make_unique<kiosk_test::VirtualCard>(
                reader_port_, kiosk_test::VirtualCard::answering({0xC0, 0xDE, answer_hi, answer_lo, 0x90, 0x00}));
        } catch (const std::exception& e) {
            // Also on the card thread, where an escaping exception would end
            // the test without its clean-up.
            ADD_FAILURE() << "card " << n << ": " << e.what();
            return false;
        }
        const bool posted = wait_for("card " + std::to_string(n) + " to be posted", 20s, [&] {
            return server_->inputs(ruzurizura::SOURCE_NFC).size() > before;
        });
        card_.reset();
        std::this_thread::sleep_for(CARD_GAP);
        return posted;
    }

    // Kills the browser: the odd ones with cage's whole process group, the
    // even ones only Firefox's main process (cage then ends with it).
    void kill_browser(int k) {
        const auto cages = cage_pids();
        ASSERT_FALSE(cages.empty());
        const pid_t cage = cages.back();
        if (k % 2 == 0) {
            for (pid_t child : children_of(cage)) {
                const std::string comm = read_all("/proc/" + std::to_string(child) + "/comm");
                if (comm.starts_with("firefox")) {
                    ASSERT_EQ(kill(child, SIGKILL), 0);
                    ++main_kills_;
                    return;
                }
            }
        }
        ASSERT_EQ(kill(-cage, SIGKILL), 0);
        ++group_kills_;
    }

    Clock::time_point run_until_;
    kiosk_test::KioskFolder folder_;
    fs::path work_;
    fs::path daemon_path_;
    pid_t daemon_pid_ = -1;
    bool daemon_sanitized_ = false;
    // Set by whichever thread's wait sees the daemon end first.
    std::atomic<bool> daemon_reaped_ = false;
    kiosk_test::PageServer pages_;
    std::unique_ptr<ManagementServer> server_;
    std::uint16_t reader_port_ = 0;
    std::unique_ptr<kiosk_test::Pcscd> pcscd_;
    std::unique_ptr<kiosk_test::VirtualCard> card_;
    int group_kills_ = 0, main_kills_ = 0;
};

TEST_F(FaultRun, NothingIsLostAndNothingIsKept) {
    using ms = std::chrono::milliseconds;
    const auto millis = [](auto d) { return std::chrono::duration_cast<ms>(d).count(); };

    // ---- Warm-up: the page shown, one relaunch, a few cards.
    start_daemon();
    ASSERT_TRUE(wait_for("the page to be shown", 120s, [&] { return pages_shown() >= 1; }));
    int kills = 0;
    std::vector<long> reshow_ms;
    const auto kill_and_wait = [&] {
        const std::size_t shown = pages_shown();
        kill_browser(++kills);
        const auto killed = Clock::now();
        if (!wait_for("the page to be shown again after kill " + std::to_string(kills), 120s,
                      [&] { return pages_shown() > shown; }))
            return false;
        reshow_ms.push_back(millis(Clock::now() - killed));
        return true;
    };
    ASSERT_TRUE(kill_and_wait());
    for (int n = 0; n < WARM_UP_CARDS; ++n) ASSERT_TRUE(present_card(n));
    daemon_sanitized_ = daemon_has_asan();
    const long rss_before = rollup_kib(daemon_pid_, "Rss");
    const long dirty_before = rollup_kib(daemon_pid_, "Private_Dirty");

    // ---- Browser kills while cards are read and keys pressed.
    // Keys: a Stream Deck XL stand-in whose script is 1,000 presses of keys
    // 0..31 in turn; the real run reads them, the real forwarding task posts
    // them to the same server as the daemon, under the same device.
    kiosk_runtime::Runtime runtime;
    auto [key_tx, key_rx] = kiosk_runtime::make_channel<kiosk_input::InputEvent>(kiosk_input::INPUT_CHANNEL_CAPACITY);
    auto [bidi_tx, bidi_rx] = kiosk_runtime::make_channel<ruzurizura::BidiRequest>(ruzurizura::BIDI_CHANNEL_CAPACITY);
    auto forwarding = ruzurizura::spawn_input_task(
        std::move(key_rx), std::move(bidi_tx),
        std::make_shared<const ruzurizura::DeviceConfig>(ruzurizura::DeviceConfig{server_->base_url(), DEVICE}));
    kiosk_test::FakeHidBackend backend;
    {
        auto& deck = backend.add(kiosk_input::streamdeck::VENDOR_ID,
                                 kiosk_input::streamdeck::product_id(kiosk_input::streamdeck::Model::Xl), "FAULT1");
        for (int i = 0; i < KEY_PRESSES; ++i) {
            deck.state->reads.push_back(xl_report(i % 32));
            deck.state->reads.push_back(kiosk_test::ReadTimeout{});
            deck.state->reads.push_back(xl_report(-1));
        }
    }
    std::string desk_end;
    std::thread desk([&, sender = std::move(key_tx)]() mutable {
        // Ends when the script runs out, as an unplugged device.
        auto status = kiosk_input::desk_run_with(backend, std::move(sender));
        desk_end = status.ok() ? "<success>" : status.error().text();
    });
    // Cards, then pcscd stopped and started, then the server's faults, on a
    // thread of their own while the browser is killed again and again: a
    // card is never presented while the server is down (its POST would fail
    // by design), and every poll meets a browser that may be relaunching.
    const std::string reader_line = fmt::format(R"(working with NFC reader "{}")", READER);
    const std::string failed_poll = "failed to fetch config: ";
    long reader_back_ms = -1;
    std::size_t failures_before = 0;
    std::atomic<bool> devices_ok = true;
    std::thread devices([&] {
        const auto step = [&](bool ok) { return devices_ok = devices_ok && ok; };
        for (int n = WARM_UP_CARDS; n < CARDS - 1; ++n)
            if (!step(present_card(n))) return;

        // pcscd stopped and started: the reader comes back, the next card is read.
        const std::size_t readers_before = log_count(reader_line);
        pcscd_->stop();
        if (!step(wait_for("the daemon to notice pcscd has gone", 20s,
                           [&] { return log_count("NFC task failed: ") > 0; })))
            return;
        std::this_thread::sleep_for(2s);  // the outage: a few retries against no pcscd
        pcscd_->start();
        const auto pcscd_started = Clock::now();
        if (!step(wait_for("the reader to be back", 10s, [&] { return log_count(reader_line) > readers_before; })))
            return;
        reader_back_ms = millis(Clock::now() - pcscd_started);
        if (!step(present_card(CARDS - 1))) return;

        // The server down, answering 503, garbage, slowly; then polling goes
        // on at its ticks. Each fault starts right after a poll arrived, so
        // that it meets the next poll.
        const auto next_poll = [&](const char* what) {
            const std::size_t seen = server_->polls().size();
            return step(wait_for(std::string("the poll ") + what, 40s,
                                 [&] { return server_->polls().size() > seen; }));
        };
        if (!next_poll("before the server goes down")) return;
        failures_before = log_count(failed_poll);
        server_->go_down();
        if (!step(wait_for("a poll to be refused", 40s, [&] { return log_count(failed_poll) > failures_before; })))
            return;
        server_->set_mode(ManagementServer::Mode::Unavailable);
        if (!step(server_->come_up())) return;
        if (!next_poll("answered with 503")) return;
        server_->set_mode(ManagementServer::Mode::Garbage);
        if (!next_poll("answered with garbage")) return;
        server_->set_mode(ManagementServer::Mode::Slow);
        if (!next_poll("answered slowly")) return;
        server_->set_mode(ManagementServer::Mode::Normal);
        const std::size_t polls_after_faults = server_->polls().size();
        step(wait_for("two normal polls after the faults", 40s,
                      [&] { return server_->polls().size() >= polls_after_faults + 2; }));
    });
    while (kills < BROWSER_KILLS && kill_and_wait()) {
    }
    devices.join();
    desk.join();
    const std::string forwarding_end = runtime.block_on(
        [](kiosk_runtime::JoinHandle<ruzurizura::Status> h) -> kiosk_runtime::Awaitable<std::string> {
            auto outcome = co_await h.join();
            if (!outcome.joined()) co_return "join failure";
            co_return outcome.value().ok() ? "" : outcome.value().error().text();
        }(std::move(forwarding)));
    EXPECT_EQ(kills, BROWSER_KILLS);
    ASSERT_TRUE(devices_ok) << "the cards, the pcscd restart or the server's faults failed";
    EXPECT_EQ(desk_end, kiosk_test::FAKE_UNPLUG_TEXT);
    EXPECT_EQ(forwarding_end, "") << "the forwarding task ends once the Stream Deck run has gone";

    const long rss_after = rollup_kib(daemon_pid_, "Rss");
    const long dirty_after = rollup_kib(daemon_pid_, "Private_Dirty");
    EXPECT_EQ(log_count(failed_poll) - failures_before, 4u) << "one WARN for each poll the faults met";

    // Every poll the server saw came at a tick of one schedule counted from
    // the first; ticks follow one another without a gap but for the one
    // poll that met the closed port.
    const auto polls = server_->polls();
    std::vector<long> ticks;
    for (const auto& at : polls) {
        const long offset = millis(at - polls[0]);
        const long tick = (offset + 7'500) / 15'000;
        EXPECT_LE(std::abs(offset - tick * 15'000), millis(TICK_TOLERANCE)) << "poll at " << offset << " ms";
        ticks.push_back(tick);
    }
    int gaps = 0;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i] - ticks[i - 1], 1) << "two polls at one tick";
        EXPECT_LE(ticks[i] - ticks[i - 1], 2) << "ticks missing after tick " << ticks[i - 1];
        gaps += ticks[i] - ticks[i - 1] == 2;
    }
    EXPECT_EQ(gaps, 1) << "only the refused poll leaves a gap";

    // ---- Nothing lost, nothing twice, nothing out of order.
    std::vector<std::string> expected_cards, expected_keys;
    for (int n = 0; n < CARDS; ++n) expected_cards.push_back(card_uid(n));
    for (int i = 0; i < KEY_PRESSES; ++i) expected_keys.push_back(std::to_string(i % 32));
    const auto posted_cards = server_->inputs(ruzurizura::SOURCE_NFC);
    const auto posted_keys = server_->inputs(ruzurizura::SOURCE_STREAM_DECK);
    EXPECT_EQ(posted_cards, expected_cards);
    EXPECT_EQ(posted_keys, expected_keys);
    EXPECT_EQ(pages_shown(), static_cast<std::size_t>(kills) + 1) << "the page once per browser start";

    std::cerr << "browser kills: " << kills << " (" << group_kills_ << " of cage's group, " << main_kills_
              << " of Firefox's main process); page shown " << pages_shown() << " times\n"
              << "page shown again after a kill in ms: min "
              << (reshow_ms.empty() ? 0 : *std::min_element(reshow_ms.begin(), reshow_ms.end())) << ", max "
              << (reshow_ms.empty() ? 0 : *std::max_element(reshow_ms.begin(), reshow_ms.end())) << "\n"
              << "reader back after pcscd started: " << reader_back_ms << " ms\n"
              << "cards posted: " << posted_cards.size() << " of " << CARDS << "; keys posted: " << posted_keys.size()
              << " of " << KEY_PRESSES << "\n"
              << "polls seen: " << polls.size() << "; failed polls logged during the faults: "
              << log_count(failed_poll) - failures_before << "\n"
              << "daemon memory after warm-up: Rss " << rss_before << " KiB, Private_Dirty " << dirty_before
              << " KiB; at the end: Rss " << rss_after << " KiB, Private_Dirty " << dirty_after << " KiB\n";
    // A sanitized daemon keeps freed blocks in quarantine and their shadow
    // pages; its figures are reported, not bounded.
    if (daemon_sanitized_)
        std::cerr << "the daemon is built with AddressSanitizer: its memory is not bounded\n";
    else
        EXPECT_LE(dirty_after, dirty_before + MEMORY_GROWTH_BOUND_KIB);
}

}  // namespace
