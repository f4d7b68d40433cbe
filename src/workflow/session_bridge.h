// The remote-control session's needs met by the workflow's parts: its pauses by a clock that a
// cancellation ends, its lines, boxes and download percentage by the task's view.
#pragma once

#include <cstdint>
#include <optional>

#include "remote/session_os.h"
#include "workflow/cancellation.h"
#include "workflow/support_workflow.h"

namespace tendrion::workflow {

// Waits on the token: a cancellation ends the wait at once with TaskCancelled.
class TokenClock final : public WorkflowClock {
 public:
  void Sleep(std::chrono::milliseconds duration, const CancellationToken& token) override;
};

// The session's pauses, ended early by a cancellation (TaskCancelled).
class CancellableSessionClock final : public remote::Clock {
 public:
  CancellableSessionClock(WorkflowClock& clock, const CancellationToken& token)
      : clock_(clock), token_(token) {}
  void Sleep(std::chrono::milliseconds duration) override { clock_.Sleep(duration, token_); }

 private:
  WorkflowClock& clock_;
  const CancellationToken& token_;
};

// The string-table id of each of the session's texts.
[[nodiscard]] int SessionTextId(remote::SessionText text);

// The session's lines and boxes go to the view; the download's percentage replaces the last line
// whenever the figure changes. Each call looks at the token first, so a cancelled download stops
// with its next block of data (TaskCancelled).
class SessionViewBridge final : public remote::SessionUi {
 public:
  SessionViewBridge(WorkflowView& view, const CancellationToken& token)
      : view_(view), token_(token) {}

  void AddProgressLine(remote::SessionText text, const std::string& argument) override;
  void AddEmptyLine() override;
  void ShowError(remote::SessionText text) override;
  void ShowErrorWithReason(remote::SessionText text, const std::string& reason) override;
  void WorkBegin(std::int64_t total) override;
  void Work(std::int64_t count) override;

 private:
  WorkflowView& view_;
  const CancellationToken& token_;
  std::int32_t total_ = 0;
  std::optional<std::int64_t> shown_;
};

}  // namespace tendrion::workflow
