// A long life of the daemon, compressed: 100,000 polls, 10,000 input
// events, 1,000 watchdog checks and 100 browser relaunches (1/20th of each
// with --reduced), with the daemon's resident memory, written private
// memory, open descriptors and threads taken after a warm-up stretch and
// again at the end. Exits 1 when the memory grew by more than 256 KiB, when
// the descriptors or threads are not back to their warm-up figures, or when
// a count was not reached; the figures are printed either way.
//
//   soak [--reduced]
//
// Two processes, so that only the daemon's memory is weighed:
//
// The measured process is this program started again with --daemon-side.
// It runs the daemon's own tasks, through the daemon's own wiring
// (run_daemon): comms (a poll every 1 ms in place of 15 s), browser control
// (a watchdog check every 20 ms, 250 ms deadline; no check of the
// debugging port's owner, since the browser's peer below is not a process
// the supervisor started), the Firefox supervisor (its pauses counted in
// milliseconds in place of seconds), input forwarding, and the Stream Deck
// and NFC input tasks with their supervisors, the daemon's Stream Deck run
// included. Stood in there: the Stream Deck device (a HID backend whose key
// presses come from a pipe), the NFC reader's run (card UIDs from a second
// pipe), and the wait for SIGTERM that ends it all.
//
// This process measures it from outside (/proc/PID) and stands in for
// everything else, on loopback: the development server (the project's own,
// asking for a health report every 1,000 polls, 100 in all), a scripted
// browser speaking enough WebDriver BiDi (one session at a time, pages
// that load at once, silence on demand), the `cage` that the
// supervisor finds first on its search path (a script that connects here
// and then waits for its end, or for the daemon's), and the hands on the
// keys and the cards. A relaunch is the daemon's own: the scripted browser
// goes silent after answering a check, the watchdog finds it silent twice
// and asks the supervisor to end it, the supervisor ends the stand-in cage
// and starts another, and the control task opens a session with the new
// browser and shows the page again. The next one starts once the browser
// has been checked again.
//
// Figures are taken once every count has reached its warm-up share (5 %;
// reduced: 25 %) and again once every count has reached its target, each
// time after the daemon has settled: the browser up and checked since its
// last start, and every input event posted and followed by two watchdog
// checks (the control task takes a check only with nothing else to do);
// and read again after a few more polls and checks until two readings
// agree on descriptors and threads, so that a request in flight is not
// taken for a leak.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "daemon.hpp"
#include "desk_task.hpp"
#include "log.hpp"
#include "proc_figures.hpp"
#include "server.hpp"
#include "scripted_browser.hpp"
#include "server/device_health.hpp"
#include "stand_in_deck.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The daemon's timings in the measured process.
constexpr auto POLL_PERIOD = 1ms;
constexpr auto WATCHDOG_EVERY = 20ms;
constexpr auto WATCHDOG_WAITS = 250ms;
constexpr auto SUPERVISOR_SECOND = 1ms;

// The bounds.
constexpr long MEMORY_GROWTH_KIB = 256;

// Where the measured process finds its pipes.
constexpr int KEY_FD = 3;
constexpr int CARD_FD = 4;

constexpr const char* DEVICE_ID = "soak";
// An NFC UID is 4, 7 or 10 bytes; the run hands over 7, as hex.
constexpr std::size_t UID_BYTES = 7;

struct Counts {
    std::uint64_t polls = 0;
    std::uint64_t inputs = 0;
    std::uint64_t checks = 0;
    std::uint64_t relaunches = 0;
    std::uint64_t reports = 0;  // health reports
};

// ---------------------------------------------------------------------------
// The measured process.

