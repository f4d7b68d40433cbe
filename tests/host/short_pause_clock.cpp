// The task clock of the program's short-pause build, which the end-to-end tests run wherever the
// length of a wait is not what they look at: every pause lasts a fifth of the time asked, and a
// cancellation still ends it at once.
#include "ui/task_clock.h"

#include "workflow/cancellation.h"

namespace tendrion {
namespace {

class ShortPauseClock final : public workflow::WorkflowClock {
 public:
  void Sleep(std::chrono::milliseconds duration,
             const workflow::CancellationToken& token) override {
    if (token.WaitFor(duration / 5)) throw workflow::TaskCancelled();
  }
};

}  // namespace

workflow::WorkflowClock& TaskClock() {
  static ShortPauseClock clock;
  return clock;
}

}  // namespace tendrion
