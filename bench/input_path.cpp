// The input path of the daemon binary, timed as its peers see it:
//   card answered -> input POST arrives at the server: a card on a virtual
//     reader (a private pcscd with the vpcd driver) gives its UID; the time
//     is taken as the card writes its answer;
//   input reply written -> BiDi command arrives at the browser: the server
//     answers the POST with a UrlChange, and the stand-in browser reads the
//     daemon's browsingContext.navigate.
// Every peer is a process of its own: the server and the cards in this one,
// pcscd in its own, and the stand-in browser in the `cage` that the daemon
// finds first on its search path (this program again, which holds the
// debugging port as Firefox would, so the daemon's check of the port's
// owner passes). A plain client in this process does the same work with
// a second slot of the virtual reader: the same PC/SC calls, one kept-alive HTTP
// connection and one WebSocket, with nothing between them. The cards go to
// the two slots in turn, so that both meet the machine's own hiccups
// alike; the daemon's slowest events are printed with the time each reached
// the server (INPUT_PATH_KEEP=1 keeps the daemon's log to look them up in,
// SPDLOG_LEVEL is passed on).
//
//   input_path DAEMON [EVENTS]   as root (pcscd, the browser's port); needs
//                                pcscd and vsmartcard-vpcd
//
// The Stream Deck path has no stand-in here (no uhid): its report enters the
// same input channel as a card's UID, so what follows the read is the same.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "browser_port_lock.hpp"
#include "child_run.hpp"
#include "loopback_peers.hpp"
#include "pcscd_peer.hpp"
#include "scripted_browser.hpp"
#include "wait_until.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int WARM_UP = 5;
constexpr int DEFAULT_EVENTS = 200;
constexpr unsigned short DEBUGGING_PORT = 9222;
// After a card leaves: pcscd reads the virtual reader's presence every
// 400 ms, and the reader of the next card must have seen this one go.
constexpr auto CARD_GAP = 700ms;
constexpr auto EVENT_LIMIT = 20s;
const std::string PAGE_BASE = "http://127.0.0.1:1/page/";

std::int64_t ns_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// ---- the stand-in browser (this program run as `cage`) ----

// The scripted browser on the debugging port, appending "NANOSECONDS URL"
// to `log` for each navigation read, before answering it; until this
// process is ended.
int run_stand_in_browser(const fs::path& log) {
    std::FILE* out = std::fopen(log.c_str(), "a");
    if (!out) return 1;
    kiosk_test::ScriptedBrowser::Options options;
    options.port = DEBUGGING_PORT;
    options.record = false;
    options.session_id = "bench";
    options.on_command = [out](const kiosk_test::BrowserCommand& command, kiosk_test::BrowserScript&) {
        if (command.key != "browsingContext.navigate" || !command.reply) return;
        std::fprintf(out, "%lld %s\n", static_cast<long long>(ns_of(command.arrived)),
                     command.message["params"].value("url", "").c_str());
        std::fflush(out);
    };
    kiosk_test::ScriptedBrowser browser(std::move(options));
    for (;;) pause();
}

// The navigations the stand-in browser has read, by URL (the first one).
std::map<std::string, std::int64_t> navigations(const fs::path& log) {
    std::map<std::string, std::int64_t> out;
    std::istringstream text(kiosk_test::read_all(log));
    long long ns = 0;
    std::string url;
    while (text >> ns >> url) out.emplace(url, ns);
    return out;
}

// ---- the management server ----

// Answers each configuration poll with the same page and each input POST
// with a UrlChange to a page of its own ("…/page/N" for the N-th), keeping
// the time each input request was read and each reply written.
class Server : public kiosk_bench::LoopbackServer {
public:
    Server() { start(); }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }

    struct Input {
        Clock::time_point read, written;
        std::string body;
    };
    // The n-th input request, once its reply is written; none within `limit`.
    std::optional<Input> input(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return inputs_.size() > n; })) return std::nullopt;
        return inputs_[n];
    }
    std::size_t inputs() {
        std::lock_guard lock(mutex_);
        return inputs_.size();
    }

private:
    void serve(tcp::socket socket) override {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            beast::error_code ec;
            http::read(socket, buffer, request, ec);
            if (ec) return;
            const auto read = Clock::now();
            const bool input = request.target().starts_with("/api/v1/input");
            http::response<http::string_body> response(http::status::ok, 11);
            response.set(http::field::content_type, "application/json");
            const std::size_t n = input ? next_++ : 0;
            response.body() = input ? json{{"action", {{"UrlChange", PAGE_BASE + std::to_string(n)}}}}.dump()
                                    : R"({"authorized":true,"display_url":"http://127.0.0.1:1/kiosk","command":null,"security_mode":0})";
            response.prepare_payload();
            response.keep_alive(true);
            http::write(socket, response, ec);
            if (input) {
                const auto written = Clock::now();
                std::lock_guard lock(mutex_);
                inputs_.push_back({read, written, request.body()});
                changed_.notify_all();
            }
            if (ec) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Input> inputs_;
    std::atomic<std::size_t> next_ = 0;
};

