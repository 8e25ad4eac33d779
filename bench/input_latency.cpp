// The two input paths of the daemon, timed on loopback beside a plain
// client doing the same work in the same run:
//   key report read -> input POST arrives at the server;
//   input reply written -> BiDi command arrives at the browser's peer.
// The Stream Deck run, the input forwarding task and the browser control
// task are the daemon's own; the device, the server and the BiDi peer are
// stand-ins on this side of the loopback (the BiDi peer is the tests'
// scripted browser). Also prints the process's memory
// before and after EVENTS_FOR_MEMORY events.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "browser/browser_control.hpp"
#include "desk_task.hpp"
#include "server/input.hpp"
#include "log.hpp"
#include "loopback_peers.hpp"
#include "proc_figures.hpp"
#include "runtime_state.hpp"
#include "scripted_browser.hpp"
#include "stand_in_deck.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int WARM_UP = 50;
constexpr int TIMED_EVENTS = 1000;
constexpr int EVENTS_FOR_MEMORY = 10'000;
using kiosk_test::MK2_KEYS;

// Arrival times, in order, with a way to wait for the n-th. Room for every
// event is taken up front, so that the bench's own records do not show up
// as the daemon's memory growth.
class Arrivals {
public:
    Arrivals() { times_.reserve(2 * (WARM_UP + EVENTS_FOR_MEMORY + TIMED_EVENTS)); }
    void add(Clock::time_point t) {
        std::lock_guard lock(mutex_);
        times_.push_back(t);
        changed_.notify_all();
    }
    Clock::time_point wait_for(std::size_t index) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return times_.size() > index; });
        return times_[index];
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return times_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> times_;
};

using kiosk_bench::LoopbackServer;

// A management server that answers every POST at once with a navigation.
class InstantServer : public LoopbackServer {
public:
    InstantServer() { start(); }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }

    Arrivals arrived, written;

private:
    void serve(tcp::socket socket) override {
        beast::flat_buffer buffer;
        for (int n = 0;; ++n) {
            http::request<http::string_body> request;
            beast::error_code ec;
            http::read(socket, buffer, request, ec);
            if (ec) return;
            arrived.add(Clock::now());
            http::response<http::string_body> response(http::status::ok, 11);
            response.set(http::field::content_type, "application/json");
            response.body() = fmt::format(R"({{"action":{{"UrlChange":"http://127.0.0.1:1/page/{}"}}}})", n);
            response.prepare_payload();
            response.keep_alive(true);
            http::write(socket, response, ec);
            written.add(Clock::now());
            if (ec) return;
        }
    }
};

// The browser's stand-in: the scripted browser, which keeps nothing of
// what it is sent (its memory is this process's), and keeps the time each
// navigation arrived.
class BidiPeer {
public:
    BidiPeer() : browser_(options(navigations)) {}
    std::uint16_t port() const { return browser_.port(); }

    Arrivals navigations;

private:
    static kiosk_test::ScriptedBrowser::Options options(Arrivals& navigations) {
        kiosk_test::ScriptedBrowser::Options o;
        o.record = false;
        o.session_id = "bench";
        o.on_command = [&navigations](const kiosk_test::BrowserCommand& command, kiosk_test::BrowserScript&) {
            if (command.key == "browsingContext.navigate") navigations.add(command.arrived);
        };
        return o;
    }

    kiosk_test::ScriptedBrowser browser_;
};

// A Stream Deck Mk2 whose keys the bench presses; the time each key-down
// report is handed to the reader is kept.
class BenchDeck : public kiosk_test::StandInDeck {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::uint8_t> pending;
        Arrivals reads;
    };

public:
    BenchDeck() : BenchDeck(std::make_shared<State>()) {}

    void press(std::uint8_t key) {
        std::lock_guard lock(state_->mutex);
        state_->pending.push_back(key);
        state_->changed.notify_all();
    }
    Arrivals& reads() { return state_->reads; }

private:
    explicit BenchDeck(std::shared_ptr<State> state)
        : StandInDeck("BENCH0001",
                      [state](std::chrono::milliseconds timeout) -> kiosk_runtime::Result<std::optional<std::uint8_t>> {
                          std::unique_lock lock(state->mutex);
                          if (!state->changed.wait_for(lock, timeout, [&] { return !state->pending.empty(); }))
                              return std::optional<std::uint8_t>{};
                          const std::uint8_t key = state->pending.front();
                          state->pending.erase(state->pending.begin());
                          state->reads.add(Clock::now());
                          return std::optional<std::uint8_t>{key};
                      }),
          state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

struct Figures {
    double median_ms = 0, p99_ms = 0;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.5), at(0.99)};
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Resident and written private memory of this process, in KiB.
std::pair<long, long> memory_kib() {
    return {kiosk_bench::rollup_kib("self", "Rss"), kiosk_bench::rollup_kib("self", "Private_Dirty")};
}

