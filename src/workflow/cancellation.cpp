/*
 * Cancel, OnCancel and each Registration's destructor share one mutex, so an action either runs
 * under that mutex or is erased before it can run. WaitFor sleeps on a condition variable that
 * Cancel wakes. Because actions run with the mutex held, they must not call back into the token.
 */
#include "workflow/cancellation.h"

namespace tendrion::workflow {

void CancellationToken::Cancel() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_.exchange(true)) return;
    // Under the lock, so that a registration that ends meanwhile waits for its action.
    for (auto& entry : actions_)
      entry.second();
    actions_.clear();
  }
  changed_.notify_all();
}

CancellationToken::Registration CancellationToken::OnCancel(std::function<void()> action) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t id = nextAction_++;
  if (cancelled_.load()) {
    action();
  } else {
    actions_.emplace(id, std::move(action));
  }
  return Registration(*this, id);
}

CancellationToken::Registration::~Registration() {
  const std::lock_guard<std::mutex> lock(token_.mutex_);
  token_.actions_.erase(id_);
}

bool CancellationToken::WaitFor(std::chrono::milliseconds duration) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, duration, [this] { return cancelled_.load(); });
}

}  // namespace tendrion::workflow