// ---- the cards ----

// Puts one card after another on the virtual reader; each answers every
// APDU with its own UID and keeps the time of its latest answer.
class Cards {
public:
    explicit Cards(std::uint16_t port) : port_(port) {}
    // Card `n` on the reader until take(); throws when the reader never
    // listens.
    void put(int n) {
        answered_ = Clock::time_point{};
        const std::vector<std::uint8_t> answer{0xB0, 0x0C, static_cast<std::uint8_t>(n >> 8),
                                               static_cast<std::uint8_t>(n), 0x90, 0x00};
        card_.emplace(port_, [this, answer](const std::vector<std::uint8_t>&) {
            answered_ = Clock::now();
            return answer;
        });
    }
    Clock::time_point answered() const { return answered_.load(); }
    void take() {
        card_.reset();
        std::this_thread::sleep_for(CARD_GAP);
    }

private:
    std::uint16_t port_;
    std::atomic<Clock::time_point> answered_{};
    std::optional<kiosk_test::VirtualCard> card_;
};

// ---- the plain client ----

// What the daemon does for a card, with nothing between the calls: wait for
// the card, read its UID, POST it over one kept-alive connection, send the
// reply's navigation over one WebSocket and read the answer, wait for the
// card to go.
class PlainClient {
public:
    PlainClient(const std::string& server_url, std::string reader, int events)
        : reader_(std::move(reader)), events_(events) {
        const auto port = static_cast<unsigned short>(std::stoi(server_url.substr(server_url.rfind(':') + 1)));
        http_.connect({asio::ip::make_address("127.0.0.1"), port});
        ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), DEBUGGING_PORT});
        ws_.handshake("127.0.0.1", "/session");
        ws_.text(true);
        thread_ = std::thread([this] {
            try {
                run();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "input_path: the plain client failed: %s\n", e.what());
            }
        });
    }
    ~PlainClient() { thread_.join(); }

private:
    void run() {
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
            std::fprintf(stderr, "input_path: the plain client found no pcscd\n");
            return;
        }
        const char* readers = reader_.c_str();
        SCARD_READERSTATE state{};
        state.szReader = readers;
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        beast::flat_buffer buffer;
        for (int i = 0; i < events_; ++i) {
            // Until a card is there.
            for (;;) {
                if (SCardGetStatusChange(context, WAIT_MS, &state, 1) != SCARD_S_SUCCESS) return;
                state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
                if (state.dwEventState & SCARD_STATE_PRESENT) break;
            }
            SCARDHANDLE card = 0;
            DWORD protocol = 0;
            if (SCardConnect(context, readers, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                             &protocol) != SCARD_S_SUCCESS)
                return;
            const BYTE get_uid[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
            BYTE answer[258];
            DWORD answer_length = sizeof answer;
            const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
            if (SCardTransmit(card, pci, get_uid, sizeof get_uid, nullptr, answer, &answer_length) != SCARD_S_SUCCESS)
                return;
            std::string uid;
            for (DWORD b = 0; b + 2 < answer_length; ++b) uid += fmt::format("{:02X}", answer[b]);
            http::request<http::string_body> request(http::verb::post, "/api/v1/input", 11);
            request.set(http::field::host, "127.0.0.1");
            request.set(http::field::content_type, "application/json");
            request.body() = json{{"device_id", "plain"}, {"id", uid}, {"source", 2}}.dump();
            request.prepare_payload();
            http::write(http_, request);
            http::response<http::string_body> response;
            http::read(http_, buffer, response);
            const json reply = json::parse(response.body());
            const json command = {{"id", i + 1},
                                  {"method", "browsingContext.navigate"},
                                  {"params", {{"context", "top"}, {"url", reply["action"]["UrlChange"]}, {"wait", "complete"}}}};
            ws_.write(asio::buffer(command.dump()));
            beast::flat_buffer navigated;
            ws_.read(navigated);
            SCardDisconnect(card, SCARD_LEAVE_CARD);
            // Until the card has gone.
            for (;;) {
                if (SCardGetStatusChange(context, WAIT_MS, &state, 1) != SCARD_S_SUCCESS) return;
                state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
                if (state.dwEventState & SCARD_STATE_EMPTY) break;
            }
        }
        SCardReleaseContext(context);
    }

    // Longer than any gap between two cards: a run that failed leaves the
    // client waiting no longer than this.
    static constexpr DWORD WAIT_MS = 30'000;
    std::string reader_;
    int events_;
    asio::io_context io_;
    tcp::socket http_{io_};
    websocket::stream<tcp::socket> ws_{io_};
    std::thread thread_;
};

