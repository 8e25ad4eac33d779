/*
 * Drives handle_command to its end on a Runtime and checks the Status it returns together with
 * what it leaves behind. For the power commands that is a record written by a fake systemctl,
 * found because the fixture puts its own directory first on PATH; for a URL change it is the
 * request waiting in the channel's receiver. Log lines are checked through a capture that has to
 * exist before the command runs. Restart ends the process it runs in, so that test starts its own
 * binary again and judges the child by its output and exit status.
 */
#include "command_handler.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel.hpp"
#include "log.hpp"
#include "child_process.hpp"
#include "log_capture.hpp"

namespace ruzurizura {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kiosk_runtime::Runtime;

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
        // The process id and the test name keep tests that run at the same time out of each
        // other's directory. A directory left by an earlier process with the same id is removed
        // before use.
        dir_ = fs::temp_directory_path() / ("command-handler-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        // Copied into a string because setenv may invalidate the pointer getenv returned. It stays
        // empty when PATH was not set.
        if (const char* p = std::getenv("PATH")) old_path_ = p;
    }
    void TearDown() override {
        if (old_path_) setenv("PATH", old_path_->c_str(), 1);
        fs::remove_all(dir_);
    }

    // The stand-in appends its arguments (and whether its standard input
    // is empty) to a record file, then runs `tail`.
    void install_systemctl(const std::string& tail) {
        const auto script = dir_ / "bin" / "systemctl";
        // printf repeats its format for each argument, so one argument poweroff is recorded as
        // "poweroff|". The cat reads standard input to its end, so the stdin-empty mark appears
        // only when there was nothing to read. The stream is a temporary and closes at the end of
        // the statement, which leaves the script complete on disk before it is run.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "printf '%s|' \"$@\" >> '" << record().string() << "'\n"
                              << "if [ -z \"$(cat)\" ]; then echo stdin-empty >> '" << record().string()
                              << "'; fi\n"
                              << tail << "\n";
        // A file made by ofstream has no execute bit, and without one the script could not be
        // started by name.
        fs::permissions(script, fs::perms::owner_all);
    }
    // Only the test directory on PATH: no systemctl anywhere.
    void path_without_systemctl() { setenv("PATH", (dir_ / "bin").c_str(), 1); }
    void path_with_stand_in() { setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1); }

    fs::path record() const { return dir_ / "record"; }

    Runtime rt_;
    fs::path dir_;
    std::optional<std::string> old_path_;
};

// One run of a power command. script_tail runs after the arguments are recorded, so the expected
// record is the same whether the script succeeds, fails or is killed. An expected_error of nullopt
// means success.
struct PowerCase {
    const char* name;
    DeviceCommand command;
    const char* script_tail;
    const char* expected_record;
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
        // The script appends, so without this the second case would read the first one's
        // "poweroff|stdin-empty" line before its own.
        fs::remove(record());
        install_systemctl(c.script_tail);
        path_with_stand_in();
        kiosk_test::LogCapture cap("debug");
        auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        // The URL has no use for a power command; the empty channel checked below shows that it
        // was not turned into a request.
        Status result = rt_.block_on(handle_command(c.command, "http://ignored.example/", tx));
        if (c.expected_error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().text(), *c.expected_error);
            // A bad exit status is a single message without a cause, unlike a systemctl that
            // cannot be started, whose error has two links.
            EXPECT_EQ(result.error().chain().size(), 1u);
        } else {
            EXPECT_TRUE(result.ok()) << result.error().text();
        }
        EXPECT_EQ(read_all(record()), c.expected_record);
        EXPECT_THAT(cap->messages(spdlog::level::info), ::testing::ElementsAre(c.info_line));
        EXPECT_EQ(rx.queued(), 0u);
    }
}

TEST_F(CommandHandlerTest, MissingSystemctlIsAFailureToRunWithTheOsCause) {
    // The bin directory stays empty in this test, so the search for systemctl ends with ENOENT,
    // whose system text is expected as the second link of the error chain.
    path_without_systemctl();
    auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    Status result = rt_.block_on(handle_command(DeviceCommand::Shutdown, "", tx));
    ASSERT_FALSE(result.ok());
    ASSERT_EQ(result.error().chain().size(), 2u);
    EXPECT_EQ(result.error().message(), "failed to run systemctl poweroff");
    EXPECT_EQ(result.error().chain()[1], std::system_category().message(ENOENT));
}