// A Stream Deck Mk2 whose key presses are bytes read from the key pipe.
kiosk_test::StandInDeck pipe_deck() {
    return kiosk_test::StandInDeck(
        "SOAK0001",
        [](std::chrono::milliseconds timeout) -> kiosk_runtime::Result<std::optional<std::uint8_t>> {
            pollfd ready{KEY_FD, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::optional<std::uint8_t>{};
            std::uint8_t key = 0;
            if (::read(KEY_FD, &key, 1) != 1) return kiosk_runtime::Error("the key pipe is closed");
            return std::optional<std::uint8_t>{key};
        });
}

// The NFC reader's run: each UID_BYTES bytes from the card pipe are one card.
kiosk_runtime::Status pipe_card_run(kiosk_input::InputSender sender) {
    for (;;) {
        std::array<std::uint8_t, UID_BYTES> uid{};
        std::size_t got = 0;
        while (got < uid.size()) {
            const auto n = ::read(CARD_FD, uid.data() + got, uid.size() - got);
            if (n <= 0) return kiosk_runtime::Error("the card pipe is closed");
            got += static_cast<std::size_t>(n);
        }
        if (!sender.blocking_send(kiosk_input::NfcCard{fmt::format("{:02X}", fmt::join(uid, ""))}))
            return kiosk_runtime::Error("input channel closed");
    }
}

struct DaemonSide {
    std::string server_url;
    std::uint16_t bidi_port = 0;
    fs::path folder;
};

ruzurizura::Awaitable<int> termination_signal(asio::signal_set& signals) {
    auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec ? 0 : number;
}

// The daemon's parts with the timings above and the stand-ins' seams.
ruzurizura::DaemonParts daemon_side_parts(const DaemonSide& side, kiosk_test::StandInDeck& deck) {
    using namespace ruzurizura;
    DaemonParts parts;
    parts.config = DeviceConfig{side.server_url, DEVICE_ID};
    parts.content_folder = side.folder;
    parts.comms.poll_interval = POLL_PERIOD;
    parts.comms.health_report = daemon_health_reports(side.folder);
    parts.firefox.second = SUPERVISOR_SECOND;
    parts.browser_control.port = side.bidi_port;
    parts.browser_control.watchdog_interval = WATCHDOG_EVERY;
    parts.browser_control.watchdog_deadline = WATCHDOG_WAITS;
    parts.browser_control.proc_root = std::nullopt;
    parts.input = InputTaskStarters{
        .nfc = [](kiosk_input::InputSender sender) {
            return kiosk_input::spawn_pcsc_task(std::move(sender), {.run = pipe_card_run});
        },
        .desk = [&deck](kiosk_input::InputSender sender) {
            return kiosk_input::spawn_desk_task(std::move(sender), {.run = [&deck](kiosk_input::InputSender s) {
                                                     return kiosk_input::desk_run_with(deck, std::move(s));
                                                 }});
        }};
    return parts;
}

int daemon_side_main(char** argv) {
    // Ends with the process that measures it, whatever happens there.
    const pid_t parent = static_cast<pid_t>(std::atol(argv[5]));
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 1;
    DaemonSide side{argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])), argv[4]};
    kiosk_runtime::Runtime runtime;
    kiosk_runtime::log::install("", false);
    kiosk_test::StandInDeck deck = pipe_deck();
    asio::signal_set signals(runtime.executor(), SIGTERM, SIGINT);
    ruzurizura::DaemonParts parts = daemon_side_parts(side, deck);
    parts.stop_request = [&signals] { return termination_signal(signals); };
    const int status = runtime.block_on(ruzurizura::run_daemon(std::move(parts))).exit_status;
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    // The device runs hold blocking threads; end without tearing down.
    std::_Exit(status);
}

// ---------------------------------------------------------------------------
// The process that measures and stands in for the rest.

