// Lets another thread end a connection's waits at once: a cancelled task's connection is shut
// down instead of waiting for its reply or connect time-out.
#pragma once

#include <functional>
#include <mutex>

namespace datasnap {

class AbortSignal {
 public:
  AbortSignal() = default;
  AbortSignal(const AbortSignal&) = delete;
  AbortSignal& operator=(const AbortSignal&) = delete;

  // Shuts the attached connection down, and any attached later at once. Thread-safe; later
  // calls change nothing. Never throws.
  void Abort() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (aborted_) return;
    aborted_ = true;
    if (shutdown_) shutdown_();
  }
  [[nodiscard]] bool Aborted() const noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    return aborted_;
  }

  // For the connection: shutdown (quick, never throwing) runs on the aborting thread until
  // Detach; at once when the signal was already given. After Detach returns it never runs again.
  void Attach(std::function<void()> shutdown) {
    const std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = std::move(shutdown);
    if (aborted_) shutdown_();
  }
  void Detach() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  bool aborted_ = false;
  std::function<void()> shutdown_;
};

}  // namespace datasnap