// ---- measuring ----

struct Samples {
    std::vector<double> post_ms, command_ms;
    // When each event reached the server, by the wall clock (to find it in
    // the daemon's log) and by the monotonic one (`perf record -k
    // monotonic` traces).
    std::vector<std::chrono::system_clock::time_point> at;
    std::vector<Clock::time_point> at_monotonic;
};

double ms_between(std::int64_t from_ns, std::int64_t to_ns) { return static_cast<double>(to_ns - from_ns) / 1e6; }

// Presents cards in turn to the daemon's slot and to the plain client's,
// `events` each after WARM_UP more, so that both meet the same machine over
// the same minutes; pairs each card with its POST and its navigation (the
// server numbers the inputs in the order they come, one at a time).
std::optional<std::array<Samples, 2>> present_cards(std::array<Cards*, 2> readers, Server& server,
                                                    const fs::path& navigation_log, int events) {
    std::array<Samples, 2> out;
    for (int i = 0; i < 2 * (WARM_UP + events); ++i) {
        const std::size_t n = static_cast<std::size_t>(i);
        Cards& cards = *readers[n % 2];
        try {
            cards.put(i);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "input_path: card %zu: %s\n", n, e.what());
            return std::nullopt;
        }
        const auto input = server.input(n, std::chrono::duration_cast<std::chrono::milliseconds>(EVENT_LIMIT));
        if (!input) {
            std::fprintf(stderr, "input_path: card %zu never reached the server\n", n);
            return std::nullopt;
        }
        const std::string page = PAGE_BASE + std::to_string(n);
        // The stand-in browser is a process of its own: its log is looked at.
        std::optional<std::int64_t> navigated;
        (void)kiosk_test::wait_until(
            [&] {
                const auto seen = navigations(navigation_log);
                if (auto it = seen.find(page); it != seen.end()) navigated = it->second;
                return navigated.has_value();
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(EVENT_LIMIT), 5ms);
        const auto answered = cards.answered();
        const auto wall = std::chrono::system_clock::now() - (Clock::now() - input->read);
        cards.take();
        if (!navigated) {
            std::fprintf(stderr, "input_path: %s never reached the browser\n", page.c_str());
            return std::nullopt;
        }
        if (i < 2 * WARM_UP) continue;
        Samples& samples = out[n % 2];
        samples.post_ms.push_back(ms_between(ns_of(answered), ns_of(input->read)));
        samples.command_ms.push_back(ms_between(ns_of(input->written), *navigated));
        samples.at.push_back(wall);
        samples.at_monotonic.push_back(input->read);
    }
    return out;
}

struct Figures {
    double median = 0, p99 = 0, max = 0;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.5), at(0.99), ms.back()};
}

// The figures of the daemon and the plain client, and the daemon's slowest
// events with the time each reached the server.
void print(const char* what, const std::vector<double>& daemon, const std::vector<double>& plain,
           const Samples& when) {
    const auto d = figures(daemon), p = figures(plain);
    std::printf("%s (%zu events): daemon median %.3f ms, p99 %.3f ms, max %.3f ms; plain client median %.3f ms, "
                "p99 %.3f ms, max %.3f ms\n",
                what, daemon.size(), d.median, d.p99, d.max, p.median, p.p99, p.max);
    std::vector<std::size_t> order(daemon.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return daemon[a] > daemon[b]; });
    std::printf("  the daemon's slowest:");
    // To the microsecond, as the daemon's log lines and perf's traces give
    // their times.
    for (std::size_t k = 0; k < std::min<std::size_t>(5, order.size()); ++k) {
        const auto wall = std::chrono::floor<std::chrono::microseconds>(when.at[order[k]]);
        const auto micros = (wall - std::chrono::floor<std::chrono::seconds>(wall)).count();
        const auto monotonic = std::chrono::duration<double>(when.at_monotonic[order[k]].time_since_epoch());
        std::printf(" %.3f ms (%s.%06lld, monotonic %.6f)", daemon[order[k]],
                    fmt::format("{:%H:%M:%S}", std::chrono::floor<std::chrono::seconds>(wall)).c_str(),
                    static_cast<long long>(micros), monotonic.count());
    }
    std::printf("\n");
}

// Ends the process group `leader`, a child of this process, and waits for it.
void end_group(pid_t leader) {
    if (leader <= 0) return;
    kill(-leader, SIGKILL);
    waitpid(leader, nullptr, 0);
}

