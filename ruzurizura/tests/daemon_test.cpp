// test-labels: unit;threads
// The daemon's wiring with its seams filled by the test: a server address
// nothing answers on, no browser, input devices that end when the test
// says, and a stop request of the test's. The tasks start in
// the daemon's order, a stop ends it with status 0 once the browser's two
// tasks have been ended, and a task that ends ends the daemon under its own
// name.
#include "daemon.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel.hpp"
#include "log_capture.hpp"
#include "wait_until.hpp"

namespace ruzurizura {
namespace {

using namespace std::chrono_literals;

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

// An input device's task: holds its sender (as a device task does) until
// `ended` fires.
Awaitable<void> until(std::shared_ptr<kiosk_runtime::OneshotReceiver> ended, kiosk_input::InputSender sender) {
    (void)co_await ended->wait();
    { auto gone = std::move(sender); }
}

Awaitable<int> signal_after(std::shared_ptr<kiosk_runtime::OneshotReceiver> stop) {
    (void)co_await stop->wait();
    co_return 15;
}

// Which of the test's seams a run fires once the tasks have started.
enum class Fire { Stop, NfcEnd, DeskEnd };

// How one run of the daemon ended, and what it logged.
struct DaemonRun {
    int exit_status = -1;
    std::string error;
    std::optional<std::string> report;
    std::vector<std::string> info, errors;  // messages; errors: ruzurizura::main's
};

// Runs the daemon in a child process (tasks are left running at its end,
// as in the daemon, which ends without tearing them down): a server
// address nothing answers on, no browser (no page is asked for, so none is
// looked for), input devices and a stop request of the test's.
DaemonRun run_daemon_once(Fire fire) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        nlohmann::json out;
        {
            kiosk_test::LogCapture capture{"debug"};
            kiosk_runtime::Runtime runtime{1};
            // Not structured bindings: the lambda below captures the
            // senders, which clang (the ThreadSanitizer build) refuses for
            // bindings.
            auto stop_pair = kiosk_runtime::make_oneshot();
            auto nfc_pair = kiosk_runtime::make_oneshot();
            auto desk_pair = kiosk_runtime::make_oneshot();
            DaemonParts parts;
            parts.config = DeviceConfig{"http://127.0.0.1:" + std::to_string(closed_port()), "wiring-test"};
            parts.browser_control.port = closed_port();
            parts.browser_control.proc_root.reset();
            auto stop = std::make_shared<kiosk_runtime::OneshotReceiver>(std::move(stop_pair.second));
            parts.stop_request = [stop] { return signal_after(stop); };
            auto nfc = std::make_shared<kiosk_runtime::OneshotReceiver>(std::move(nfc_pair.second));
            auto desk = std::make_shared<kiosk_runtime::OneshotReceiver>(std::move(desk_pair.second));
            parts.input = InputTaskStarters{
                .nfc = [nfc](kiosk_input::InputSender s) { return kiosk_runtime::spawn(until(nfc, std::move(s))); },
                .desk = [desk](kiosk_input::InputSender s) { return kiosk_runtime::spawn(until(desk, std::move(s))); }};
            // The senders not fired live until the daemon has ended: a
            // sender gone would end its wait too.
            std::thread firing([&] {
                (void)kiosk_test::wait_until([&] { return capture->contains(spdlog::level::info, "starting comms task"); });
                auto& chosen = fire == Fire::Stop ? stop_pair.first : fire == Fire::NfcEnd ? nfc_pair.first : desk_pair.first;
                (void)std::move(chosen).send();
            });
            const DaemonEnd end = runtime.block_on(run_daemon(std::move(parts)));
            firing.join();
            out["exit_status"] = end.exit_status;
            out["error"] = end.error ? end.error->text() : "";
            out["report"] = end.report ? nlohmann::json(*end.report) : nlohmann::json();
            out["info"] = capture->messages(spdlog::level::info);
            out["errors"] = capture->messages(spdlog::level::err, "ruzurizura::main");
            const std::string text = out.dump();
            (void)!write(pipe_fds[1], text.data(), text.size());
            // The runtime is left as the daemon leaves it.
            _exit(0);
        }
    }
    close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const auto in = nlohmann::json::parse(text, nullptr, false);
    DaemonRun run;
    // A child that did not end as planned has no figures (exit status -1).
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !in.is_object()) return run;
    run.exit_status = in["exit_status"];
    run.error = in["error"];
    if (!in["report"].is_null()) run.report = in["report"].get<std::string>();
    run.info = in["info"].get<std::vector<std::string>>();
    run.errors = in["errors"].get<std::vector<std::string>>();
    return run;
}

TEST(DaemonWiringTest, AStopRequestEndsTheDaemonWithStatusZeroAfterStartingInOrder) {
    const DaemonRun run = run_daemon_once(Fire::Stop);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.error, "");
    EXPECT_FALSE(run.report) << *run.report;
    std::vector<std::string> starts;
    for (const auto& message : run.info)
        if (message.starts_with("starting ")) starts.push_back(message);
    EXPECT_EQ(starts, (std::vector<std::string>{"starting Firefox task", "starting BiDi task", "starting comms task"}));
    EXPECT_TRUE(run.errors.empty());
}

TEST(DaemonWiringTest, AnInputTaskThatEndsEndsTheDaemonUnderItsName) {
    const struct {
        Fire fire;
        std::string report;
    } cases[] = {
        {Fire::NfcEnd, "NFC input task ended, exiting vornkioskd: NFC input task exited unexpectedly: "},
        {Fire::DeskEnd, "StreamDeck input task ended, exiting vornkioskd: StreamDeck input task exited unexpectedly: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const DaemonRun run = run_daemon_once(c.fire);
        EXPECT_EQ(run.exit_status, 1);
        ASSERT_TRUE(run.report);
        EXPECT_TRUE(run.report->starts_with(c.report)) << *run.report;
        EXPECT_EQ(run.error, run.report->substr(run.report->find(": ") + 2));
        // Logged once, at ERROR, by the daemon's main module.
        EXPECT_EQ(run.errors, std::vector<std::string>{*run.report});
    }
}

}  // namespace
}  // namespace ruzurizura
