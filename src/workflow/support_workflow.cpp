/*
 * Carries out the three runs a task performs: refreshing the staff list, sending a support request
 * for one entry, and showing the session credentials. Each run is wrapped in Guarded, which turns
 * any cancellation or exception into a TaskEnd, so no run throws. When the list fetch or the
 * request fails, the user is asked whether to fall back to a telephone call. A Yes shows a box
 * with the telephone line and the session's identifier and password, and then the program closes.
 * Checks of the token come between steps, so a cancelled run stops before it touches the view
 * again.
 */
#include "workflow/support_workflow.h"

#include <utility>

#include "workflow/text_ids.h"

namespace tendrion::workflow {

// Builds the client id by putting the category tag in front of the text. For example,
// SoftwareDesktop with text "X" gives "[SD]X". A target with no group is returned unchanged.
std::string ClientIdOf(const StaffTarget& target) {
  if (!target.group) return target.text;
  return CategoryTag(*target.group) + target.text;
}

const std::string& TelephoneLineFor(const StaffTarget& target, const WorkflowSettings& settings) {
  // FieldOf divides the group's index by two, so both SoftwareDesktop (0) and SoftwareMobile (1)
  // map to Software. A group node has no group and gets the central line.
  if (target.group && FieldOf(*target.group) == FieldGroup::Software) {
    return settings.softwareSupportLine;
  }
  return settings.centralLine;
}

SupportWorkflow::SupportWorkflow(ServerLink& link, RemoteSession& session, WorkflowView& view,
                                 WorkflowClock& clock, WorkflowSettings settings)
    : link_(link), session_(session), view_(view), clock_(clock), settings_(std::move(settings)) {}

template <typename Run>
TaskEnd SupportWorkflow::Guarded(const CancellationToken& token, Run run) {
  // The first catch handles TaskCancelled on its own, so a cancellation always ends as Cancelled
  // with no message and never as Failed.
  try {
    TaskEnd end = run();
    // Cancelled after its last step: nothing is left to do, and the user asked for quiet.
    if (end.kind == TaskEnd::Kind::Stay && token.Cancelled()) end.kind = TaskEnd::Kind::Cancelled;
    return end;
  } catch (const TaskCancelled&) {
    return {TaskEnd::Kind::Cancelled, {}};
  } catch (const std::exception& e) {
    // A failure that a cancellation caused (a closed socket, an aborted download) is no news.
    if (token.Cancelled()) return {TaskEnd::Kind::Cancelled, {}};
    return {TaskEnd::Kind::Failed, e.what()};
  }
}

TaskEnd SupportWorkflow::Refresh(const CancellationToken& token) {
  return Guarded(token, [&]() -> TaskEnd {
    // This line appears in the progress window that the runner opened before the task began.
    view_.AddLine({{IDS_REFRESH_PROGRESS}, {}});
    std::string failure;
    try {
      token.ThrowIfCancelled();
      const std::string list = link_.GetClientNameList(token);
      token.ThrowIfCancelled();
      view_.ShowDirectory(BuildStaffDirectory(list));
      return {};
    } catch (const TaskCancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A cancellation that arrives while the fetch is failing ends the run here, before any window
    // is closed or any box is shown.
    token.ThrowIfCancelled();
    // The box comes once the progress window has gone.
    view_.CloseProgress();
    // A No, like a successful fetch, leaves the main window open.
    if (!view_.AskYesNo({{IDS_REFRESH_FAILED}, {failure}})) return {};
    return TelephoneAfterFailedRefresh(token);
  });
}

TaskEnd SupportWorkflow::TelephoneAfterFailedRefresh(const CancellationToken& token) {
  // CloseProgress closed the first progress window before the question, so the credential step
  // gets a new one.
  view_.OpenProgress();
  std::string ID;
  std::string Password;
  // False means the session has already shown its own error box, so the run stays without showing
  // another.
  if (!session_.GetSessionCredentials(ID, Password, token)) return {};
  token.ThrowIfCancelled();
  view_.ShowInformation(TelephoneBox(settings_.centralLine, ID, Password));
  return {TaskEnd::Kind::CloseProgram, {}};
}

TaskEnd SupportWorkflow::Connect(const StaffTarget& target, const CancellationToken& token) {
  return Guarded(token, [&]() -> TaskEnd {
    // Both are taken from the entry the run started with.
    const std::string line = TelephoneLineFor(target, settings_);
    const std::string clientId = ClientIdOf(target);
    std::string ID;
    std::string Password;
    token.ThrowIfCancelled();
    // When this returns false, the session has already reported its error, so the run simply
    // stays.
    if (!session_.GetSessionCredentials(ID, Password, token)) return {};
    token.ThrowIfCancelled();
    view_.BringToFront();
    view_.AddLine({{IDS_CONNECT_PROGRESS}, {}});
    std::string failure;
    try {
      link_.SendSupportRequest({clientId, ID, Password, settings_.firmId}, token);
      // An accepted request ends the program.
      return {TaskEnd::Kind::CloseProgram, {}};
    } catch (const TaskCancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    token.ThrowIfCancelled();
    // When no identifier was obtained, there is nothing to read out on the phone, so no fallback
    // is offered.
    if (ID.empty()) return {};
    if (!view_.AskYesNo({{IDS_CONNECT_FAILED}, {failure}})) return {};
    return TelephoneAfterFailedRequest(line, ID, Password, token);
  });
}

TaskEnd SupportWorkflow::TelephoneAfterFailedRequest(const std::string& line, const std::string& ID,
                                                     const std::string& Password,
                                                     const CancellationToken& token) {
  // Sleep throws TaskCancelled if the task is cancelled during the pause, so the telephone box is
  // then never shown.
  clock_.Sleep(kTelephonePause, token);
  view_.BringToFront();
  view_.ShowInformation(TelephoneBox(line, ID, Password));
  return {TaskEnd::Kind::CloseProgram, {}};
}

TaskEnd SupportWorkflow::ShowCredentials(const CancellationToken& token) {
  return Guarded(token, [&]() -> TaskEnd {
    std::string ID;
    std::string Password;
    token.ThrowIfCancelled();
    if (!session_.GetSessionCredentials(ID, Password, token)) return {};
    token.ThrowIfCancelled();
    view_.BringToFront();
    view_.ShowInformation({{IDS_CREDENTIALS}, {ID, Password}});
    return {};
  });
}

Message SupportWorkflow::TelephoneBox(const std::string& line, const std::string& ID,
                                      const std::string& Password) const {
  // The two texts are joined in order. The first text's %s takes line, and the credentials text
  // takes ID and then Password.
  return {{IDS_TELEPHONE_CALL, IDS_CREDENTIALS}, {line, ID, Password}};
}

}  // namespace tendrion::workflow
