#include "task_set.hpp"

namespace ruzurizura {

Error examine_task_outcomes(std::vector<kiosk_runtime::JoinOutcome<Status>> outcomes) {
    for (auto& outcome : outcomes) {
        if (!outcome.joined()) return Error("task join error: " + outcome.join_error().description());
        if (!outcome.value().ok()) return std::move(outcome.value()).error();
    }
    return Error("all tasks exited unexpectedly");
}

}  // namespace ruzurizura
