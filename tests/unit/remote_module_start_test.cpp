/*
 * Drives GetSessionCredentials against a fake system to pin down how a session is opened: an
 * already open module window is read, otherwise the module is checked or downloaded and verified,
 * a conflicting client is stopped, the module is started directly or through a batch file, and its
 * window is searched for so that the identifier and password can be read from its two edit fields.
 * Each test builds a FakeSystem, runs the call and compares what the fakes recorded: log events,
 * starts, stop commands, sleeps, file holds and ui errors. The fixture signs kModule by the pinned
 * signer and pins that signer in its settings, so only that content verifies unless a case adds
 * signatures or changes the pins. Tests with several cases build a fresh FakeSystem per case so
 * that no recorded state carries over between them. RestartClientWhenClientsEnded is also tested
 * on its own at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/session_credentials.h"
#include "remote_fakes.h"

namespace tendrion::remote {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

constexpr const char* kUrl = "https://files.example/software/TendrionTV90.exe";
const std::string kModulePath = "C:\\Temp\\Qel\\TendrionTV90.exe";
// The download is written to kPartialPath beside the module and moved to kModulePath only once
// complete, as the download test's log shows.
const std::string kPartialPath = "C:\\Temp\\Qel\\TendrionTV90.exe.download";
const std::string kBatchPath = "C:\\Temp\\Qel\\TendrionTV.bat";
const std::string kClientPath = "C:\\TV\\TeamViewer.exe";
// Module contents are plain strings: the fake files store them and the fake digest and signature
// tables key on them. kForged has no signature entry, so it can pass only through a matching
// digest.
const std::string kModule = "MZ the vendor's module";
const std::string kForged = "MZ somebody else's file";
// Two 64-character signer identities that differ only in their letter; pins are compared with the
// signer that the fake signature table reports.
const std::string kVendorSigner(64, 'a');
const std::string kOtherSigner(64, 'b');
// Prefix of each logged stop command; the conflict test expects it for five process names, each
// run minimized (show=6) and waited for.
const std::string kTaskkill = "run \"C:\\Windows\\System32\\taskkill.exe\" /im ";

// Signatures live in each system's own file table, so every fresh FakeSystem needs this call
// before the module can verify.
void SignModule(fake::FakeFiles& files) {
  files.signatures[kModule] = {TrustStatus::kValid, kVendorSigner};
}

// The fixture's system starts with a signed module table but no module file, no client and no
// window. The helpers add each piece, and Run calls the function with the shared settings, filling
// id and password.
class SessionStart : public testing::Test {
 protected:
  SessionStart() { SignModule(system.files); }

  void ModulePresent(const std::string& content = kModule) {
    system.files.files[kModulePath] = content;
  }
  // The module's window with its identifier and password, found after hiddenForLookups
  // lookups of its title.
  void ModuleWindow(int hiddenForLookups) {
    const WindowId window = system.windows.AddTopLevel("Távsegítség", hiddenForLookups);
    system.windows.AddChild(window, "Edit", "123 456 789");
    system.windows.AddChild(window, "Edit", "secret");
  }
  // The process list shows the client beside an unrelated process. In these tests, versions 10, 11
  // and 15 are stopped as conflicting, while 9 is not stopped but is restarted through the batch
  // file.
  void ClientRunning(int majorVersion) {
    system.processes.lists = {{"C:\\Windows\\explorer.exe", kClientPath}};
    system.processes.versions[kClientPath] = majorVersion;
  }
  // Outcome fields as the tests use them: the body, a declared size, a chunk size and an optional
  // byte count after which the download breaks off. With -1 the begin reports the body's length,
  // so kForged's 23 bytes in chunks of 16 log work begin 23, work 16 and work 23.
  fake::FakeDownloader::Outcome Serves(const std::string& body) {
    return {body, -1, 16, std::nullopt};
  }
  bool Run() { return GetSessionCredentials(system.services, settings, id, password); }

  // The settings pin the vendor signer and no digest; id and password receive what is read from
  // the window's edit fields.
  fake::FakeSystem system;
  SessionSettings settings{kUrl, "", {kVendorSigner}};
  std::string id;
  std::string password;
};

TEST_F(SessionStart, AnOpenWindowIsReadWithoutStartingAnything) {
  ModulePresent();
  ModuleWindow(0);

  ASSERT_TRUE(Run());
  // The spaces of the identifier's field are dropped: "123 456 789" is returned as "123456789".
  EXPECT_EQ(id, "123456789");
  EXPECT_EQ(password, "secret");
  // One pause of the window search, one of the capture; no line, no file, no start.
  EXPECT_EQ(system.log.Events(), Events{"sleep 100 x2"});
  // The process list is read once even here, before the first search, to learn whether a
  // conflicting client runs; nothing is stopped or started.
  EXPECT_EQ(system.processes.listCalls, 1);
  // The single lookup happens while the module file is held open once, and openHolds 0 shows that
  // the hold is released by the end.
  EXPECT_EQ(system.windows.holdsAtLookups, std::vector<int>{1});
  EXPECT_EQ(system.files.openHolds, 0);
}

// Only the verified module's own window is read: a window of the same title that another
// program shows is passed over, before the start and after it.
TEST_F(SessionStart, AWindowOfAnotherProgramIsNeverRead) {
  // Each impostor window is found at once, while the module's own window stays hidden, so which
  // window is read can depend only on the process behind it.
  const struct {
    const char* name;
    bool modulePresent;
    std::string impostorPath;
  } cases[] = {
      {"no module yet", false, "C:\\Users\\x\\Downloads\\fake.exe"},
      {"module present", true, "C:\\Users\\x\\Downloads\\fake.exe"},
      {"a copy of the module elsewhere", true, "C:\\Temp\\TendrionTV90.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeSystem fresh;
    SignModule(fresh.files);
    if (c.modulePresent) fresh.files.files[kModulePath] = kModule;
    fresh.downloader.outcomes = {Serves(kModule)};
    const WindowId impostor = fresh.windows.AddTopLevel("Távsegítség", 0, c.impostorPath);
    fresh.windows.AddChild(impostor, "Edit", "666 666 666");
    fresh.windows.AddChild(impostor, "Edit", "stolen");
    // Hidden for 24 lookups: the first search's 20 plus four more, so the module must be started
    // before its window appears.
    const WindowId module = fresh.windows.AddTopLevel("Távsegítség", 24);
    fresh.windows.AddChild(module, "Edit", "123 456 789");
    fresh.windows.AddChild(module, "Edit", "secret");

    ASSERT_TRUE(GetSessionCredentials(fresh.services, settings, id, password));
    EXPECT_EQ(id, "123456789");
    EXPECT_EQ(password, "secret");
    EXPECT_EQ(fresh.windows.Reads(impostor + 1), 0);
    // The module is started exactly once in every case, even when a same-titled window or a copy
    // of the module at another path was already showing.
    EXPECT_EQ(fresh.processes.starts,
              (std::vector<fake::FakeProcesses::Start>{{kModulePath, kShowNormal}}));
  }
}

TEST_F(SessionStart, WithoutClientOrWindowThePresentModuleStartsDirectly) {
  ModulePresent();
  ModuleWindow(25);  // shows in the 6th attempt of the second search

  ASSERT_TRUE(Run());
  EXPECT_EQ(id, "123456789");
  // 20 pauses of the first search come first, then the check and the direct start shown normally
  // (show=1). Six search pauses plus the capture pause make x7.
  EXPECT_EQ(system.log.Events(), (Events{
                                     "sleep 100 x20",
                                     "line CheckingModule " + kModulePath,
                                     "line ModuleAvailable",
                                     "line StartingModule",
                                     "start " + kModulePath + " show=1",
                                     "bring to front",
                                     "line SearchingWindow",
                                     "sleep 100 x7",
                                 }));
  // No client runs, so there is neither a batch file nor any stop command.
  EXPECT_FALSE(system.files.FileExists(kBatchPath));
  EXPECT_TRUE(system.processes.commands.empty());
  // Held from its verification until its window showed: what ran is what was verified.
  EXPECT_EQ(system.processes.holdsAtStarts, std::vector<int>{1});
  EXPECT_EQ(system.windows.holdsAtLookups, std::vector<int>(system.windows.lookups.size(), 1));
  EXPECT_EQ(system.files.openHolds, 0);
}

TEST_F(SessionStart, AMissingModuleIsDownloadedBesideItAndMovedInPlace) {
  // Hidden for 21 lookups: the first search uses 20 and the second finds the window at its second
  // attempt, so two search pauses plus the capture pause give x3.
  ModuleWindow(21);
  // Declared size 0 and chunks of 10 over the 22-byte module give work begin 0, then 10, 20 and
  // 22.
  system.downloader.outcomes = {{kModule, 0, 10, std::nullopt}};

  ASSERT_TRUE(Run());
  EXPECT_EQ(system.log.Events(), (Events{
                                     "sleep 100 x20",
                                     "line CheckingModule " + kModulePath,
                                     "line DownloadingModule",
                                     "line (empty)",
                                     "download " + std::string(kUrl) + " -> " + kPartialPath,
                                     "work begin 0",
                                     "work 10",
                                     "work 20",
                                     "work 22",
                                     "move " + kPartialPath + " -> " + kModulePath,
                                     "line StartingModule",
                                     "start " + kModulePath + " show=1",
                                     "bring to front",
                                     "line SearchingWindow",
                                     "sleep 100 x3",
                                 }));
  EXPECT_EQ(system.processes.holdsAtStarts, std::vector<int>{1});
  // The progress window itself follows the download.
  EXPECT_EQ(system.downloader.observers, (std::vector<const DownloadObserver*>{&system.ui}));
  // Only the module is left: the partial file was moved into place, not copied.
  EXPECT_EQ(system.files.files, (std::map<std::string, std::string>{{kModulePath, kModule}}));
}

TEST_F(SessionStart, SearchesTwentyThenTwoHundredAttemptsForTheWindow) {
  ModulePresent();

  // No window ever shows, so both searches run out before WindowNotAvailable is reported.
  EXPECT_FALSE(Run());
  EXPECT_EQ(system.ui.errors, std::vector<SessionText>{SessionText::WindowNotAvailable});
  // 220 pauses of 100 ms: 20 from the first search and 200 from the second; with two titles per
  // attempt they give the 440 lookups below.
  EXPECT_EQ(system.clock.sleeps, std::vector<std::chrono::milliseconds>(220, 100ms));
  EXPECT_EQ(system.log.Events().back(), "error WindowNotAvailable");
  // Every attempt asks for the module's title first, then the client's.
  ASSERT_EQ(system.windows.lookups.size(), 440u);
  for (std::size_t i = 0; i < 440; i += 2) {
    EXPECT_EQ(system.windows.lookups[i], "Távsegítség");
    EXPECT_EQ(system.windows.lookups[i + 1], "TeamViewer");
  }
}

// Each check that finds a conflicting client sends five stop commands and pauses 2000 ms before
// checking again, for at most four checks.
TEST_F(SessionStart, AConflictingClientIsCheckedAtMostFourTimes) {
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> lists;
    int checks;
  } cases[] = {
      {"stays", {{kClientPath}}, 4},
      {"gone at the third check", {{kClientPath}, {kClientPath}, {}}, 3},
      {"an old one at the second check", {{kClientPath}, {"C:\\Old\\TeamViewer.exe"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeSystem fresh;
    SignModule(fresh.files);
    fresh.files.files[kModulePath] = kModule;
    // lists holds successive process lists; in the first case its single entry serves all four
    // checks, since all four stop the client.
    fresh.processes.lists.assign(c.lists.begin(), c.lists.end());
    fresh.processes.versions[kClientPath] = 10;
    const WindowId window = fresh.windows.AddTopLevel("Távsegítség");
    fresh.windows.AddChild(window, "Edit", "1");
    fresh.windows.AddChild(window, "Edit", "2");

    ASSERT_TRUE(GetSessionCredentials(fresh.services, settings, id, password));
    EXPECT_EQ(fresh.processes.listCalls, c.checks);
    // If the last list still shows the client, every check stops it: 4 stops, 20 commands and four
    // 2000 ms pauses. Otherwise the final check finds nothing to stop, so "gone at the third
    // check" gives 2 stops and 10 commands.
    const int stops = c.lists.size() > 1 ? c.checks - 1 : c.checks;
    EXPECT_EQ(fresh.processes.commands.size(), 5u * stops);
    EXPECT_EQ(std::count(fresh.clock.sleeps.begin(), fresh.clock.sleeps.end(), 2000ms), stops);
  }
}

// The open window may belong to the stopped client: the module is started again all the same,
// through the batch file that brings the client back afterwards. The client is stopped only
// once the module is known to be there and verified.
TEST_F(SessionStart, AfterAConflictTheFirstSearchIsSkippedAndTheBatchFileStartsTheModule) {
  ModulePresent();
  ModuleWindow(0);
  ClientRunning(11);
  system.processes.lists.push_back({});  // stopped at the first go

  ASSERT_TRUE(Run());
  EXPECT_EQ(system.processes.listCalls, 2);
  // There are no first-search pauses: with a conflicting client the module is checked at once, the
  // client is stopped, and the batch file is written and started minimized (show=6).
  EXPECT_EQ(system.log.Events(), (Events{
                                     "line CheckingModule " + kModulePath,
                                     "line ModuleAvailable",
                                     kTaskkill + "TeamViewer_Desktop.exe /f show=6 wait",
                                     kTaskkill + "TeamViewer.exe /f show=6 wait",
                                     kTaskkill + "tv_w32.exe /f show=6 wait",
                                     kTaskkill + "tv_x64.exe /f show=6 wait",
                                     kTaskkill + "TeamViewer_Service.exe /f show=6 wait",
                                     "sleep 2000",
                                     "line StartingModule",
                                     "write " + kBatchPath,
                                     "start " + kBatchPath + " show=6",
                                     "bring to front",
                                     "line SearchingWindow",
                                     "sleep 100 x2",
                                 }));
  // The module's title is found at its first lookup, so the client's title is never asked for.
  EXPECT_EQ(system.windows.lookups, std::vector<std::string>{"Távsegítség"});
  // The written batch equals what RestartBatchFile builds for the system folder and the client's
  // path.
  EXPECT_EQ(system.files.files[kBatchPath],
            RestartBatchFile(system.files, "C:\\Windows\\System32", kClientPath));
  EXPECT_EQ(system.processes.holdsAtStarts, std::vector<int>{1});
}

TEST_F(SessionStart, AnOldClientWithoutWindowIsRestartedThroughTheBatchFile) {
  ModulePresent();
  // The window stays hidden through the first search's 20 lookups, so it is found only after the
  // batch start.
  ModuleWindow(20);
  ClientRunning(9);

  ASSERT_TRUE(Run());
  // Version 9 gets no stop command, yet the start still goes through the batch file, minimized.
  EXPECT_TRUE(system.processes.commands.empty());
  EXPECT_EQ(system.processes.listCalls, 1);
  EXPECT_EQ(system.processes.starts,
            (std::vector<fake::FakeProcesses::Start>{{kBatchPath, kShowMinimized}}));
  // The batch file contains the client's path in quotes, ending a CRLF line.
  EXPECT_NE(system.files.files[kBatchPath].find("\"" + kClientPath + "\"\r\n"), std::string::npos);
}

// A module that cannot be had leaves the customer's own client running: it is fetched and
// verified before anything is stopped.
TEST_F(SessionStart, AClientIsStoppedOnlyAfterTheModuleHasBeenVerified) {
  const struct {
    const char* name;
    std::optional<std::size_t> failAfter;
    std::string served;
  } cases[] = {
      {"refused", std::nullopt, kForged},
      {"download broken off", 10, kModule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeSystem fresh;
    SignModule(fresh.files);
    fresh.processes.lists = {{kClientPath}};
    fresh.processes.versions[kClientPath] = 15;
    // Declared size -1 and chunks of 4. A failAfter of 10 breaks the download off after 10 bytes,
    // and that surfaces as a runtime_error rather than a ui error.
    fresh.downloader.outcomes = {{c.served, -1, 4, c.failAfter}};

    if (c.failAfter) {
      EXPECT_THROW((void)GetSessionCredentials(fresh.services, settings, id, password),
                   std::runtime_error);
    } else {
      EXPECT_FALSE(GetSessionCredentials(fresh.services, settings, id, password));
      EXPECT_EQ(fresh.ui.errors, std::vector<SessionText>{SessionText::ModuleNotAuthentic});
    }
    // Neither case reaches a stop command or any start, so the client keeps running.
    EXPECT_TRUE(fresh.processes.commands.empty());
    EXPECT_TRUE(fresh.processes.starts.empty());
  }
}

// Once the client has been stopped, a step that fails brings it back as the batch file would
// have, from the path it ran from, provided that still is its executable; a start that fails
// says so at once with the system's reason instead of waiting for a window.
TEST_F(SessionStart, AFailureAfterTheStopStartsTheClientAgain) {
  const std::string reason = "The system cannot find the file specified.";
  const struct {
    const char* name;
    bool conflicting;
    bool failWrite;
    bool clientGone;
    bool thrown;
    std::vector<fake::FakeProcesses::Start> starts;
  } cases[] = {
      {"the batch file does not start", true, false, false, false, {{kClientPath, kShowNormal}}},
      {"the batch file cannot be written", true, true, false, true, {{kClientPath, kShowNormal}}},
      {"the client's file is gone", true, false, true, false, {}},
      {"the module does not start, nothing was stopped", false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeSystem fresh;
    SignModule(fresh.files);
    fresh.files.files[kModulePath] = kModule;
    // Without the client's file the restart is skipped: only a path that still holds the client is
    // started again.
    if (!c.clientGone) fresh.files.files[kClientPath] = "MZ client";
    // Version 0 leaves the client unstopped, so the last case starts the module directly.
    fresh.processes.versions[kClientPath] = c.conflicting ? 15 : 0;
    if (c.failWrite) fresh.files.failingWrites.insert(kBatchPath);
    // The failing start is the batch file when a client was stopped, otherwise the direct module
    // start.
    fresh.processes.failingStarts[c.conflicting ? kBatchPath : kModulePath] = reason;
    fresh.processes.lists = c.conflicting ? std::deque<std::vector<std::string>>{{kClientPath}, {}}
                                          : std::deque<std::vector<std::string>>{{}};

    if (c.thrown) {
      EXPECT_THROW((void)GetSessionCredentials(fresh.services, settings, id, password),
                   std::runtime_error);
      EXPECT_TRUE(fresh.ui.errors.empty());
    } else {
      EXPECT_FALSE(GetSessionCredentials(fresh.services, settings, id, password));
      EXPECT_EQ(fresh.ui.errors, std::vector<SessionText>{SessionText::ModuleStartFailed});
      EXPECT_EQ(fresh.ui.reasons, std::vector<std::string>{reason});
    }
    // The client is restarted, shown normally, only when it was stopped and its file exists,
    // including the case where the batch write threw.
    EXPECT_EQ(fresh.processes.starts, c.starts);
    // Reported at once: no search for a window that cannot come.
    EXPECT_EQ(fresh.windows.lookups.size(), c.conflicting ? 0u : 40u);
  }
}

// A task cancelled in the pause after a stop command (or in any later pause before the start)
// ends there, and the client that was stopped runs again.
TEST_F(SessionStart, ACancelAfterTheStopStartsTheClientAgain) {
  for (std::size_t pause : {0u, 1u}) {
    SCOPED_TRACE(pause);
    fake::FakeSystem fresh;
    SignModule(fresh.files);
    fresh.files.files[kModulePath] = kModule;
    fresh.files.files[kClientPath] = "MZ client";
    fresh.processes.versions[kClientPath] = 15;
    // The client shows at two checks, so there are two 2000 ms stop pauses; cancellation hits the
    // first (pause 0) or the second (pause 1).
    fresh.processes.lists = {{kClientPath}, {kClientPath}, {}};
    fresh.clock.cancelAtSleep = pause;

    // The cancellation propagates as fake::Cancelled, yet the client is still started again and no
    // error is shown.
    EXPECT_THROW((void)GetSessionCredentials(fresh.services, settings, id, password),
                 fake::Cancelled);
    EXPECT_EQ(fresh.processes.starts,
              (std::vector<fake::FakeProcesses::Start>{{kClientPath, kShowNormal}}));
    EXPECT_TRUE(fresh.ui.errors.empty());
  }
}

// Upper-cases byte by byte; passing each byte as unsigned char keeps std::toupper defined for
// bytes above 127. The tests use it to show that digests and signer pins match regardless of case.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

TEST_F(SessionStart, OnlyAVerifiedModuleIsStarted) {
  const std::string moduleDigest = fake::FakeDigest(kModule);
  const std::string kOtherSigned = "MZ signed by someone else";
  const std::string kRevoked = "MZ signed with a revoked certificate";
  const std::string kOffline = "MZ signed, revocation server unreachable";
  const std::string kBroken = "MZ signed by the vendor, then changed";
  const std::vector<std::string> vendor{kVendorSigner};
  const std::vector<std::string> none;
  // A module is accepted when either pin matches: its digest equals expectedSha256 in any case, or
  // its signer is one of the pinned signers. With no pin at all nothing is accepted. A present
  // module that fails is replaced by a single download, which must pass the same check.
  const struct {
    const char* name;
    std::string expectedSha256;
    std::vector<std::string> signers;
    std::optional<std::string> present;
    std::optional<std::string> served;
    bool unreadablePresent;
    bool started;
  } cases[] = {
      {"present, its digest in upper case",
       Upper(fake::FakeDigest(kForged)),
       none,
       kForged,
       {},
       false,
       true},
      {"present with another digest, fetched afresh", moduleDigest, none, kForged, kModule, false,
       true},
      {"present but unreadable, fetched afresh", moduleDigest, none, kModule, kModule, true, true},
      {"fetched with another digest", moduleDigest, none, {}, kForged, false, false},
      {"present and fetched with another digest", moduleDigest, none, kForged, kForged, false,
       false},
      {"signed by the vendor but no signer pinned", fake::FakeDigest("x"), none, kModule, kModule,
       false, false},
      {"no pin at all", "", none, kModule, kModule, false, false},
      {"present and signed by the pinned signer", "", vendor, kModule, {}, false, true},
      {"one of two pinned signers", "", {kOtherSigner, kVendorSigner}, kModule, {}, false, true},
      {"pinned signer in upper case", "", {Upper(kVendorSigner)}, kModule, {}, false, true},
      {"either pin will do", fake::FakeDigest("x"), vendor, kModule, {}, false, true},
      {"present unsigned, fetched signed", "", vendor, kForged, kModule, false, true},
      {"fetched unsigned", "", vendor, {}, kForged, false, false},
      {"fetched signed by another publisher", "", vendor, {}, kOtherSigned, false, false},
      {"a revoked certificate", "", vendor, {}, kRevoked, false, false},
      {"revocation server unreachable", "", vendor, {}, kOffline, false, true},
      {"a signature that no longer matches", "", vendor, {}, kBroken, false, false},
      {"present and fetched unsigned", "", vendor, kForged, kForged, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeSystem fresh;
    SignModule(fresh.files);
    // Extra signature states: another signer, a revoked certificate and a refused signature fail,
    // while an unknown revocation status from the pinned signer is accepted.
    fresh.files.signatures[kOtherSigned] = {TrustStatus::kValid, kOtherSigner};
    fresh.files.signatures[kRevoked] = {TrustStatus::kRevoked, kVendorSigner};
    fresh.files.signatures[kOffline] = {TrustStatus::kRevocationUnknown, kVendorSigner};
    fresh.files.signatures[kBroken] = {TrustStatus::kRefused, kVendorSigner};
    if (c.present) fresh.files.files[kModulePath] = *c.present;
    if (c.unreadablePresent) fresh.files.unreadable.insert(kModulePath);
    if (c.served) fresh.downloader.outcomes.push_back(Serves(*c.served));
    // The window shows only after the first search's 20 lookups, so each successful case must have
    // started the module.
    const WindowId window = fresh.windows.AddTopLevel("Távsegítség", 20);
    fresh.windows.AddChild(window, "Edit", "1");
    fresh.windows.AddChild(window, "Edit", "2");
    const SessionSettings verified{kUrl, c.expectedSha256, c.signers};

    EXPECT_EQ(GetSessionCredentials(fresh.services, verified, id, password), c.started);
    // There is exactly one download when the present module is missing, unreadable or rejected,
    // and none otherwise.
    EXPECT_EQ(fresh.downloader.urls.size(), c.served ? 1u : 0u);
    EXPECT_FALSE(fresh.files.FileExists(kPartialPath));
    if (c.started) {
      EXPECT_TRUE(fresh.ui.errors.empty());
      // After success the module path holds the downloaded content if there was a download,
      // otherwise the content that was already present.
      EXPECT_EQ(fresh.files.files[kModulePath], c.served.value_or(c.present.value_or("")));
      EXPECT_EQ(fresh.processes.starts,
                (std::vector<fake::FakeProcesses::Start>{{kModulePath, kShowNormal}}));
    } else {
      EXPECT_EQ(fresh.ui.errors, std::vector<SessionText>{SessionText::ModuleNotAuthentic});
      // A rejected module is removed, so nothing unverified is left at the module path.
      EXPECT_FALSE(fresh.files.FileExists(kModulePath));
      EXPECT_TRUE(fresh.processes.starts.empty());
      EXPECT_EQ(fresh.windows.lookups.size(), 40u) << "searched after the failure";
    }
  }
}

TEST_F(SessionStart, AReplacedModuleThatFailsAgainIsRemovedAndReported) {
  ModulePresent(kForged);
  system.downloader.outcomes = {Serves(kForged)};
  // Neither the present nor the served content has this digest, and kForged carries no signature,
  // so both are rejected.
  settings.expectedSha256 = fake::FakeDigest(kModule);

  EXPECT_FALSE(Run());
  // The present module is removed before the download; the download is moved in place and only
  // then checked, then removed and reported.
  EXPECT_EQ(system.log.Events(), (Events{
                                     "sleep 100 x20",
                                     "line CheckingModule " + kModulePath,
                                     "remove " + kModulePath,
                                     "line DownloadingModule",
                                     "line (empty)",
                                     "download " + std::string(kUrl) + " -> " + kPartialPath,
                                     "work begin 23",
                                     "work 16",
                                     "work 23",
                                     "move " + kPartialPath + " -> " + kModulePath,
                                     "remove " + kModulePath,
                                     "error ModuleNotAuthentic",
                                 }));
}

TEST_F(SessionStart, AFailedDownloadLeavesNoFileAndPropagates) {
  const struct {
    const char* name;
    std::optional<std::string> present;
    std::optional<std::size_t> failAfter;
    bool failMove = false;
  } cases[] = {
      {"refused at once", {}, 0},
      {"broken off", {}, 10},
      {"after removing an unsigned module", kForged, 10},
      {"not moved in place", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeSystem fresh;
    SignModule(fresh.files);
    if (c.present) fresh.files.files[kModulePath] = *c.present;
    fresh.files.failMoves = c.failMove;
    // The module itself would verify, so each failure comes from the download or the move.
    fresh.downloader.outcomes = {{kModule, -1, 4, c.failAfter}};

    EXPECT_THROW((void)GetSessionCredentials(fresh.services, settings, id, password),
                 std::runtime_error);
    // Every case ends with no file at all, including the one whose present module was removed, and
    // the last action removes the partial file.
    EXPECT_TRUE(fresh.files.files.empty());
    EXPECT_EQ(fresh.log.Events().back(), "remove " + kPartialPath);
    EXPECT_TRUE(fresh.processes.starts.empty());
    EXPECT_TRUE(fresh.ui.errors.empty());
    EXPECT_EQ(fresh.windows.lookups.size(), 40u) << "searched after the failure";
  }
}

TEST_F(SessionStart, ABatchFileThatCannotBeWrittenStartsNothing) {
  const struct {
    const char* name;
    std::string clientPath;
    bool failWrite;
  } cases[] = {
      {"the write fails", kClientPath, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeSystem fresh;
    SignModule(fresh.files);
    fresh.files.files[kModulePath] = kModule;
    if (c.failWrite) fresh.files.failingWrites.insert(kBatchPath);
    // No version is recorded for this client and no window exists; the start still takes the
    // batch-file route, whose failed write throws.
    fresh.processes.lists = {{c.clientPath}};

    EXPECT_THROW((void)GetSessionCredentials(fresh.services, settings, id, password),
                 std::runtime_error);
    EXPECT_FALSE(fresh.files.FileExists(kBatchPath));
    EXPECT_TRUE(fresh.processes.starts.empty());
    // The failed write records no event and no process starts, so the StartingModule line is the
    // last event.
    EXPECT_EQ(fresh.log.Events().back(), "line StartingModule");
  }
}

// A client path that no batch file can name (outside the console code page, no short name):
// the module starts directly and the program itself brings the client back after the module.
TEST_F(SessionStart, AClientPathNoBatchFileCanNameIsRestartedByTheProgram) {
  const std::string unnamable = "C:\\Программы\\TeamViewer.exe";
  ModulePresent();
  ModuleWindow(3);
  system.files.files[unnamable] = "MZ client";
  system.processes.lists = {{unnamable}, {}};
  system.processes.versions[unnamable] = 15;

  ASSERT_TRUE(Run());
  EXPECT_EQ(id, "123456789");
  EXPECT_FALSE(system.files.FileExists(kBatchPath));
  EXPECT_EQ(system.processes.starts,
            (std::vector<fake::FakeProcesses::Start>{{kModulePath, kShowNormal}}));
  // Instead of a batch file, one action is registered to run after the module ends.
  ASSERT_EQ(system.processes.afterEnds.size(), 1u);
  EXPECT_EQ(system.processes.holdsAtStarts, std::vector<int>{1});

  // Once the module has ended: the clients it left behind end first, then the client starts.
  fake::FakeSystem after;
  // The fake reports that the user still runs the client twice, then not. That gives three 1000 ms
  // pauses and three queries, then one normal start of the stopped client's path.
  after.processes.userRuns = {true, true, false};
  // The registered action runs against a separate system, so its events are logged apart from the
  // session's own.
  system.processes.afterEnds.front()(after.processes, after.clock);
  EXPECT_EQ(after.log.Events(), (Events{
                                    "sleep 1000",
                                    "user runs TeamViewer.exe: yes",
                                    "sleep 1000",
                                    "user runs TeamViewer.exe: yes",
                                    "sleep 1000",
                                    "user runs TeamViewer.exe: no",
                                    "start " + unnamable + " show=1",
                                }));
}

TEST_F(SessionStart, AModuleThatDoesNotStartDirectlyBringsTheClientBackAtOnce) {
  const std::string unnamable = "C:\\Программы\\TeamViewer.exe";
  ModulePresent();
  system.files.files[unnamable] = "MZ client";
  system.processes.lists = {{unnamable}, {}};
  system.processes.versions[unnamable] = 15;
  // With no batch file possible the module starts directly. When that start fails, the client is
  // restarted at once and no after-end action is registered.
  system.processes.failingStarts[kModulePath] = "Access is denied.";

  EXPECT_FALSE(Run());
  EXPECT_EQ(system.ui.errors, std::vector<SessionText>{SessionText::ModuleStartFailed});
  EXPECT_EQ(system.processes.starts,
            (std::vector<fake::FakeProcesses::Start>{{unnamable, kShowNormal}}));
  EXPECT_TRUE(system.processes.afterEnds.empty());
}

// Only a path that still names the client's executable is started.
TEST(RestartClientWhenClientsEnded, StartsOnlyTheClientsExecutable) {
  const struct {
    std::string path;
    bool started;
  } cases[] = {
      {"C:\\TV\\TeamViewer.exe", true},
      {"C:\\TV\\teamviewer.EXE", true},
      {"C:\\TV\\MyTeamViewer.exe", false},
      {"C:\\TV\\TeamViewer.exe.bat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake::FakeSystem system;
    // Each call asks once whether the user runs a process with the client's file name. It then
    // starts the path only if that path's file name equals that name ignoring case; a longer name
    // or an added extension does not match.
    RestartClientWhenClientsEnded(system.processes, system.clock, c.path);
    EXPECT_EQ(system.processes.userRunsQueries, std::vector<std::string>{"TeamViewer.exe"});
    EXPECT_EQ(system.processes.starts.size(), c.started ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tendrion::remote
