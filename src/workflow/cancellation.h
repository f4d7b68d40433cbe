// The cancellation of a running task: set once by the user's side, seen by the task's worker at
// its next step, and ending any wait the worker is in.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>

namespace tendrion::workflow {

// Thrown on the worker when it finds its task cancelled; the task then ends quietly.
class TaskCancelled : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "The task was cancelled"; }
};

class CancellationToken {
 public:
  // Ends the action's turn: after its destructor has returned the action never runs again.
  class Registration {
   public:
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class CancellationToken;
    Registration(const CancellationToken& token, std::uint64_t id) : token_(token), id_(id) {}
    const CancellationToken& token_;
    std::uint64_t id_;
  };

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
  // While the registration lives, action runs once when the task is cancelled: on the
  // cancelling thread, or at once on this one when it already is. It must be quick and must not
  // throw (a connection's shutdown, say).
  [[nodiscard]] Registration OnCancel(std::function<void()> action) const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  mutable std::map<std::uint64_t, std::function<void()>> actions_;
  mutable std::uint64_t nextAction_ = 0;
  mutable std::condition_variable changed_;
};

}  // namespace tendrion::workflow