// What the stand-ins have seen; every member under `mutex`, changes
// announced on `changed`.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;

    Counts counts;
    // Inputs: written to the pipes, posted to the server.
    std::uint64_t inputs_sent = 0;
    // Watchdog checks answered since the last input reached the server.
    std::uint64_t checks_since_input = 0;

    // The browser: each start of the stand-in cage is one; its connection
    // here lives as long as it does.
    std::uint64_t generation = 0;   // changes at every start and end
    bool browser_up = false;
    std::uint64_t launches = 0;
    std::uint64_t ends = 0;
    std::uint64_t unasked_ends = 0;  // ended while it was answering
    std::uint64_t cages_open = 0;
    bool silent = false;             // playing a hung browser
    // To hang once it has answered the next watchdog check: silence that
    // starts in the middle of a check reads as a page whose script hangs,
    // which the daemon answers by loading the page again, not by ending
    // the browser (see docs/watchdog.md).
    bool hang_after_check = false;
    std::uint64_t checks_this_browser = 0;
    std::uint64_t navigations = 0;
    std::uint64_t dom_changes = 0;


    bool stopping = false;  // the daemon has been asked to end
    bool daemon_ended = false;
};

// The stand-in cage's side and the development server, on one thread, and
// the scripted browser, on a thread of its own.
class StandIns {
public:
    explicit StandIns(Shared& shared)
        : shared_(shared),
          server_(io_, {asio::ip::make_address("127.0.0.1"), 0}, ""),
          browser_(browser_options()),
          cage_acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        // No browser until the first stand-in cage starts.
        browser_.end_life();
        welcome_ = server_.base_url() + "kiosk/welcome";
        second_ = server_.base_url() + "kiosk/second";
        auto& state = server_.state();
        (void)state.update_device(DEVICE_ID, json{{"display_url", welcome_}}.dump());
        // Keys 0-2 act on the page, 3-5 are not mapped; one card shows a
        // page, the other is not mapped.
        (void)state.set_mapping(json{{"source", 1},
                                     {"id", "0"},
                                     {"action",
                                      {{"DomChange",
                                        {{"dom_element_id", "banner"},
                                         {"dom_attribute", "class"},
                                         {"dom_new_value", "red"}}}}}}
                                    .dump());
        (void)state.set_mapping(json{{"source", 1}, {"id", "1"}, {"action", {{"UrlChange", second_}}}}.dump());
        (void)state.set_mapping(json{{"source", 1}, {"id", "2"}, {"action", {{"UrlChange", welcome_}}}}.dump());
        (void)state.set_mapping(json{{"source", 0}, {"id", "04A1B2C3D4E5F6"}, {"action", {{"UrlChange", welcome_}}}}.dump());
        server_.observe([this](const dev_server::Exchange& exchange) { observe(exchange); });
        server_.start();
        asio::co_spawn(io_, accept_cages(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~StandIns() {
        io_.stop();
        thread_.join();
    }

    std::string server_url() const { return server_.base_url(); }
    std::uint16_t bidi_port() const { return browser_.port(); }
    std::uint16_t cage_port() const { return cage_acceptor_.local_endpoint().port(); }

    // Asks for a health report with every reply until one has come (the
    // daemon sends one at a time and lets the asks in between pass).
    void ask_for_reports() {
        asio::post(io_, [this] { (void)server_.state().update_device(DEVICE_ID, R"({"health":true})"); });
    }

private:
    void observe(const dev_server::Exchange& exchange) {
        const std::string_view target = exchange.target;
        std::lock_guard lock(shared_.mutex);
        if (target == "/api/v1/device/config") {
            ++shared_.counts.polls;
        } else if (target == "/api/v1/input") {
            ++shared_.counts.inputs;
            shared_.checks_since_input = 0;
        } else if (target.starts_with("/api/v1/device/health")) {
            if (exchange.status == 200) {
                ++shared_.counts.reports;
                (void)server_.state().update_device(DEVICE_ID, R"({"health":false})");
            }
        } else {
            return;
        }
        shared_.changed.notify_all();
    }

    asio::awaitable<void> accept_cages() {
        for (;;) {
            auto [ec, socket] = co_await cage_acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io_, serve_cage(std::move(socket)), asio::detached);
        }
    }

    // One stand-in cage: started when it connects, ended when its
    // connection closes.
    asio::awaitable<void> serve_cage(tcp::socket socket) {
        // The browser's own lock is never taken under the mutex (its hook
        // takes the mutex under its lock).
        browser_.begin_life();
        std::uint64_t mine = 0;
        {
            std::lock_guard lock(shared_.mutex);
            ++shared_.cages_open;
            ++shared_.launches;
            mine = new_browser(true);
        }
        char byte = 0;
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
        }
        bool current = false;
        {
            std::lock_guard lock(shared_.mutex);
            --shared_.cages_open;
            current = shared_.browser_up && shared_.generation == mine;
            if (current) {
                ++shared_.ends;
                if (!shared_.silent && !shared_.stopping) ++shared_.unasked_ends;
                new_browser(false);
            }
            shared_.changed.notify_all();
        }
        if (current) browser_.end_life();
    }