TEST_F(CommandHandlerTest, UrlChangeQueuesNavigateAndLogsIt) {
    kiosk_test::LogCapture cap("debug");
    auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    Status result = rt_.block_on(handle_command(DeviceCommand::UrlChange, "http://a.example/x", tx));
    ASSERT_TRUE(result.ok());
    // try_recv does not wait, so the request must already be queued when handle_command has
    // returned.
    EXPECT_EQ(rx.try_recv(), BidiRequest(Navigate{"http://a.example/x"}));
    EXPECT_THAT(cap->messages(spdlog::level::debug, "ruzurizura::command_handler"),
                ::testing::ElementsAre("handling UrlChange command for http://a.example/x"));
}

TEST_F(CommandHandlerTest, UrlChangeWaitsForRoomInAFullChannel) {
    auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    // Fills the channel exactly. One more blocking_send here would wait with nobody receiving.
    for (std::size_t i = 0; i < BIDI_CHANNEL_CAPACITY; ++i)
        ASSERT_TRUE(tx.blocking_send(Navigate{"queued-" + std::to_string(i)}));

    auto handle = kiosk_runtime::spawn(handle_command(DeviceCommand::UrlChange, "http://b.example/", tx), rt_.executor());
    // Gives a handler that does not wait enough time to finish and be noticed.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(handle.is_finished()) << "the handler must wait while 16 requests are queued";

    // Taking the oldest request frees one slot, which is what lets the waiting handler finish.
    // Without it the join below would not return.
    EXPECT_EQ(rx.try_recv(), BidiRequest(Navigate{"queued-0"}));
    // The handle is passed as a parameter, which is kept in the coroutine's frame, while a capture
    // would live in the temporary lambda object.
    Status result = rt_.block_on([](kiosk_runtime::JoinHandle<Status> h) -> Awaitable<Status> {
        auto outcome = co_await h.join();
        if (!outcome.joined()) co_return Error(outcome.join_error().description());
        co_return std::move(outcome.value());
    }(handle));
    EXPECT_TRUE(result.ok()) << result.error().text();
    // One request was taken out and one came in, so 16 - 1 + 1 leaves the channel full again.
    EXPECT_EQ(rx.queued(), BIDI_CHANNEL_CAPACITY);
    // Drains the channel to find the request at its end: the new one must stand behind those
    // queued before it.
    std::optional<BidiRequest> last;
    while (auto r = rx.try_recv()) last = std::move(r);
    EXPECT_EQ(last, BidiRequest(Navigate{"http://b.example/"}));
}

TEST_F(CommandHandlerTest, UrlChangeAfterTheBrowserTaskEndedFails) {
    auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
    { auto gone = std::move(rx); }
    // The receiver was moved into an inner scope and destroyed there, so the send has to fail at
    // once instead of waiting.
    Status result = rt_.block_on(handle_command(DeviceCommand::UrlChange, "http://c.example/", tx));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "BiDi task channel closed");
}

// Restart ends the whole process, so the test runs itself again as a child
// with RESTART_CHILD_VARIABLE set and looks at what the child did.
constexpr const char* RESTART_CHILD_VARIABLE = "RUZURIZURA_TEST_RESTART_CHILD";

TEST(CommandHandlerRestart, EndsTheProcessWithStatusZeroAfterItsLogLine) {
    // This branch is the child. Status 7 tells a handler that came back from one that ended the
    // process with 0.
    if (std::getenv(RESTART_CHILD_VARIABLE)) {
        ASSERT_TRUE(kiosk_runtime::log::install("", false));
        Runtime rt;
        auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        (void)rt.block_on(handle_command(DeviceCommand::Restart, "", tx));
        std::puts("handle_command returned after Restart");
        std::exit(7);
    }

    const std::string self = fs::read_symlink("/proc/self/exe");
    // env sets the variable for the child alone, and the filter limits the child to this one test.
    // The quotes keep a path with spaces in one piece.
    const std::string command = std::string("env ") + RESTART_CHILD_VARIABLE + "=1 '" + self +
                                "' --gtest_filter=CommandHandlerRestart.* 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, child)) out.append(buf, n);
    // pclose returns a wait status, not an exit code, so it goes through the W macros below.
    const int status = pclose(child);

    ASSERT_TRUE(WIFEXITED(status)) << exit_status_text(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_THAT(out, ::testing::HasSubstr("handling Restart command, exiting vornkioskd"));
    EXPECT_THAT(out, ::testing::HasSubstr(" INFO "));
    // Nothing after the command: neither the handler's return nor the end
    // of the test case.
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("returned after Restart")));
    // gtest prints this mark when a test case passes, so its absence shows that the process ended
    // inside the test body.
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("[       OK ]")));
}

}  // namespace
}  // namespace ruzurizura
