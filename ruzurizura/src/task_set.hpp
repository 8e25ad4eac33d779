// The daemon's task set as the main routine sees it: the outcomes of its
// tasks and what they mean for the process.
#pragma once

#include <vector>

#include "runtime_names.hpp"

namespace ruzurizura {

// The outcomes of the task set in task-set order, as the main routine
// examines them: the first failure becomes the process error.
Error examine_task_outcomes(std::vector<kiosk_runtime::JoinOutcome<Status>> outcomes);

}  // namespace ruzurizura