    // A browser starts (`up`) or ends: nothing said before it counts (the
    // scripted browser's own life begins or ends beside it). Under the mutex.
    std::uint64_t new_browser(bool up) {
        ++shared_.generation;
        shared_.browser_up = up;
        shared_.silent = false;
        shared_.hang_after_check = false;
        shared_.checks_this_browser = 0;
        shared_.changed.notify_all();
        return shared_.generation;
    }

    // The scripted browser as the soak needs it: one session at a time,
    // pages that load at once, a screenshot, and silence once it has
    // answered a check when the driver asks for it; its commands counted.
    kiosk_test::ScriptedBrowser::Options browser_options() {
        kiosk_test::ScriptedBrowser::Options options;
        options.record = false;
        options.session_id = "soak";
        options.screenshot = "iVBORw0KGgpzb2Fr";  // "\x89PNG\r\n\x1a\n" and "soak"
        options.on_command = [this](const kiosk_test::BrowserCommand& command, kiosk_test::BrowserScript& script) {
            if (!command.reply) return;
            std::lock_guard lock(shared_.mutex);
            if (command.key == "browsingContext.navigate") {
                ++shared_.navigations;
            } else if (command.key == "document") {
                ++shared_.counts.checks;
                ++shared_.checks_this_browser;
                ++shared_.checks_since_input;
                shared_.silent = std::exchange(shared_.hang_after_check, false);
                script.silent = shared_.silent;
                shared_.changed.notify_all();
            } else if (command.key == "script.callFunction" || command.key == "script.evaluate") {
                ++shared_.dom_changes;
            }
        };
        return options;
    }

    Shared& shared_;
    asio::io_context io_;
    dev_server::Server server_;
    kiosk_test::ScriptedBrowser browser_;
    tcp::acceptor cage_acceptor_;
    std::string welcome_, second_;
    std::thread thread_;
};

// What /proc says of the measured process.
struct Figures {
    long rss_kib = -1;
    long dirty_kib = -1;
    long fds = -1;
    long threads = -1;
};

