// The support workflow: the refresh of the staff directory, the connect run, the show-credentials
// run and the two telephone fallbacks, over small interfaces to the server link, the remote
// session, the windows and a clock. Runs on a task's worker thread; every call into the windows
// goes through WorkflowView, which hands it to the user-interface thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/support_request.h"
#include "workflow/cancellation.h"
#include "workflow/staff_directory.h"

namespace tendrion::workflow {

// One value of a message: text for %s, a number for %d.
using MessageArg = std::variant<std::string, std::int64_t>;

// A text from the program's string table: the texts of textIds joined, then formatted with
// args, in order.
struct Message {
  std::vector<int> textIds;
  std::vector<MessageArg> args;

  friend bool operator==(const Message&, const Message&) = default;
};

// The support server as the workflow uses it. Both calls open the connection and close it on
// every path, and throw std::exception with a message fit for the user on any failure.
class ServerLink {
 public:
  virtual ~ServerLink() = default;
  [[nodiscard]] virtual std::string GetClientNameList(const CancellationToken& token) = 0;
  virtual void SendSupportRequest(const SupportRequest& request,
                                  const CancellationToken& token) = 0;
};

// The remote-control session: true with the identifier and the password, or false after its own
// error box. May throw std::exception (a failed download); throws TaskCancelled when cancelled.
class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  virtual bool GetSessionCredentials(std::string& ID, std::string& Password,
                                     const CancellationToken& token) = 0;
};

// The windows, seen from the worker. Lines and the directory are handed over without waiting;
// boxes wait for the user. A box's wait ends with TaskCancelled when the task is cancelled.
class WorkflowView {
 public:
  virtual ~WorkflowView() = default;
  // A progress window for the task (the runner opens the first one; the fallback after a failed
  // refresh opens a fresh one), and its end.
  virtual void OpenProgress() = 0;
  virtual void CloseProgress() = 0;
  virtual void AddLine(const Message& line) = 0;
  virtual void ReplaceLastLine(const Message& line) = 0;
  virtual void ShowDirectory(const StaffDirectory& directory) = 0;
  // An error box with Yes and No, Yes the default. True for Yes.
  virtual bool AskYesNo(const Message& question) = 0;
  virtual void ShowError(const Message& text) = 0;
  virtual void ShowInformation(const Message& text) = 0;
  virtual void BringToFront() = 0;
};

// Pauses that the user waits out; the wait ends early when the task is cancelled.
class WorkflowClock {
 public:
  virtual ~WorkflowClock() = default;
  // Throws TaskCancelled when the task is (or becomes) cancelled.
  virtual void Sleep(std::chrono::milliseconds duration, const CancellationToken& token) = 0;
};

// How a task ended, as the main window acts on it.
struct TaskEnd {
  enum class Kind {
    Stay,          // the main window stays open
    CloseProgram,  // an accepted request or a completed telephone fallback: the program ends
    Cancelled,     // quietly: no box
    Failed,        // a failure no step handles: the program-wide error box shows message
  };
  Kind kind = Kind::Stay;
  std::string message;

  friend bool operator==(const TaskEnd&, const TaskEnd&) = default;
};

struct WorkflowSettings {
  std::string firmId;
  std::string softwareSupportLine;
  std::string centralLine;
};

// The staff entry a connect run addresses: its device group (none for a group node) and its text.
struct StaffTarget {
  std::optional<DeviceGroup> group;
  std::string text;
};

// The client id the server knows the entry by: the category tag followed by the name; a group
// node has no tag and is addressed by its text alone.
[[nodiscard]] std::string ClientIdOf(const StaffTarget& target);
// The software support line for the software field, the central line otherwise.
[[nodiscard]] const std::string& TelephoneLineFor(const StaffTarget& target,
                                                  const WorkflowSettings& settings);
// After a failed request the user gets this moment before the telephone box.
inline constexpr std::chrono::milliseconds kTelephonePause{2000};

class SupportWorkflow {
 public:
  SupportWorkflow(ServerLink& link, RemoteSession& session, WorkflowView& view,
                  WorkflowClock& clock, WorkflowSettings settings);

  // Each run catches everything: it never throws.
  [[nodiscard]] TaskEnd Refresh(const CancellationToken& token);
  [[nodiscard]] TaskEnd Connect(const StaffTarget& target, const CancellationToken& token);
  [[nodiscard]] TaskEnd ShowCredentials(const CancellationToken& token);

 private:
  template <typename Run>
  TaskEnd Guarded(const CancellationToken& token, Run run);
  TaskEnd TelephoneAfterFailedRefresh(const CancellationToken& token);
  TaskEnd TelephoneAfterFailedRequest(const std::string& line, const std::string& ID,
                                      const std::string& Password, const CancellationToken& token);
  [[nodiscard]] Message TelephoneBox(const std::string& line, const std::string& ID,
                                     const std::string& Password) const;

  ServerLink& link_;
  RemoteSession& session_;
  WorkflowView& view_;
  WorkflowClock& clock_;
  WorkflowSettings settings_;
};

}  // namespace tendrion::workflow