// The plain client: the same POST over one kept-alive connection, and the
// same command over one WebSocket, with nothing between them.
void run_plain_client(InstantServer& server, BidiPeer& peer, int events, std::vector<double>& post_ms,
                      std::vector<double>& command_ms, std::size_t first_request, std::size_t first_navigation) {
    asio::io_context io;
    tcp::socket http_socket(io);
    http_socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), peer.port()});
    ws.handshake("127.0.0.1", "/session");
    ws.text(true);
    beast::flat_buffer buffer;
    for (int i = 0; i < events; ++i) {
        http::request<http::string_body> request(http::verb::post, "/api/v1/input", 11);
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::content_type, "application/json");
        request.body() = fmt::format(R"({{"device_id":"bench","id":"{}","source":1}})", i % MK2_KEYS);
        request.prepare_payload();
        const auto sent = Clock::now();
        http::write(http_socket, request);
        http::response<http::string_body> response;
        http::read(http_socket, buffer, response);
        const json reply = json::parse(response.body());
        const json command = {{"id", i + 1},
                              {"method", "browsingContext.navigate"},
                              {"params", {{"context", "top"}, {"url", reply["action"]["UrlChange"]}, {"wait", "complete"}}}};
        ws.write(asio::buffer(command.dump()));
        beast::flat_buffer answer;
        ws.read(answer);
        post_ms.push_back(ms_between(sent, server.arrived.wait_for(first_request + i)));
        command_ms.push_back(ms_between(server.written.wait_for(first_request + i),
                                        peer.navigations.wait_for(first_navigation + i)));
    }
}

}  // namespace

int main() {
    kiosk_runtime::log::install("warn", false);
    kiosk_runtime::Runtime runtime;
    InstantServer server;
    BidiPeer peer;
    BenchDeck deck;

    auto [bidi_sender, bidi_receiver] = kiosk_runtime::make_channel<ruzurizura::BidiRequest>(
        ruzurizura::BIDI_CHANNEL_CAPACITY);
    auto [state, status] = ruzurizura::make_runtime_status_channel();
    ruzurizura::BidiTaskSettings settings;
    settings.port = peer.port();
    // The peer is this process, not a browser a supervisor started: no
    // owner of the debugging port to check.
    settings.proc_root.reset();
    auto bidi = ruzurizura::spawn_bidi_task(std::move(bidi_receiver), std::move(state), std::move(settings));
    auto [input_sender, input_receiver] =
        kiosk_runtime::make_channel<kiosk_input::InputEvent>(kiosk_input::INPUT_CHANNEL_CAPACITY);
    auto config = std::make_shared<const ruzurizura::DeviceConfig>(ruzurizura::DeviceConfig{server.url(), "bench"});
    auto forwarding = ruzurizura::spawn_input_task(std::move(input_receiver), std::move(bidi_sender), config);
    auto desk = kiosk_runtime::spawn_blocking(
        [&deck, sender = std::move(input_sender)]() mutable { return kiosk_input::desk_run_with(deck, std::move(sender)); });

    std::vector<double> post_ms, command_ms;
    post_ms.reserve(TIMED_EVENTS);
    command_ms.reserve(TIMED_EVENTS);
    auto press_and_wait = [&](int i) {
        deck.press(static_cast<std::uint8_t>(i % MK2_KEYS));
        peer.navigations.wait_for(static_cast<std::size_t>(i));
    };
    for (int i = 0; i < WARM_UP; ++i) press_and_wait(i);
    const auto before = memory_kib();
    for (int i = WARM_UP; i < WARM_UP + EVENTS_FOR_MEMORY; ++i) {
        press_and_wait(i);
        if (std::getenv("BENCH_TRACE_MEMORY") && (i - WARM_UP) % 2000 == 0) {
            const auto now = memory_kib();
            std::printf("after %d events: resident %ld KiB, written private %ld KiB\n", i - WARM_UP, now.first, now.second);
        }
        if (i < WARM_UP + TIMED_EVENTS) {
            const auto index = static_cast<std::size_t>(i);
            post_ms.push_back(ms_between(deck.reads().wait_for(index), server.arrived.wait_for(index)));
            command_ms.push_back(ms_between(server.written.wait_for(index), peer.navigations.wait_for(index)));
        }
    }
    const auto after = memory_kib();

    std::vector<double> plain_post_ms, plain_command_ms;
    const auto requests = server.arrived.size();
    const auto navigations = peer.navigations.size();
    run_plain_client(server, peer, WARM_UP, plain_post_ms, plain_command_ms, requests, navigations);
    plain_post_ms.clear();
    plain_command_ms.clear();
    run_plain_client(server, peer, TIMED_EVENTS, plain_post_ms, plain_command_ms, requests + WARM_UP,
                     navigations + WARM_UP);

    const auto daemon_post = figures(post_ms), daemon_command = figures(command_ms);
    const auto plain_post = figures(plain_post_ms), plain_command = figures(plain_command_ms);
    std::printf("key report read -> POST at server (%d events): median %.3f ms, p99 %.3f ms; plain client median %.3f ms, p99 %.3f ms\n",
                TIMED_EVENTS, daemon_post.median_ms, daemon_post.p99_ms, plain_post.median_ms, plain_post.p99_ms);
    std::printf("input reply written -> BiDi command at peer (%d events): median %.3f ms, p99 %.3f ms; plain client median %.3f ms, p99 %.3f ms\n",
                TIMED_EVENTS, daemon_command.median_ms, daemon_command.p99_ms, plain_command.median_ms,
                plain_command.p99_ms);
    std::printf("memory of this process after %d events: resident %ld KiB -> %ld KiB, written private %ld KiB -> %ld KiB\n",
                EVENTS_FOR_MEMORY, before.first, after.first, before.second, after.second);
    std::printf("machine-readable: post_median=%.3f post_p99=%.3f plain_post_median=%.3f command_median=%.3f command_p99=%.3f plain_command_median=%.3f rss_growth_kib=%ld dirty_growth_kib=%ld\n",
                daemon_post.median_ms, daemon_post.p99_ms, plain_post.median_ms, daemon_command.median_ms,
                daemon_command.p99_ms, plain_command.median_ms, after.first - before.first, after.second - before.second);
    std::fflush(stdout);
    // The tasks run for ever; leave without tearing them down.
    std::_Exit(0);
}
