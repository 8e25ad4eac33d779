// test-labels: unit;threads
#include "server/command_handler.hpp"

#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel.hpp"
#include "log.hpp"
#include "device/child_process.hpp"
#include "log_capture.hpp"
#include "temp_folder.hpp"
#include "wait_until.hpp"

namespace ruzurizura {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiosk_runtime::Runtime;

// A file that cannot be opened reads as an empty string, so a record that was never written shows
// up as a failed comparison, not as an exception.
std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Puts a directory first on PATH for the life of the fixture, optionally
// holding a stand-in systemctl that records its arguments.
class CommandHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "bin");
        // The value is copied because a later setenv may invalidate the pointer getenv returned.
        // If PATH was unset, old_path_ stays empty and TearDown restores nothing.
        if (const char* p = std::getenv("PATH")) old_path_ = p;
    }
    void TearDown() override {
        if (old_path_) setenv("PATH", old_path_->c_str(), 1);
    }

    // The stand-in appends its arguments (and whether its standard input
    // is empty) to a record file, then runs `tail`.
    void install_systemctl(const std::string& tail) {
        const auto script = dir_ / "bin" / "systemctl";
        // Each argument is followed by a bar, so "systemctl reboot" with empty input records
        // "reboot|stdin-empty" and a newline; an extra argument would add another bar-ended piece.
        // The cat returns only at end of input, so the tail runs after standard input has closed.
        // The stream is a temporary: the script is flushed and closed by the end of this
        // statement, which matters because Linux refuses to execute a file still open for writing.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "printf '%s|' \"$@\" >> '" << record().string() << "'\n"
                              << "if [ -z \"$(cat)\" ]; then echo stdin-empty >> '" << record().string()
                              << "'; fi\n"
                              << tail << "\n";
        // A newly created file has no execute permission, and without it the script could not be
        // run from PATH.
        fs::permissions(script, fs::perms::owner_all);
    }
    // Only the test directory on PATH: no systemctl anywhere.
    void path_without_systemctl() { setenv("PATH", (dir_ / "bin").c_str(), 1); }
    void path_with_stand_in() { setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1); }

    fs::path record() const { return dir_ / "record"; }

    Runtime rt_;
    // Must stay declared before dir_, whose initializer reads the folder's path; members are
    // initialized in declaration order.
    const kiosk_test::TempFolder folder_{"command-handler"};
    const fs::path dir_ = folder_.path();
    std::optional<std::string> old_path_;
};

struct PowerCase {
    const char* name;
    DeviceCommand command;
    const char* script_tail;
    const char* expected_record;
    // Empty means the command must succeed with Done; otherwise this is the whole error text.
    std::optional<std::string> expected_error;
    const char* info_line;
};

TEST_F(CommandHandlerTest, PowerCommandsRunSystemctlAndReportItsStatus) {
    const PowerCase cases[] = {
        {"shutdown ok", DeviceCommand::Shutdown, "exit 0", "poweroff|stdin-empty\n", std::nullopt,
         "handling Shutdown command"},
        {"reboot ok", DeviceCommand::Reboot, "exit 0", "reboot|stdin-empty\n", std::nullopt,
         "handling Reboot command"},
        {"reboot exit 1", DeviceCommand::Reboot, "exit 1", "reboot|stdin-empty\n",
         "systemctl reboot exited with status exit status: 1", "handling Reboot command"},
        {"shutdown exit 3", DeviceCommand::Shutdown, "exit 3", "poweroff|stdin-empty\n",
         "systemctl poweroff exited with status exit status: 3", "handling Shutdown command"},
        {"reboot killed", DeviceCommand::Reboot, "kill -9 $$", "reboot|stdin-empty\n",
         "systemctl reboot exited with status signal: 9 (SIGKILL)", "handling Reboot command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record());
        install_systemctl(c.script_tail);
        path_with_stand_in();
        kiosk_test::LogCapture cap("debug");
        auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        auto result = rt_.block_on(handle_command(c.command, "http://ignored.example/", tx));
        if (c.expected_error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().text(), *c.expected_error);
            // A systemctl that ran and failed has no underlying cause, unlike one that could not
            // be started, whose chain has two entries.
            EXPECT_EQ(result.error().chain().size(), 1u);
        } else {
            ASSERT_TRUE(result.ok()) << result.error().text();
            EXPECT_EQ(*result, CommandOutcome::Done);
        }
        EXPECT_EQ(read_all(record()), c.expected_record);
        EXPECT_THAT(cap->messages(spdlog::level::info), ::testing::ElementsAre(c.info_line));
        // Power commands must leave the browser's queue alone, although they are given its sender
        // and a URL.
        EXPECT_EQ(rx.queued(), 0u);
    }
}

// Whether process `pid` has ended (gone, or a zombie waiting for its reaper).
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the search starts from the end. In "42 (sleep) Z 1" the last parenthesis is
    // at index 9, and the state letter two places on, at 11.
    const auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// A systemctl that never ends is ended, with what it started, and the
