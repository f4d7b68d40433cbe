// The clock of the tasks' pauses and waits. The windows do not choose it: the program that links
// them supplies it (src/app: the real one, ended early by a cancellation).
#pragma once

#include "workflow/support_workflow.h"

namespace tendrion {

// Shared by every task; safe to use from any thread.
[[nodiscard]] workflow::WorkflowClock& TaskClock();

}  // namespace tendrion