pid_t stand_in_pid(const fs::path& folder) {
    std::ifstream in(folder / "browser.pid");
    pid_t pid = -1;
    in >> pid;
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--stand-in-browser") {
        std::ofstream(fs::path(argv[2]).parent_path() / "browser.pid") << getpid() << '\n';
        return run_stand_in_browser(argv[2]);
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: input_path DAEMON [EVENTS]\n");
        return 2;
    }
    const fs::path daemon = fs::absolute(argv[1]);
    const int events = argc > 2 ? std::max(1, std::atoi(argv[2])) : DEFAULT_EVENTS;
    signal(SIGPIPE, SIG_IGN);
    kiosk_test::BrowserPortLock port_lock;
    if (kiosk_test::port_accepts(DEBUGGING_PORT)) {
        std::fprintf(stderr, "input_path: something already listens on 127.0.0.1:%u\n", DEBUGGING_PORT);
        return 1;
    }
    kiosk_test::private_pcscd_dir();
    std::string folder_template = (fs::temp_directory_path() / "input-path-XXXXXX").string();
    if (!mkdtemp(folder_template.data())) return 1;
    const fs::path folder = folder_template;
    for (const char* sub : {"bin", "home", "run", "state"}) fs::create_directories(folder / sub);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path navigation_log = folder / "navigations";
    kiosk_test::write_script(folder / "bin" / "cage", fmt::format("#!/bin/sh\nexec {} --stand-in-browser {}\n",
                                                                  self.string(), navigation_log.string()));

    // One virtual reader with two slots, which PC/SC shows as two readers
    // of the same name: the daemon takes the first, the plain client is
    // given the second.
    const auto reader_port = kiosk_test::free_port_pair();
    const std::string plain_reader = "Virtual Contactless Reader 00 01";
    kiosk_test::Pcscd pcscd({{"Virtual Contactless Reader", reader_port}});
    Server server;
    Cards daemon_cards(reader_port), plain_cards(static_cast<std::uint16_t>(reader_port + 1));

    // The daemon, with everything it reaches on this side of the loopback.
    const char* level = std::getenv("SPDLOG_LEVEL");
    const std::vector<std::string> env{"PATH=" + (folder / "bin").string() + ":/usr/bin:/bin",
                                       "HOME=" + (folder / "home").string(),
                                       "KIOSK_SERVER_URL=" + server.url(),
                                       "DEVICE_ID=bench",
                                       "RUNTIME_DIRECTORY=" + (folder / "run").string(),
                                       "STATE_DIRECTORY=" + (folder / "state").string(),
                                       "PCSCLITE_CSOCK_NAME=" + pcscd.socket_path().string(),
                                       "NO_COLOR=1",
                                       std::string("SPDLOG_LEVEL=") + (level ? level : "")};
    const pid_t daemon_pid = kiosk_test::spawn_logged({daemon.string()}, env, folder / "daemon.log");
    int status = 1;
    std::optional<std::array<Samples, 2>> samples;
    // Until the daemon has started its browser; the warm-up cards cover the
    // rest of its start. The plain client speaks to the same stand-in.
    if (kiosk_test::wait_until([] { return kiosk_test::port_accepts(DEBUGGING_PORT); }, 30s, 20ms)) {
        try {
            PlainClient plain(server.url(), plain_reader, WARM_UP + events);
            samples = present_cards({&daemon_cards, &plain_cards}, server, navigation_log, events);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "input_path: the plain client failed: %s\n", e.what());
        }
    }
    end_group(daemon_pid);
    // Not this process's child: gone once its port is.
    kill(stand_in_pid(folder), SIGKILL);
    (void)kiosk_test::wait_until([] { return !kiosk_test::port_accepts(DEBUGGING_PORT); }, 5s, 10ms);

    if (samples) {
        const auto& [by_daemon, by_plain] = *samples;
        print("card answered -> input POST at the server", by_daemon.post_ms, by_plain.post_ms, by_daemon);
        print("input reply written -> BiDi command at the browser", by_daemon.command_ms, by_plain.command_ms,
              by_daemon);
        std::printf("machine-readable: card_post_p99=%.3f plain_card_post_p99=%.3f card_command_p99=%.3f "
                    "plain_card_command_p99=%.3f\n",
                    figures(by_daemon.post_ms).p99, figures(by_plain.post_ms).p99, figures(by_daemon.command_ms).p99,
                    figures(by_plain.command_ms).p99);
        status = 0;
    }
    // INPUT_PATH_KEEP keeps the daemon's log, to find the slowest events in.
    if (status == 0 && !std::getenv("INPUT_PATH_KEEP")) fs::remove_all(folder);
    else std::fprintf(stderr, "input_path: the daemon's log is %s\n", (folder / "daemon.log").c_str());
    return status;
}