// command fails like any other failed power command.
TEST_F(CommandHandlerTest, HungSystemctlIsKilledAfterItsLimit) {
    const fs::path child_pid = dir_ / "child.pid";
    // The background sleep gives the script a child whose id the test can follow, and the wait
    // keeps the script itself running past the limit.
    install_systemctl("sleep 600 & echo $! > '" + child_pid.string() + "'; wait");
    path_with_stand_in();
    kiosk_test::LogCapture cap("debug");
    auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    auto result = rt_.block_on(handle_command(DeviceCommand::Reboot, "", tx, 300ms));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "systemctl reboot did not end within 300 ms");
    EXPECT_EQ(read_all(record()), "reboot|stdin-empty\n");
    // The stand-in's own child went with it.
    const pid_t sleeper = std::stoi(read_all(child_pid));
    // Polled because the child may take a moment to disappear after the handler has returned.
    const bool ended = kiosk_test::wait_until([&] { return process_ended(sleeper); });
    EXPECT_TRUE(ended);
    // On failure the sleep would otherwise outlive the test by up to ten minutes.
    if (!ended) ::kill(sleeper, SIGKILL);
}

TEST_F(CommandHandlerTest, MissingSystemctlIsAFailureToRunWithTheOsCause) {
    path_without_systemctl();
    auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    auto result = rt_.block_on(handle_command(DeviceCommand::Shutdown, "", tx));
    ASSERT_FALSE(result.ok());
    // Fatal on a mismatch, since the check of the second entry below indexes into the chain.
    ASSERT_EQ(result.error().chain().size(), 2u);
    EXPECT_EQ(result.error().message(), "failed to run systemctl poweroff");
    EXPECT_EQ(result.error().chain()[1], std::system_category().message(ENOENT));
}

TEST_F(CommandHandlerTest, UrlChangeQueuesNavigateAndLogsIt) {
    kiosk_test::LogCapture cap("debug");
    auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    auto result = rt_.block_on(handle_command(DeviceCommand::UrlChange, "http://a.example/x", tx));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(rx.try_recv(), BidiRequest(Navigate{"http://a.example/x"}));
    EXPECT_THAT(cap->messages(spdlog::level::debug, "ruzurizura::command_handler"),
                ::testing::ElementsAre("handling UrlChange command for http://a.example/x"));
}

TEST_F(CommandHandlerTest, UrlChangeWaitsForRoomInAFullChannel) {
    auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    // Fills the queue exactly; one more blocking send would wait for room that only this thread
    // can make.
    for (std::size_t i = 0; i < BIDI_CHANNEL_CAPACITY; ++i)
        ASSERT_TRUE(tx.blocking_send(Navigate{"queued-" + std::to_string(i)}));

    // Spawned, not run with block_on: this thread has to take a request out before the handler can
    // finish, so blocking on it here would never return.
    auto handle = kiosk_runtime::spawn(handle_command(DeviceCommand::UrlChange, "http://b.example/", tx), rt_.executor());
    // A counted waiting sender shows that the handler has reached its send; an unfinished handle
    // alone could also mean that it had not started yet.
    ASSERT_TRUE(kiosk_test::wait_until([&r = rx] { return r.waiting_senders() == 1; }))
        << "the handler must wait while 16 requests are queued";
    EXPECT_FALSE(handle.is_finished());
    EXPECT_EQ(rx.queued(), BIDI_CHANNEL_CAPACITY);

    EXPECT_EQ(rx.try_recv(), BidiRequest(Navigate{"queued-0"}));
    // Turns a task that could not be joined into an ordinary error, so one check covers both that
    // and a failure of the handler itself.
    auto result = rt_.block_on([](kiosk_runtime::JoinHandle<Result<CommandOutcome>> h)
                                   -> Awaitable<Result<CommandOutcome>> {
        auto outcome = co_await h.join();
        if (!outcome.joined()) co_return Error(outcome.join_error().description());
        co_return std::move(outcome.value());
    }(handle));
    EXPECT_TRUE(result.ok()) << result.error().text();
    // One request was taken out and the handler's took its place, so the queue is full again.
    EXPECT_EQ(rx.queued(), BIDI_CHANNEL_CAPACITY);
    // Emptying the queue leaves the newest request here, which proves that the waiting one went to
    // the back, behind the fifteen older ones.
    std::optional<BidiRequest> last;
    while (auto r = rx.try_recv()) last = std::move(r);
    EXPECT_EQ(last, BidiRequest(Navigate{"http://b.example/"}));
}

TEST_F(CommandHandlerTest, UrlChangeAfterTheBrowserTaskEndedFails) {
    auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    { auto gone = std::move(rx); }
    // The receiver was moved into a local whose scope has ended, so it is already destroyed and
    // the send must fail at once, not wait for room.
    auto result = rt_.block_on(handle_command(DeviceCommand::UrlChange, "http://c.example/", tx));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "BiDi task channel closed");
}

TEST_F(CommandHandlerTest, RestartLogsItsLineAndAsksTheMainRoutineToEndTheDaemon) {
    kiosk_test::LogCapture cap("debug");
    auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    // The handler returns (the process goes on) with the outcome that makes
    // the main routine end the daemon with status 0 after cleaning up.
    auto result = rt_.block_on(handle_command(DeviceCommand::Restart, "", tx));
    ASSERT_TRUE(result.ok()) << result.error().text();
    // This outcome is all that sets a restart apart for the caller; the power commands that
    // succeed return Done.
    EXPECT_EQ(*result, CommandOutcome::Restart);
    EXPECT_THAT(cap->messages(spdlog::level::info),
                ::testing::ElementsAre("handling Restart command, exiting vornkioskd"));
    EXPECT_EQ(rx.queued(), 0u);
}

}  // namespace
}  // namespace ruzurizura