Figures figures_of(pid_t pid) {
    const std::string process = std::to_string(pid);
    Figures f;
    f.rss_kib = kiosk_bench::rollup_kib(process, "Rss");
    f.dirty_kib = kiosk_bench::rollup_kib(process, "Private_Dirty");
    std::error_code ec;
    f.fds = 0;
    for (fs::directory_iterator it("/proc/" + process + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++f.fds;
    std::ifstream status("/proc/" + process + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) f.threads = std::atol(line.c_str() + 8);
    return f;
}

// The figures once two readings a few polls and checks apart agree on
// descriptors and threads: a request in flight holds a descriptor for a
// moment, a leak holds it for good. At most STEADY_READINGS readings.
constexpr int STEADY_READINGS = 5;

template <class Driver>
std::optional<Figures> steady_figures(pid_t pid, Driver& driver) {
    Figures last = figures_of(pid);
    for (int i = 1; i < STEADY_READINGS; ++i) {
        if (!driver.run_on(10, 2)) return std::nullopt;
        const Figures now = figures_of(pid);
        if (now.fds == last.fds && now.threads == last.threads) return now;
        last = now;
    }
    return last;
}

void print_figures(const char* when, const Figures& f, const Counts& c) {
    std::printf("%-8s resident %ld KiB, written private %ld KiB, %ld descriptors, %ld threads"
                " (%llu polls, %llu input events, %llu watchdog checks, %llu relaunches, %llu health reports)\n",
                when, f.rss_kib, f.dirty_kib, f.fds, f.threads, static_cast<unsigned long long>(c.polls),
                static_cast<unsigned long long>(c.inputs), static_cast<unsigned long long>(c.checks),
                static_cast<unsigned long long>(c.relaunches), static_cast<unsigned long long>(c.reports));
    std::fflush(stdout);
}

bool reached(const Counts& have, const Counts& want) {
    return have.polls >= want.polls && have.inputs >= want.inputs && have.checks >= want.checks &&
           have.relaunches >= want.relaunches && have.reports >= want.reports;
}

// The input events in order: keys 0-5 (0-2 mapped), every fifth a card,
// one of two UIDs.
constexpr std::array<std::uint8_t, UID_BYTES> MAPPED_CARD{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
constexpr std::array<std::uint8_t, UID_BYTES> OTHER_CARD{0x04, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

class Driver {
public:
    Driver(Shared& shared, StandIns& stand_ins, int key_pipe, int card_pipe, Counts total, Clock::time_point deadline)
        : shared_(shared), stand_ins_(stand_ins), key_pipe_(key_pipe), card_pipe_(card_pipe), total_(total),
          deadline_(deadline) {}

    // Runs until every count has reached `want` and the daemon has settled;
    // false when the deadline or the daemon's end came first.
    bool run_to(const Counts& want) {
        std::unique_lock lock(shared_.mutex);
        for (;;) {
            if (shared_.daemon_ended) return stuck("the daemon's process ended");
            act(want);
            if (reached(shared_.counts, want) && settled()) return true;
            if (shared_.changed.wait_until(lock, deadline_) == std::cv_status::timeout) return stuck("time ran out");
        }
    }

    // Waits until the daemon has polled `polls` more times and the browser
    // has been checked `checks` more times; false as run_to.
    bool run_on(std::uint64_t polls, std::uint64_t checks) {
        std::unique_lock lock(shared_.mutex);
        const Counts from = shared_.counts;
        for (;;) {
            if (shared_.daemon_ended) return stuck("the daemon's process ended");
            if (shared_.counts.polls >= from.polls + polls && shared_.counts.checks >= from.checks + checks) return true;
            if (shared_.changed.wait_until(lock, deadline_) == std::cv_status::timeout) return stuck("time ran out");
        }
    }

private:
    // Says where the run stood. Under the mutex.
    bool stuck(const char* why) const {
        std::printf("stopped (%s) with the browser %s, %llu checks since its start; input events %llu sent, %llu "
                    "posted, %llu checks since the last; relaunches %llu asked, %llu done; health reports %llu "
                    "asked, %llu sent\n",
                    why,
                    shared_.silent                ? "silent"
                    : shared_.hang_after_check ? "to hang after the next check"
                    : shared_.browser_up       ? "up"
                                               : "down",
                    static_cast<unsigned long long>(shared_.checks_this_browser),
                    static_cast<unsigned long long>(shared_.inputs_sent),
                    static_cast<unsigned long long>(shared_.counts.inputs),
                    static_cast<unsigned long long>(shared_.checks_since_input),
                    static_cast<unsigned long long>(relaunches_asked_),
                    static_cast<unsigned long long>(shared_.counts.relaunches),
                    static_cast<unsigned long long>(reports_asked_),
                    static_cast<unsigned long long>(shared_.counts.reports));
        std::fflush(stdout);
        return false;
    }


private:
    // Everything the daemon is given is spread over its polls. Under the mutex.
    void act(const Counts& want) {
        auto& c = shared_.counts;
        const auto due = [&](std::uint64_t done, std::uint64_t total) {
            return total > 0 && c.polls >= done * (total_.polls / total);
        };
        // One input event at a time, each once the last has reached the
        // server, while the browser answers: an action sent to a silent
        // browser holds the control task for an operation's whole time.
        const bool browser_ready =
            !shared_.silent && !shared_.hang_after_check && shared_.browser_up && shared_.checks_this_browser > 0;
        if (browser_ready && shared_.inputs_sent < want.inputs && shared_.inputs_sent == c.inputs &&
            due(shared_.inputs_sent, total_.inputs)) {
            send_input(shared_.inputs_sent++);
        }
        // One relaunch at a time, each once the browser has been checked
        // since its start and the last input event has been dealt with.
        if (browser_ready && inputs_done() && relaunches_asked_ == c.relaunches &&
            relaunches_asked_ < want.relaunches && due(relaunches_asked_, total_.relaunches)) {
            ++relaunches_asked_;
            shared_.hang_after_check = true;
            silent_generation_ = shared_.generation;
        }
        // A relaunch is done once the next browser has been checked.
        if (relaunches_asked_ > c.relaunches && browser_ready && shared_.generation != silent_generation_)
            ++c.relaunches;
        if (reports_asked_ < want.reports && c.reports >= reports_asked_ &&
            due(reports_asked_, total_.reports)) {
            ++reports_asked_;
            stand_ins_.ask_for_reports();
        }
    }

    bool inputs_done() const { return shared_.inputs_sent == shared_.counts.inputs && shared_.checks_since_input >= 2; }

    bool settled() const {
        return inputs_done() && !shared_.silent && !shared_.hang_after_check &&
               shared_.browser_up && shared_.checks_this_browser > 0 && relaunches_asked_ == shared_.counts.relaunches &&
               reports_asked_ <= shared_.counts.reports;
    }

    void send_input(std::uint64_t n) {
        if (n % 5 == 4) {
            const auto& uid = (n / 5) % 2 ? OTHER_CARD : MAPPED_CARD;
            (void)!::write(card_pipe_, uid.data(), uid.size());
        } else {
            const std::uint8_t key = static_cast<std::uint8_t>((n - n / 5) % 6);
            (void)!::write(key_pipe_, &key, 1);
        }
    }

    Shared& shared_;
    StandIns& stand_ins_;
    int key_pipe_, card_pipe_;
    Counts total_;
    Clock::time_point deadline_;
    std::uint64_t relaunches_asked_ = 0;
    std::uint64_t silent_generation_ = 0;
    std::uint64_t reports_asked_ = 0;
};

// The stand-in cage: connects to this process and waits for its end, or
// for the daemon's (bash for the connection, tail for the wait).
void write_cage(const fs::path& folder, std::uint16_t port) {
    const fs::path cage = folder / "cage";
    std::ofstream out(cage);
    out << "#!/bin/bash\n"
        << "exec 3<>/dev/tcp/127.0.0.1/" << port << " || exit 1\n"
        << "exec tail --pid=$PPID -f /dev/null\n";
    out.close();
    fs::permissions(cage, fs::perms::owner_all);
}

int measure(bool reduced) {
    const Counts total = reduced ? Counts{5'000, 500, 50, 5, 5} : Counts{100'000, 10'000, 1'000, 100, 100};
    // The reduced run warms up for its first quarter: its first 1/20th
    // (a second or so) is too short for the allocator's pools and the
    // connections' buffers to have reached their working size (some
    // 200 KiB more resident memory in the next seconds, none after).
    const std::uint64_t warm_part = reduced ? 4 : 20;
    const auto share = [warm_part](std::uint64_t n) { return (n + warm_part - 1) / warm_part; };
    const Counts warm{share(total.polls), share(total.inputs), share(total.checks), share(total.relaunches),
                      share(total.reports)};
    const auto started = Clock::now();
    const auto deadline = started + (reduced ? 120s : 600s);

    char folder_template[] = "/tmp/soak-XXXXXX";
    if (!::mkdtemp(folder_template)) {
        std::perror("soak: mkdtemp");
        return 2;
    }
    const fs::path folder = folder_template;
    int status = 1;
    {
        Shared shared;
        StandIns stand_ins(shared);
        write_cage(folder, stand_ins.cage_port());

        int keys[2], cards[2];
        if (::pipe2(keys, O_CLOEXEC) != 0 || ::pipe2(cards, O_CLOEXEC) != 0) {
            std::perror("soak: pipe");
            fs::remove_all(folder);
            return 2;
        }
        const std::string log_path = (folder / "daemon.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_adddup2(&actions, keys[0], KEY_FD);
        posix_spawn_file_actions_adddup2(&actions, cards[0], CARD_FD);
        posix_spawn_file_actions_addclosefrom_np(&actions, CARD_FD + 1);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string port = std::to_string(stand_ins.bidi_port());
        const std::string parent = std::to_string(::getpid());
        const std::string folder_text = folder.string();
        std::vector<std::string> args{self, "--daemon-side", stand_ins.server_url(), port, folder_text, parent};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("PATH=")) environment.emplace_back(*e);
        const char* path = std::getenv("PATH");
        environment.push_back("PATH=" + folder_text + ":" + (path ? path : "/usr/bin:/bin"));
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t daemon = -1;
        const int spawned = ::posix_spawn(&daemon, self.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(keys[0]);
        ::close(cards[0]);
        if (spawned != 0) {
            std::fprintf(stderr, "soak: cannot start the measured process: %s\n", std::strerror(spawned));
            fs::remove_all(folder);
            return 2;
        }
        // Tells the driver when the measured process ends early.
        std::thread reaper([&] {
            int wait_status = 0;
            ::waitpid(daemon, &wait_status, 0);
            std::lock_guard lock(shared.mutex);
            shared.daemon_ended = true;
            shared.changed.notify_all();
        });

        std::printf("soak (%s): daemon PID %d; targets %llu polls, %llu input events, %llu watchdog checks, "
                    "%llu relaunches, %llu health reports; warm-up 1/%llu\n",
                    reduced ? "reduced" : "full size", daemon, static_cast<unsigned long long>(total.polls),
                    static_cast<unsigned long long>(total.inputs), static_cast<unsigned long long>(total.checks),
                    static_cast<unsigned long long>(total.relaunches), static_cast<unsigned long long>(total.reports),
                    static_cast<unsigned long long>(warm_part));
        std::fflush(stdout);
        Driver driver(shared, stand_ins, keys[1], cards[1], total, deadline);
        std::optional<Figures> before, after;
        Counts at_warm{}, at_end{};
        if (driver.run_to(warm)) before = steady_figures(daemon, driver);
        if (before) {
            {
                std::lock_guard lock(shared.mutex);
                at_warm = shared.counts;
            }
            print_figures("warm-up:", *before, at_warm);
            if (driver.run_to(total)) after = steady_figures(daemon, driver);
            {
                std::lock_guard lock(shared.mutex);
                at_end = shared.counts;
            }
            if (after) print_figures("end:", *after, at_end);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

        // The end: the daemon ends its browser and itself; the cages'
        // connections tell that no browser is left.
        {
            std::unique_lock lock(shared.mutex);
            shared.stopping = true;
            ::kill(daemon, SIGTERM);
            const bool ended = shared.changed.wait_for(lock, 20s, [&] { return shared.daemon_ended; });
            if (!ended) {
                ::kill(daemon, SIGKILL);
                shared.changed.wait(lock, [&] { return shared.daemon_ended; });
            }
            // A cage outlives a killed daemon by at most tail's second.
            (void)shared.changed.wait_for(lock, 10s, [&] { return shared.cages_open == 0; });
        }
        reaper.join();
        ::close(keys[1]);
        ::close(cards[1]);

        Counts final_counts;
        std::uint64_t launches = 0, unasked = 0, navigations = 0, dom_changes = 0, cages_left = 0;
        {
            std::lock_guard lock(shared.mutex);
            final_counts = shared.counts;
            launches = shared.launches;
            unasked = shared.unasked_ends;
            navigations = shared.navigations;
            dom_changes = shared.dom_changes;
            cages_left = shared.cages_open;
        }
        std::printf("wall time %.1f s; browser starts %llu (ends the watchdog was not asked for: %llu); "
                    "navigations %llu, other script calls %llu\n",
                    seconds, static_cast<unsigned long long>(launches), static_cast<unsigned long long>(unasked),
                    static_cast<unsigned long long>(navigations), static_cast<unsigned long long>(dom_changes));

        std::vector<std::string> broken;
        if (!before || !after) {
            broken.push_back(fmt::format("counts not reached: {} polls, {} input events, {} watchdog checks, "
                                         "{} relaunches, {} health reports{}",
                                         final_counts.polls, final_counts.inputs, final_counts.checks,
                                         final_counts.relaunches, final_counts.reports,
                                         Clock::now() > deadline ? " (time ran out)" : ""));
        } else {
            const long rss = after->rss_kib - before->rss_kib, dirty = after->dirty_kib - before->dirty_kib;
            std::printf("growth: resident %+ld KiB, written private %+ld KiB, descriptors %+ld, threads %+ld\n", rss,
                        dirty, after->fds - before->fds, after->threads - before->threads);
            if (before->rss_kib < 0 || after->rss_kib < 0) broken.push_back("memory figures unreadable");
            if (rss > MEMORY_GROWTH_KIB) broken.push_back(fmt::format("resident memory grew by {} KiB", rss));
            if (dirty > MEMORY_GROWTH_KIB) broken.push_back(fmt::format("written private memory grew by {} KiB", dirty));
            if (after->fds != before->fds)
                broken.push_back(fmt::format("descriptors {} at the end, {} after warm-up", after->fds, before->fds));
            if (after->threads != before->threads)
                broken.push_back(fmt::format("threads {} at the end, {} after warm-up", after->threads, before->threads));
        }
        if (cages_left) broken.push_back(fmt::format("{} stand-in browsers still running", cages_left));
        for (const auto& b : broken) std::printf("BROKEN: %s\n", b.c_str());
        if (!broken.empty()) {
            // The daemon's last lines, for the reason.
            std::ifstream log(log_path);
            std::vector<std::string> lines;
            for (std::string line; std::getline(log, line);) {
                lines.push_back(std::move(line));
                if (lines.size() > 40) lines.erase(lines.begin());
            }
            std::printf("the daemon's last log lines:\n");
            for (const auto& line : lines) std::printf("  %s\n", line.c_str());
        }
        if (const char* keep = std::getenv("SOAK_LOG")) {
            std::error_code ec;
            fs::copy_file(log_path, keep, fs::copy_options::overwrite_existing, ec);
        }
        std::printf("%s\n", broken.empty() ? "soak: within every bound" : "soak: FAILED");
        std::fflush(stdout);
        status = broken.empty() ? 0 : 1;
    }
    fs::remove_all(folder);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string_view(argv[1]) == "--daemon-side") return daemon_side_main(argv);
    if (argc > 2 || (argc == 2 && std::string_view(argv[1]) != "--reduced")) {
        std::fprintf(stderr, "usage: soak [--reduced]\n");
        return 2;
    }
    // A stand-in browser's connection may close under a write.
    ::signal(SIGPIPE, SIG_IGN);
    return measure(argc == 2);
}
