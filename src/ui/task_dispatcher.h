// Hands calls from a task's worker to the main window's thread through its message queue.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>

#include "workflow/task_runner.h"

namespace tendrion {

class WindowDispatcher final : public workflow::UiDispatcher {
 public:
  // The window whose procedure runs the calls (WM_TASKCALL); until then calls are dropped.
  void Attach(HWND window) { window_.store(window); }
  void Post(std::function<void()> call) override;
  // In the window procedure: runs the call the message carries and frees it. A failure goes to
  // the program-wide error box; nothing leaves the window procedure.
  static void Run(LPARAM message) noexcept;

 private:
  std::atomic<HWND> window_{nullptr};
};

}  // namespace tendrion
