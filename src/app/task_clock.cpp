// The program's task clock: every pause lasts as long as asked, unless the task is cancelled.
#include "ui/task_clock.h"

#include "workflow/session_bridge.h"

namespace tendrion {

workflow::WorkflowClock& TaskClock() {
  static workflow::TokenClock clock;
  return clock;
}

}  // namespace tendrion
