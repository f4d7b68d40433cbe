#include "workflow/cancellation.h"

namespace tendrion::workflow {

void CancellationToken::Cancel() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancelled_.store(true);
  }
  changed_.notify_all();
}

bool CancellationToken::WaitFor(std::chrono::milliseconds duration) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, duration, [this] { return cancelled_.load(); });
}

}  // namespace tendrion::workflow
