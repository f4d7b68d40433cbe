// Fakes of the support workflow's link, session, windows and clock. They write what the
// workflow does into one event log, and each can cancel the task at a named step, then behave as
// the real part does once cancelled (a closed socket fails the call, a wait ends at once).
#pragma once

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "workflow/support_workflow.h"

namespace tendrion::workflow::fake {

inline std::string Describe(const Message& message) {
  std::string text;
  for (int id : message.textIds) {
    if (!text.empty()) text += '+';
    text += std::to_string(id);
  }
  for (const MessageArg& arg : message.args) {
    text += " | ";
    text += std::holds_alternative<std::string>(arg) ? std::get<std::string>(arg)
                                                     : std::to_string(std::get<std::int64_t>(arg));
  }
  return text;
}

struct Script {
  // The step at which the user cancels: "list", "request", "session", "ask", "info", "pause".
  std::string cancelAt;
  std::vector<std::string> log;
  CancellationToken* token = nullptr;

  // Logs the step; cancels when it is the one. True when the step was cancelled.
  bool Step(const std::string& step, const std::string& event) {
    log.push_back(event);
    if (step != cancelAt) return false;
    token->Cancel();
    log.push_back("cancelled");
    return true;
  }
};

class FakeLink final : public ServerLink {
 public:
  explicit FakeLink(Script& script) : script_(script) {}
  std::string list;
  std::string listFailure;  // thrown when not empty
  std::string requestFailure;

  std::string GetClientNameList(const CancellationToken&) override {
    // A cancelled call fails as a closed socket makes it fail.
    if (script_.Step("list", "list")) throw std::runtime_error("socket closed");
    if (!listFailure.empty()) throw std::runtime_error(listFailure);
    return list;
  }
  void SendSupportRequest(const SupportRequest& r, const CancellationToken&) override {
    if (script_.Step("request", "request " + r.clientId + " " + r.teamViewerId + " " +
                                    r.teamViewerPassword + " " + r.firmId)) {
      throw std::runtime_error("socket closed");
    }
    if (!requestFailure.empty()) throw std::runtime_error(requestFailure);
  }

 private:
  Script& script_;
};

class FakeSession final : public RemoteSession {
 public:
  explicit FakeSession(Script& script) : script_(script) {}
  bool ready = true;
  std::string id = "123456789";
  std::string password = "pw4u";
  std::string failure;  // thrown when not empty

  bool GetSessionCredentials(std::string& ID, std::string& Password,
                             const CancellationToken&) override {
    // A cancelled download fails the way an aborted transfer does.
    if (script_.Step("session", "session")) throw std::runtime_error("download aborted");
    if (!failure.empty()) throw std::runtime_error(failure);
    if (!ready) return false;
    ID = id;
    Password = password;
    return true;
  }

 private:
  Script& script_;
};

class FakeView final : public WorkflowView {
 public:
  explicit FakeView(Script& script) : script_(script) {}
  std::deque<bool> answers;  // Yes/No for each question, in order
  StaffDirectory directory;

  void OpenProgress() override { script_.log.push_back("open progress"); }
  void CloseProgress() override { script_.log.push_back("close progress"); }
  void AddLine(const Message& line) override { script_.log.push_back("line " + Describe(line)); }
  void ReplaceLastLine(const Message& line) override {
    script_.log.push_back("replace " + Describe(line));
  }
  void ShowDirectory(const StaffDirectory& shown) override {
    script_.log.push_back("directory");
    directory = shown;
  }
  bool AskYesNo(const Message& question) override {
    // A box's wait ends as the runner's does when the task is cancelled meanwhile.
    if (script_.Step("ask", "ask " + Describe(question))) script_.token->ThrowIfCancelled();
    const bool yes = answers.empty() ? false : answers.front();
    if (!answers.empty()) answers.pop_front();
    script_.log.push_back(yes ? "yes" : "no");
    return yes;
  }
  void ShowError(const Message& text) override {
    if (script_.Step("error", "error " + Describe(text))) script_.token->ThrowIfCancelled();
  }
  void ShowInformation(const Message& text) override {
    if (script_.Step("info", "info " + Describe(text))) script_.token->ThrowIfCancelled();
  }
  void BringToFront() override { script_.log.push_back("front"); }

 private:
  Script& script_;
};

// Time passes only on paper.
class FakeClock final : public WorkflowClock {
 public:
  explicit FakeClock(Script& script) : script_(script) {}
  void Sleep(std::chrono::milliseconds duration, const CancellationToken& token) override {
    if (script_.Step("pause", "sleep " + std::to_string(duration.count()))) {
      token.ThrowIfCancelled();
    }
  }

 private:
  Script& script_;
};

}  // namespace tendrion::workflow::fake
