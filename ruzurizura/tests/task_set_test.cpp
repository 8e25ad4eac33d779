// How the main routine reads the outcomes of its task set.
#include <gtest/gtest.h>

#include "task_set.hpp"

namespace {

TEST(TaskOutcomeTest, FirstFailureInTaskOrderWins) {
    using Outcome = kiosk_runtime::JoinOutcome<kiosk_runtime::Status>;
    std::vector<Outcome> outcomes;
    outcomes.emplace_back(kiosk_runtime::Status{});
    outcomes.emplace_back(kiosk_runtime::Status{});
    outcomes.emplace_back(kiosk_runtime::Status(kiosk_runtime::Error("comms failed")));
    outcomes.emplace_back(kiosk_runtime::Status(kiosk_runtime::Error("input failed")));
    EXPECT_EQ(ruzurizura::examine_task_outcomes(std::move(outcomes)).text(), "comms failed");

    std::vector<Outcome> joins;
    joins.emplace_back(kiosk_runtime::Status{});
    joins.emplace_back(kiosk_runtime::JoinError{12, false, "boom"});
    joins.emplace_back(kiosk_runtime::Status(kiosk_runtime::Error("later")));
    EXPECT_EQ(ruzurizura::examine_task_outcomes(std::move(joins)).text(),
              "task join error: task 12 panicked with message \"boom\"");

    std::vector<Outcome> fine(4, Outcome(kiosk_runtime::Status{}));
    EXPECT_EQ(ruzurizura::examine_task_outcomes(std::move(fine)).text(), "all tasks exited unexpectedly");
}

}  // namespace
