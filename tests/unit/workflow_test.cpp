// The support workflow's runs against fakes: what the user sees at each step, and what a
// cancellation at each step leaves behind.
#include "workflow/support_workflow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflow_fakes.h"

namespace tendrion::workflow {
namespace {

using Events = std::vector<std::string>;
using Kind = TaskEnd::Kind;

// Each differs from the built-in defaults, so a run that ignored them would show.
const WorkflowSettings kSettings{"FIRM-42", "+36 30 111 2222", "+36 1 999 8877"};

// Selects which of the workflow's three entry points Harness::Run calls.
enum class Task { Refresh, Connect, ShowCredentials };

// Owns one script, token and set of fakes wired to a SupportWorkflow; each fake takes the script
// and the workflow takes the fakes by reference, so the members are declared in the order they
// must be built.
struct Harness {
  fake::Script script;
  CancellationToken token;
  fake::FakeLink link{script};
  fake::FakeSession session{script};
  fake::FakeView view{script};
  fake::FakeClock clock{script};
  SupportWorkflow workflow{link, session, view, clock, kSettings};

  // Links the script to the token so a fake can cancel the running task at the scripted step.
  Harness() { script.token = &token; }

  // The default target is a software desktop staff member named Alfa, which gives the client id
  // [SD]Alfa seen in request events.
  TaskEnd Run(Task task, StaffTarget target = {DeviceGroup::SoftwareDesktop, "Alfa"}) {
    switch (task) {
      case Task::Refresh:
        return workflow.Refresh(token);
      case Task::Connect:
        return workflow.Connect(target, token);
      case Task::ShowCredentials:
        break;
    }
    // Falling out of the switch reaches this call, so every control path returns a TaskEnd.
    return workflow.ShowCredentials(token);
  }
};

// The log entries for each task's first progress line; the numbers are message text ids as
// Describe prints them.
const std::string kRefreshLine = "line 64647";
const std::string kConnectLine = "line 64654";

// A successful fetch shows no box and fills the directory; the bracketed prefix of each client id
// picks its group, so [SD] and [HM] names land apart, and the UTF-8 names are kept byte for byte.
TEST(RefreshTest, AListFillsTheDirectoryWithoutABox) {
  Harness h;
  h.link.list = "[SD]Alfa\r\n[HM]B\xC3\xA9ta\r\n";
  EXPECT_EQ(h.Run(Task::Refresh), (TaskEnd{Kind::Stay, {}}));
  EXPECT_EQ(h.script.log, (Events{kRefreshLine, "list", "directory"}));
  EXPECT_EQ(h.view.directory.NamesOf(DeviceGroup::SoftwareDesktop),
            std::vector<std::string>{"Alfa"});
  EXPECT_EQ(h.view.directory.NamesOf(DeviceGroup::HardwareMobile),
            std::vector<std::string>{"B\xC3\xA9ta"});
}

// When the list can't be fetched, the progress window closes and the user is asked, with the error
// text, whether to phone. A yes reopens progress, fetches credentials and shows them with the
// central line from kSettings, and the run ends as CloseProgram.
TEST(RefreshTest, FailurePathsOfferTheTelephoneWithTheCentralLine) {
  struct Case {
    const char* name;
    bool answerYes;
    bool sessionReady;
    const char* sessionFailure;
    Kind endKind;
    const char* endMessage;
    Events tail;  // after the question
  };
  // The question carries the list failure's message as its only argument.
  const std::string ask = "ask 64643 | Connection refused by 127.0.0.1:1";
  const std::vector<Case> cases = {
      {"no", false, true, "", Kind::Stay, "", {"no"}},
      {"yes",
       true,
       true,
       "",
       Kind::CloseProgram,
       "",
       {"yes", "open progress", "session", "info 64645+64646 | +36 1 999 8877 | 123456789 | pw4u"}},
      {"yes, module missing", true, false, "", Kind::Stay, "", {"yes", "open progress", "session"}},
      {"yes, download fails",
       true,
       true,
       "Letöltési hiba",
       Kind::Failed,
       "Letöltési hiba",
       {"yes", "open progress", "session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.link.listFailure = "Connection refused by 127.0.0.1:1";
    h.view.answers = {c.answerYes};
    h.session.ready = c.sessionReady;
    h.session.failure = c.sessionFailure;
    // A session that is not ready ends as Stay without a box, while a throwing one ends as Failed
    // carrying the exception's message.
    EXPECT_EQ(h.Run(Task::Refresh), (TaskEnd{c.endKind, c.endMessage}));
    // Every case shares this prefix up to the question; only the tail after it differs.
    Events expected{kRefreshLine, "list", "close progress", ask};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(h.script.log, expected);
  }
}

// Connect fetches credentials and raises the window before it sends the request. A refusal asks
// whether to phone, and a yes sleeps 2,000 ms, raises the window again and shows the line that
// fits the target's group.
TEST(ConnectTest, EveryRoadOfTheRequest) {
  struct Case {
    const char* name;
    std::optional<DeviceGroup> group;
    const char* text;
    const char* requestFailure;
    const char* id;
    bool sessionReady;
    bool answerYes;
    Kind endKind;
    const char* endMessage;
    Events tail;  // after the connect line
  };
  const char* const refused = "NotifyCallback error";
  const std::vector<Case> cases = {
      {"accepted",
       DeviceGroup::HardwareMobile,
       "Béta",
       "",
       "123456789",
       true,
       false,
       Kind::CloseProgram,
       "",
       {"request [HM]Béta 123456789 pw4u FIRM-42"}},
      {"refused, yes, software line",
       DeviceGroup::SoftwareMobile,
       "Alfa",
       refused,
       "123456789",
       true,
       true,
       Kind::CloseProgram,
       "",
       {"request [SM]Alfa 123456789 pw4u FIRM-42", "ask 64644 | NotifyCallback error", "yes",
        "sleep 2000", "front", "info 64645+64646 | +36 30 111 2222 | 123456789 | pw4u"}},
      {"refused, yes, central line for hardware",
       DeviceGroup::HardwareDesktop,
       "Gamma",
       refused,
       "123456789",
       true,
       true,
       Kind::CloseProgram,
       "",
       {"request [HD]Gamma 123456789 pw4u FIRM-42", "ask 64644 | NotifyCallback error", "yes",
        "sleep 2000", "front", "info 64645+64646 | +36 1 999 8877 | 123456789 | pw4u"}},
      {"refused, yes, central line for other",
       DeviceGroup::OtherDesktop,
       "r12",
       refused,
       "123456789",
       true,
       true,
       Kind::CloseProgram,
       "",
       {"request [OD]r12 123456789 pw4u FIRM-42", "ask 64644 | NotifyCallback error", "yes",
        "sleep 2000", "front", "info 64645+64646 | +36 1 999 8877 | 123456789 | pw4u"}},
      {"refused, no",
       DeviceGroup::SoftwareDesktop,
       "Alfa",
       refused,
       "123456789",
       true,
       false,
       Kind::Stay,
       "",
       {"request [SD]Alfa 123456789 pw4u FIRM-42", "ask 64644 | NotifyCallback error", "no"}},
      {"refused with an empty identifier: no box",
       DeviceGroup::SoftwareDesktop,
       "Alfa",
       refused,
       "",
       true,
       true,
       Kind::Stay,
       "",
       {"request [SD]Alfa  pw4u FIRM-42"}},
      {"a group node carries its text alone",
       std::nullopt,
       "Szoftveres munkatársak",
       "",
       "123456789",
       true,
       false,
       Kind::CloseProgram,
       "",
       {"request Szoftveres munkatársak 123456789 pw4u FIRM-42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.link.requestFailure = c.requestFailure;
    // An empty session id still sends the request, but a refusal then ends as Stay without asking.
    h.session.id = c.id;
    h.view.answers = {c.answerYes};
    EXPECT_EQ(h.Run(Task::Connect, {c.group, c.text}), (TaskEnd{c.endKind, c.endMessage}));
    // The session event comes before the connect line, so a session that fails stops the task
    // before anything is shown.
    Events expected{"session", "front", kConnectLine};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(h.script.log, expected);
  }
}

// A not-ready session ends as Stay and a throwing one as Failed with its message. In both, the log
// holds only the session event, so no window is raised and no request is sent.
TEST(ConnectTest, ASessionThatFailsEndsTheRunBeforeTheServer) {
  Harness failing;
  failing.session.ready = false;
  EXPECT_EQ(failing.Run(Task::Connect), (TaskEnd{Kind::Stay, {}}));
  EXPECT_EQ(failing.script.log, (Events{"session"}));

  Harness throwing;
  throwing.session.failure = "A letöltés megszakadt";
  EXPECT_EQ(throwing.Run(Task::Connect), (TaskEnd{Kind::Failed, "A letöltés megszakadt"}));
  EXPECT_EQ(throwing.script.log, (Events{"session"}));
}

// Credentials alone are shown with text id 64646 and no phone line, and a session that is not
// ready shows nothing.
TEST(ShowCredentialsTest, ShowsTheIdentifierAndPasswordOrNothing) {
  Harness ready;
  EXPECT_EQ(ready.Run(Task::ShowCredentials), (TaskEnd{Kind::Stay, {}}));
  EXPECT_EQ(ready.script.log, (Events{"session", "front", "info 64646 | 123456789 | pw4u"}));

  Harness missing;
  missing.session.ready = false;
  EXPECT_EQ(missing.Run(Task::ShowCredentials), (TaskEnd{Kind::Stay, {}}));
  EXPECT_EQ(missing.script.log, (Events{"session"}));
}

// The user cancels at one step of one task: the task ends quietly, and nothing the user would
// see follows the cancellation (no box, no directory, no request, no pause).
TEST(CancellationTest, EachStepOfEachTaskEndsQuietly) {
  // Each case names the step where the fake cancels, and whether the list or the request fails
  // first so that its failure road is reached.
  struct Case {
    Task task;
    const char* step;
    bool listFails;     // the refresh goes down its failure road
    bool requestFails;  // the request is refused
    Events log;
  };
  const std::string askRefresh = "ask 64643 | down";
  const std::string askConnect = "ask 64644 | NotifyCallback error";
  const std::string request = "request [SD]Alfa 123456789 pw4u FIRM-42";
  const std::vector<Case> cases = {
      {Task::Refresh, "list", false, false, {kRefreshLine, "list", "cancelled"}},
      {Task::Refresh, "list", true, false, {kRefreshLine, "list", "cancelled"}},
      {Task::Refresh,
       "ask",
       true,
       false,
       {kRefreshLine, "list", "close progress", askRefresh, "cancelled"}},
      {Task::Refresh,
       "session",
       true,
       false,
       {kRefreshLine, "list", "close progress", askRefresh, "yes", "open progress", "session",
        "cancelled"}},
      {Task::Connect, "session", false, false, {"session", "cancelled"}},
      {Task::Connect,
       "request",
       false,
       false,
       {"session", "front", kConnectLine, request, "cancelled"}},
      {Task::Connect,
       "request",
       false,
       true,
       {"session", "front", kConnectLine, request, "cancelled"}},
      {Task::Connect,
       "ask",
       false,
       true,
       {"session", "front", kConnectLine, request, askConnect, "cancelled"}},
      {Task::Connect,
       "pause",
       false,
       true,
       {"session", "front", kConnectLine, request, askConnect, "yes", "sleep 2000", "cancelled"}},
      {Task::ShowCredentials, "session", false, false, {"session", "cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.task) << " at " << c.step
                                    << (c.listFails || c.requestFails ? " (failing)" : ""));
    Harness h;
    // The fake at this step logs its event, cancels the token, then throws as the real part would
    // once cancelled.
    h.script.cancelAt = c.step;
    if (c.listFails) h.link.listFailure = "down";
    if (c.requestFails) h.link.requestFailure = "NotifyCallback error";
    // A list and a yes answer are always supplied, so a run that ignored the cancellation would go
    // on and its further events would show in the log.
    h.link.list = "[SD]Alfa";
    h.view.answers = {true};
    // The fake may throw a plain socket or download error, yet the token is already cancelled by
    // then, and the expected end is Cancelled with no message.
    EXPECT_EQ(h.Run(c.task), (TaskEnd{Kind::Cancelled, {}}));
    EXPECT_EQ(h.script.log, c.log);
  }
}

// With the token cancelled before the run, the task may log at most its first progress line and
// reaches no fake.
TEST(CancellationTest, ACancelledTaskStartsNoStep) {
  for (Task task : {Task::Refresh, Task::Connect, Task::ShowCredentials}) {
    SCOPED_TRACE(static_cast<int>(task));
    Harness h;
    h.token.Cancel();
    EXPECT_EQ(h.Run(task), (TaskEnd{Kind::Cancelled, {}}));
    for (const std::string& event : h.script.log) {
      // rfind from position 0 can only match at the start, so this is a prefix test.
      EXPECT_TRUE(event.rfind("line ", 0) == 0) << event;  // at most the task's first line
    }
  }
}

// A client id puts the group's two-letter tag before the text, and a node with no group sends its
// text alone. Only the software groups get the software line from kSettings; every other group and
// a group node get the central line.
TEST(TargetTest, ClientIdAndTelephoneLine) {
  struct Case {
    std::optional<DeviceGroup> group;
    const char* text;
    const char* clientId;
    const char* line;
  };
  const std::vector<Case> cases = {
      {DeviceGroup::SoftwareDesktop, "Alfa", "[SD]Alfa", "+36 30 111 2222"},
      {DeviceGroup::SoftwareMobile, "", "[SM]", "+36 30 111 2222"},
      {DeviceGroup::HardwareDesktop, "B", "[HD]B", "+36 1 999 8877"},
      {DeviceGroup::HardwareMobile, "B", "[HM]B", "+36 1 999 8877"},
      {DeviceGroup::OtherDesktop, "r12", "[OD]r12", "+36 1 999 8877"},
      {DeviceGroup::OtherMobile, "C", "[OM]C", "+36 1 999 8877"},
      {std::nullopt, "Egyéb munkatársak", "Egyéb munkatársak", "+36 1 999 8877"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientId);
    const StaffTarget target{c.group, c.text};
    EXPECT_EQ(ClientIdOf(target), c.clientId);
    EXPECT_EQ(TelephoneLineFor(target, kSettings), c.line);
  }
}

}  // namespace
}  // namespace tendrion::workflow
