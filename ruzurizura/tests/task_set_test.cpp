// test-labels: unit;threads
// How the main routine reads the end of its task set: the first task to end
// decides, at once, whatever the others do.
#include <gtest/gtest.h>

#include <chrono>

#include "channel.hpp"
#include "task_set.hpp"

namespace ruzurizura {
namespace {

using namespace std::chrono_literals;
using Outcome = kiosk_runtime::JoinOutcome<Status>;

TEST(TaskEndTest, WhatAnEndedTaskMeansForTheProcess) {
    struct Case {
        const char* what;
        bool ends_with_restart;
        Outcome outcome;
        int exit_status;
        std::optional<std::string> error;
        std::optional<std::string> report;
    } cases[] = {
        {"error", false, Outcome(Status(Error("comms failed").context("outer"))), 1, "outer: comms failed",
         "comms task ended, exiting vornkioskd: outer: comms failed"},
        {"join failure", false, Outcome(kiosk_runtime::JoinError{12, false, "boom"}), 1,
         "task join error: task 12 panicked with message \"boom\"",
         "comms task ended, exiting vornkioskd: task join error: task 12 panicked with message \"boom\""},
        {"success", false, Outcome(Status{}), 1, "comms task exited unexpectedly",
         "comms task ended, exiting vornkioskd: comms task exited unexpectedly"},
        {"restart", true, Outcome(Status{}), 0, std::nullopt, std::nullopt},
        {"error of the restarting task", true, Outcome(Status(Error("BiDi task channel closed"))), 1,
         "BiDi task channel closed", "comms task ended, exiting vornkioskd: BiDi task channel closed"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonEnd end = end_after_task("comms", c.ends_with_restart, std::move(c.outcome));
        EXPECT_EQ(end.exit_status, c.exit_status);
        EXPECT_EQ(end.error ? std::optional(end.error->text()) : std::nullopt, c.error);
        EXPECT_EQ(end.report, c.report);
    }
    const DaemonEnd stopped = end_after_signal(15);
    EXPECT_EQ(stopped.exit_status, 0);
    EXPECT_FALSE(stopped.error);
}

class FirstEndTest : public ::testing::Test {
protected:
    static Awaitable<Status> runs_until_aborted() {
        co_await kiosk_runtime::sleep_for(24h);
        co_return Status{};
    }
    static Awaitable<Status> fails_after(std::chrono::milliseconds delay, std::string text) {
        co_await kiosk_runtime::sleep_for(delay);
        co_return Error(std::move(text));
    }
    static Awaitable<int> never_signalled() {
        co_await kiosk_runtime::sleep_for(24h);
        co_return 0;
    }
    static Awaitable<int> signalled_after(std::chrono::milliseconds delay) {
        co_await kiosk_runtime::sleep_for(delay);
        co_return 15;
    }
    void TearDown() override {
        for (auto& member : members_)
            if (!member.handle.is_finished()) member.handle.abort();
    }

    kiosk_runtime::Runtime rt_;
    std::vector<TaskMember> members_;
};

TEST_F(FirstEndTest, OneTaskEndingEndsTheWaitWhileTheOthersRun) {
    members_.push_back({"Firefox", kiosk_runtime::spawn(runs_until_aborted(), rt_.executor()), false});
    members_.push_back({"BiDi", kiosk_runtime::spawn(runs_until_aborted(), rt_.executor()), false});
    members_.push_back({"input forwarding", kiosk_runtime::spawn(fails_after(50ms, "input failed"), rt_.executor()),
                        false});
    DaemonEnd end = rt_.block_on(wait_for_first_end(members_, never_signalled()));
    EXPECT_EQ(end.exit_status, 1);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->text(), "input failed");
    EXPECT_EQ(end.report, "input forwarding task ended, exiting vornkioskd: input failed");
    // The handles still work for the caller.
    EXPECT_FALSE(members_[0].handle.is_finished());
    EXPECT_TRUE(members_[2].handle.is_finished());
}

TEST_F(FirstEndTest, TimeOrderNotTaskOrderAndASignalWinsOverRunningTasks) {
    members_.push_back({"Firefox", kiosk_runtime::spawn(fails_after(400ms, "later"), rt_.executor()), false});
    members_.push_back({"comms", kiosk_runtime::spawn(fails_after(20ms, "first"), rt_.executor()), true});
    DaemonEnd end = rt_.block_on(wait_for_first_end(members_, never_signalled()));
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->text(), "first");

    members_.clear();
    members_.push_back({"Firefox", kiosk_runtime::spawn(runs_until_aborted(), rt_.executor()), false});
    DaemonEnd stopped = rt_.block_on(wait_for_first_end(members_, signalled_after(20ms)));
    EXPECT_EQ(stopped.exit_status, 0);
    EXPECT_FALSE(stopped.error);
}

}  // namespace
}  // namespace ruzurizura
