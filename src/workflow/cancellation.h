// The cancellation of a running task: set once by the user's side, seen by the task's worker at
// its next step, and ending any wait the worker is in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace tendrion::workflow {

// Thrown on the worker when it finds its task cancelled; the task then ends quietly.
class TaskCancelled : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "The task was cancelled"; }
};

class CancellationToken {
 public:
  CancellationToken() = default;
  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  // Thread-safe; later calls change nothing.
  void Cancel();
  [[nodiscard]] bool Cancelled() const { return cancelled_.load(); }
  void ThrowIfCancelled() const {
    if (Cancelled()) throw TaskCancelled();
  }
  // Waits for the duration or until cancelled, whichever comes first. True when cancelled.
  bool WaitFor(std::chrono::milliseconds duration) const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

}  // namespace tendrion::workflow
