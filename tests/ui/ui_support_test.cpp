// The support workflow end to end: "Csatlakozás" hands the session's credentials to the selected
// staff entry, "Azonosító" shows them, and when the server cannot be used the telephone box tells
// the user whom to call and what to say. The support module comes from an HTTP test server and
// is a stand-in program; TMP points into a folder of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/http_test_server.h"
#include "remote/session_environment.h"
#include "ui/ui_fixture.h"

namespace uitest {
namespace {

using tendrion::test::HttpTestServer;

constexpr const wchar_t* kInfoTitle = L"Információ";
constexpr const char* kSoftwareLine = "+36 1 555 0101";
// Both differ from the built-in lines, so a line that is not read shows.
constexpr const char* kCentralLine = "+36 1 555 0177";
// The built-in central line, which an empty key leaves in place.
constexpr const char* kDefaultCentralLine = "+36 1 555 0199";
// The module shows the identifier in groups, as the real one does; only those blanks go.
constexpr const wchar_t* kModuleSettings = L"id=123 456 789;password=ab c";
constexpr const char* kCredentials = "Azonosító: 123456789\nJelszó: ab c";
constexpr const char* kNotAuthentic =
    "A távsegítség alkalmazás nem hiteles, ezért nem indítható el!";

std::string Text(const Box& box) {
  return Narrow(NormalizeBreaks(box.AllText()));
}

std::string TelephoneText(const std::string& line) {
  return "Kérjük hívja munkatársunkat mobilszámán\nvagy a központi telefonszámon [" + line +
         "],\nmajd adja meg a következő adatokat:\n" + kCredentials;
}

// The failure message the connect failure box reports, or nullopt when the box is another one.
std::optional<std::string> ConnectFailureMessage(const Box& box) {
  static const std::string head =
      "A csatlakozás a kiválasztott számítógéphez vagy eszközhöz nem lehetséges!\n"
      "(Hibajelentés:\n";
  static const std::string tail = "\n)\nElindítja hagyományos módon a távsegítség kérését?";
  const std::string text = Text(box);
  const bool yesNo = box.buttons.size() == 2 &&
                     std::find(box.buttons.begin(), box.buttons.end(), kYes) != box.buttons.end() &&
                     std::find(box.buttons.begin(), box.buttons.end(), kNo) != box.buttons.end();
  if (box.title != kErrorTitle || !yesNo || text.size() < head.size() + tail.size() ||
      !text.starts_with(head) || !text.ends_with(tail)) {
    return std::nullopt;
  }
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

std::vector<support_server::ReceivedRequest> SupportRequests(
    const support_server::TestSupportServer& server) {
  std::vector<support_server::ReceivedRequest> found;
  for (auto& request : server.Requests()) {
    if (request.method == "execute" && request.commandText == "DSAdmin.NotifyCallback") {
      found.push_back(std::move(request));
    }
  }
  return found;
}

class SupportTest : public HostTest {
 protected:
  explicit SupportTest(Pauses pauses = Pauses::Short) : HostTest(pauses) {}

  void SetUp() override {
    HostTest::SetUp();
    if (HasFatalFailure()) return;
    // A module window left over from an aborted run would be taken for this test's module.
    sessiontest::StopSessionProcesses();
    session_.emplace(L"Temp");
    module_.emplace(L"TENDRION_FIXTURE_MODULE", kModuleSettings);
  }

  void TearDown() override {
    HostTest::TearDown();  // the screenshot while everything still shows, then the program ends
    sessiontest::StopSessionProcesses();
    download_.reset();
    module_.reset();
    session_.reset();
  }

  // Serves the fixture program `moduleFile` as the support module and writes the ini file: the
  // support server's port, the download server, the expected digest (the served file's unless
  // given) and the two telephone lines.
  void Configure(std::uint16_t supportPort, const wchar_t* moduleFile = L"fixture_module.exe",
                 std::optional<std::string> sha256 = std::nullopt, bool emptyLines = false) {
    const std::string bytes = sessiontest::FileBytes(sessiontest::FixtureDir() / moduleFile);
    download_ = std::make_unique<HttpTestServer>(bytes);
    Ini({"ServerURL=127.0.0.1", "ServerPort=" + std::to_string(supportPort),
         "DownloadServer=127.0.0.1:" + std::to_string(download_->Port()),
         "ModuleSHA256=" + sha256.value_or(sessiontest::Sha256Hex(bytes)),
         std::string("SoftwareSupportLine=") + (emptyLines ? "" : kSoftwareLine),
         std::string("CentralLine=") + (emptyLines ? "" : kCentralLine)});
  }

  // The main window once the first refresh is over; nullptr (and a failure) otherwise.
  HWND Refreshed(HostProcess& host) {
    HWND main = MainWindow(host);
    if (main == nullptr) return nullptr;
    const auto finished = RefreshFinished(host, main);
    EXPECT_TRUE(finished);
    return finished ? main : nullptr;
  }

  // The program ends with exit code 0 and shows no box on the way.
  static ::testing::AssertionResult EndsSilently(const HostProcess& host) {
    std::optional<Box> seen;
    WaitUntil([&] {
      auto boxes = host.Boxes();
      if (!boxes.empty()) seen = std::move(boxes.front());
      return seen.has_value() || !host.Running();
    });
    if (seen) {
      return ::testing::AssertionFailure()
             << "a box appeared: \"" << Narrow(seen->title) << "\": " << Text(*seen);
    }
    const auto code = host.WaitForExit(0ms);
    if (!code) return ::testing::AssertionFailure() << "the program still runs";
    if (*code != 0) return ::testing::AssertionFailure() << "exit code " << *code;
    return ::testing::AssertionSuccess();
  }

  // For the whole period no box shows and the program runs on with its main window usable.
  static ::testing::AssertionResult StaysOpenWithoutBox(const HostProcess& host, HWND main,
                                                        Millis period) {
    std::optional<Box> seen;
    WaitUntil(
        [&] {
          auto boxes = host.Boxes();
          if (!boxes.empty()) seen = std::move(boxes.front());
          return seen.has_value() || !host.Running();
        },
        period);
    if (seen) {
      return ::testing::AssertionFailure()
             << "a box appeared: \"" << Narrow(seen->title) << "\": " << Text(*seen);
    }
    if (!host.Running()) return ::testing::AssertionFailure() << "the program has ended";
    if (!IsWindowVisible(main) || !Sync(main)) {
      return ::testing::AssertionFailure() << "the main window is gone or does not answer";
    }
    return ::testing::AssertionSuccess();
  }

  std::optional<sessiontest::SessionFolder> session_;
  std::optional<sessiontest::ScopedVariable> module_;
  std::unique_ptr<HttpTestServer> download_;
};

// ---- Csatlakozás ------------------------------------------------------------------------------

TEST_F(SupportTest, AcceptedRequestCarriesCredentialsAndEndsProgramSilently) {
  FirmIdGuard::SetString(L"ACME");
  Serve(kTwoEntryList).SetCallback("[SD]Alfa", {true, "true"});
  Configure(server_->Port());
  HostProcess& host = Start();
  HWND main = Refreshed(host);
  ASSERT_NE(main, nullptr);
  server_->ClearRecords();

  ASSERT_TRUE(PressControl(main, kOkId));
  EXPECT_TRUE(EndsSilently(host));

  const auto requests = SupportRequests(*server_);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_GE(requests[0].strings.size(), 3u);
  EXPECT_EQ(requests[0].strings[0], "[SD]Alfa");
  EXPECT_EQ(requests[0].strings[1], "Request");
  EXPECT_EQ(requests[0].strings[2],
            R"({"Type":1,"TeamViewerID":"123456789","TeamViewerPassword":"ab c",)"
            R"("FirmID":"ACME","Msg":""})");
  // The module came from the download server into the temporary folder of the user.
  const auto downloads = download_->Requests();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].target, "/software/TendrionTV90.exe");
  EXPECT_TRUE(std::filesystem::exists(session_->QelFolder() / L"TendrionTV90.exe"));
}

// ---- real keyboard and mouse input
// ---------------------------------------------------------------

void SendKey(WORD key) {
  INPUT input[2] = {};
  input[0].type = INPUT_KEYBOARD;
  input[0].ki.wVk = key;
  input[1] = input[0];
  input[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, input, sizeof(INPUT));
}

void DoubleClickAt(POINT screen) {
  SetCursorPos(screen.x, screen.y);
  INPUT input[4] = {};
  for (int i = 0; i < 4; ++i) {
    input[i].type = INPUT_MOUSE;
    input[i].mi.dwFlags = i % 2 == 0 ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
  }
  SendInput(4, input, sizeof(INPUT));
}

// The window whose thread has the keyboard focus in the program's main window.
HWND FocusOf(HWND main) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

bool BringForward(HWND window) {
  return WaitUntil([&] {
    SetForegroundWindow(window);
    return GetForegroundWindow() == window;
  });
}

// The centre of a tree item's text on screen, read through memory in the program.
std::optional<POINT> ItemCentre(const HostProcess& host, HWND tree, HTREEITEM item) {
  void* remote = VirtualAllocEx(host.Handle(), nullptr, sizeof(RECT), MEM_COMMIT | MEM_RESERVE,
                                PAGE_READWRITE);
  if (remote == nullptr) return std::nullopt;
  RECT rect{};
  std::memcpy(&rect, &item, sizeof item);
  bool ok = WriteProcessMemory(host.Handle(), remote, &rect, sizeof rect, nullptr) &&
            SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(remote)) &&
            ReadProcessMemory(host.Handle(), remote, &rect, sizeof rect, nullptr);
  VirtualFreeEx(host.Handle(), remote, 0, MEM_RELEASE);
  if (!ok) return std::nullopt;
  POINT centre{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
  ClientToScreen(tree, &centre);
  return centre;
}

TEST_F(SupportTest, TabWalksTreeThenButtonsAndEnterConnects) {
  Serve(kTwoEntryList).SetCallback("[SD]Alfa", {true, "true"});
  Configure(server_->Port());
  HostProcess& host = Start();
  HWND main = Refreshed(host);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(BringForward(main));
  ASSERT_TRUE(WaitUntil([&] { return FocusOf(main) == FindControl(main, kTreeId); }))
      << "the tree does not have the focus";
  for (int id : {kRefreshId, kOkId, kIdId, kCancelId, kTreeId}) {
    SendKey(VK_TAB);
    EXPECT_TRUE(WaitUntil([&] { return FocusOf(main) == FindControl(main, id); }, 5s))
        << "Tab does not reach control " << id;
  }
  server_->ClearRecords();
  SendKey(VK_RETURN);  // in the tree, with "Alfa" selected: the default button
  EXPECT_TRUE(EndsSilently(host));
  const auto requests = SupportRequests(*server_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].strings.at(0), "[SD]Alfa");
}

TEST_F(SupportTest, DoubleClickOnAGroupDoesNotConnectAndOnAnEntryDoes) {
  Serve(kTwoEntryList).SetCallback("[SD]Alfa", {true, "true"});
  Configure(server_->Port());
  HostProcess& host = Start();
  HWND main = Refreshed(host);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(BringForward(main));
  HWND tree = FindControl(main, kTreeId);
  server_->ClearRecords();

  const auto group = reinterpret_cast<HTREEITEM>(
      SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));  // "Szoftveres munkatársak"
  const auto groupCentre = ItemCentre(host, tree, group);
  ASSERT_TRUE(groupCentre.has_value());
  DoubleClickAt(*groupCentre);
  // The tree folds the group only after its parent has had the double-click: a connect would
  // have opened its progress window by then.
  ASSERT_TRUE(WaitUntil([&] {
    return (SendMessageW(tree, TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(group), TVIS_EXPANDED) &
            TVIS_EXPANDED) == 0;
  })) << "the double-click did not reach the tree";
  EXPECT_EQ(host.FindWindowOfClass(kProgressClass, false), nullptr) << "a group connected";
  EXPECT_TRUE(StaysOpenWithoutBox(host, main, 500ms));
  EXPECT_TRUE(SupportRequests(*server_).empty());

  // The double-click folded the group; open it again to reach its entry.
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(group));
  const auto entry = reinterpret_cast<HTREEITEM>(
      SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXTVISIBLE,
                   SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD,
                                reinterpret_cast<LPARAM>(group))));  // "Alfa"
  const auto entryCentre = ItemCentre(host, tree, entry);
  ASSERT_TRUE(entryCentre.has_value());
  DoubleClickAt(*entryCentre);
  EXPECT_TRUE(EndsSilently(host));
  const auto requests = SupportRequests(*server_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].strings.at(0), "[SD]Alfa");
}

TEST_F(HostTest, EscQuitsTheMainWindow) {
  Serve(kTwoEntryList);
  IniForServer();
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(RefreshFinished(host, main));
  ASSERT_TRUE(BringForward(main));
  SendKey(VK_ESCAPE);
  EXPECT_EQ(host.WaitForExit(), std::optional<DWORD>(0));
}

// A refused request offers the telephone route with the line that serves the entry's field;
// the answer Yes shows it after a pause and ends the program.
struct RefusedCase {
  const char* name;
  const char* staffList;
  const wchar_t* entry;  // selected before "Csatlakozás"
  const char* clientId;  // the request's addressee
  const char* line;
  Pauses pauses;  // one case waits out the real pause, the others a fifth of it
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedRequestTest : public SupportTest, public ::testing::WithParamInterface<RefusedCase> {
 protected:
  RefusedRequestTest() : SupportTest(GetParam().pauses) {}
};

TEST_P(RefusedRequestTest, YesShowsTelephoneBoxWithEntrysLineAfterPause) {
  const RefusedCase& c = GetParam();
  Serve(c.staffList).SetCallback(c.clientId, {false, "false"});
  Configure(server_->Port());
  HostProcess& host = Start();
  HWND main = Refreshed(host);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(Select(host, main, c.entry)) << Tree(host, main);
  server_->ClearRecords();

  ASSERT_TRUE(PressControl(main, kOkId));
  const auto box = host.WaitForBox(kErrorTitle);
  ASSERT_TRUE(box.has_value()) << "no connect failure box";
  EXPECT_EQ(ConnectFailureMessage(*box), "NotifyCallback error") << Text(*box);
  const auto requests = SupportRequests(*server_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].strings.at(0), c.clientId);

  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(PressButton(box->hwnd, kYes));
  const auto telephone = host.WaitForBox(kInfoTitle);
  const auto waited = std::chrono::steady_clock::now() - pressed;
  ASSERT_TRUE(telephone.has_value()) << "no telephone box after \"&Igen\"";
  // The pause is 2 s, or 400 ms in the short-pause build.
  EXPECT_GE(waited, c.pauses == Pauses::Real ? 1500ms : 300ms)
      << "the telephone box came without the pause";
  EXPECT_EQ(Text(*telephone), TelephoneText(c.line));
  EXPECT_EQ(telephone->buttons, std::vector<std::wstring>{kOk});

  ASSERT_TRUE(PressButton(telephone->hwnd, kOk));
  EXPECT_EQ(host.WaitForExit(), std::optional<DWORD>(0));
}

// An unknown tag files the entry with the other staff's desktops and addresses it so.
INSTANTIATE_TEST_SUITE_P(Entries, RefusedRequestTest,
                         ::testing::Values(RefusedCase{"SoftwareEntry", kTwoEntryList, L"Alfa",
                                                       "[SD]Alfa", kSoftwareLine, Pauses::Real},
                                           RefusedCase{"HardwareEntry", kTwoEntryList, L"Béta",
                                                       "[HM]Béta", kCentralLine, Pauses::Short},
                                           RefusedCase{"UnknownTag", "[XY]Gamma\r\n", L"Gamma",
                                                       "[OD]Gamma", kCentralLine, Pauses::Short}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SupportTest, RefusedRequestAnsweredNoKeepsWindowAndSelection) {
  Serve(kTwoEntryList);  // no callback for anyone: every request is refused
  Configure(server_->Port());
  HostProcess& host = Start();
  HWND main = Refreshed(host);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(Select(host, main, L"Béta"));

  ASSERT_TRUE(PressControl(main, kOkId));
  const auto box = host.WaitForBox(kErrorTitle);
  ASSERT_TRUE(box.has_value()) << "no connect failure box";
  ASSERT_TRUE(ConnectFailureMessage(*box).has_value()) << Text(*box);
  ASSERT_TRUE(PressButton(box->hwnd, kNo));
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(box->hwnd); })) << "the box stays after \"&Nem\"";

  // Longer than the pause before the telephone box (400 ms in this build).
  EXPECT_TRUE(StaysOpenWithoutBox(host, main, 1s));
  EXPECT_EQ(Tree(host, main),
            "[-] Szoftveres munkatársak\n"
            "  [-] Asztali számítógépek\n"
            "    Alfa\n"
            "[-] Hardveres munkatársak\n"
            "  [-] Hordozható eszközök\n"
            "    Béta <selected>\n");
  EXPECT_TRUE(EnabledSoon(main, kOkId, true)) << "Csatlakozás";
}

TEST_F(SupportTest, ServerGoneAtConnectReportsConnectionErrorAndOffersTelephone) {
  Serve(kTwoEntryList).SetCallback("[SD]Alfa", {true, "true"});
  Configure(server_->Port());
  HostProcess& host = Start();
  HWND main = Refreshed(host);
  ASSERT_NE(main, nullptr);
  server_->Stop();

  ASSERT_TRUE(PressControl(main, kOkId));
  const auto box = host.WaitForBox(kErrorTitle);
  ASSERT_TRUE(box.has_value()) << "no connect failure box";
  const auto message = ConnectFailureMessage(*box);
  ASSERT_TRUE(message.has_value()) << Text(*box);
  // The program's own sentence naming the server, then the connection's detail; not a refusal.
  const std::string head = "A támogatási szerver (127.0.0.1:" + std::to_string(server_->Port()) +
                           ") nem érhető el, vagy nem válaszolt időben.\n";
  EXPECT_TRUE(message->starts_with(head)) << *message;
  EXPECT_GT(message->size(), head.size()) << "no detail after the sentence";

  ASSERT_TRUE(PressButton(box->hwnd, kYes));
  const auto telephone = host.WaitForBox(kInfoTitle);
  ASSERT_TRUE(telephone.has_value()) << "no telephone box after \"&Igen\"";
  EXPECT_EQ(Text(*telephone), TelephoneText(kSoftwareLine));
  ASSERT_TRUE(PressButton(telephone->hwnd, kOk));
  EXPECT_EQ(host.WaitForExit(), std::optional<DWORD>(0));
}

// ---- the refresh failure's telephone route ------------------------------------------------------

struct LineCase {
  const char* name;
  bool emptyKeys;
  const char* shown;
};
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}
class RefreshFallbackTest : public SupportTest, public ::testing::WithParamInterface<LineCase> {};

// An empty key does not show "[]": the built-in line stands in.
INSTANTIATE_TEST_SUITE_P(Lines, RefreshFallbackTest,
                         ::testing::Values(LineCase{"Configured", false, kCentralLine},
                                           LineCase{"EmptyKeys", true, kDefaultCentralLine}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_P(RefreshFallbackTest, YesPreparesSessionAndShowsCentralLine) {
  Configure(ClosedLoopbackPort(), L"fixture_module.exe", std::nullopt, GetParam().emptyKeys);
  HostProcess& host = Start();
  ASSERT_NE(MainWindow(host), nullptr);
  const auto box = host.WaitForBox(kErrorTitle);
  ASSERT_TRUE(box.has_value()) << "no refresh failure box";
  ASSERT_TRUE(IsRefreshFailureBox(*box));
  ASSERT_EQ(host.FindWindowOfClass(kProgressClass, false), nullptr);

  ASSERT_TRUE(PressButton(box->hwnd, kYes));
  EXPECT_NE(host.WaitForWindow(kProgressClass), nullptr)
      << "no progress window while the session is prepared";
  const auto telephone = host.WaitForBox(kInfoTitle);
  ASSERT_TRUE(telephone.has_value()) << "no telephone box";
  EXPECT_EQ(Text(*telephone), TelephoneText(GetParam().shown));
  EXPECT_EQ(telephone->buttons, std::vector<std::wstring>{kOk});

  ASSERT_TRUE(PressButton(telephone->hwnd, kOk));
  EXPECT_EQ(host.WaitForExit(), std::optional<DWORD>(0));
}

TEST_F(SupportTest, RefreshFailureYesWithoutModuleWindowReportsItAndKeepsWindow) {
  // A module that runs without ever opening a window.
  Configure(ClosedLoopbackPort(), L"tv_x64.exe");
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  const auto box = host.WaitForBox(kErrorTitle);
  ASSERT_TRUE(box.has_value()) << "no refresh failure box";
  ASSERT_TRUE(IsRefreshFailureBox(*box));
  ASSERT_TRUE(PressButton(box->hwnd, kYes));
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(box->hwnd); }));

  // Two searches for the window: 20 and 200 attempts of 100 ms (20 ms in this build).
  const auto error = host.WaitForBox(kErrorTitle, 60s);
  ASSERT_TRUE(error.has_value()) << "no error box about the missing window";
  EXPECT_EQ(Text(*error), "A távsegítség alkalmazás ablaka nem elérhető!");
  EXPECT_EQ(error->buttons, std::vector<std::wstring>{kOk});
  ASSERT_TRUE(PressButton(error->hwnd, kOk));
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(error->hwnd); }));
  // Longer than the pause before a telephone box (400 ms in this build).
  EXPECT_TRUE(StaysOpenWithoutBox(host, main, 1s));
}

// The progress window's last line (list boxes are read across processes by the system).
std::wstring LastProgressLine(HWND progress) {
  HWND list = FindControl(progress, 1101);
  const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
  if (count <= 0) return {};
  const auto last = static_cast<WPARAM>(count - 1);
  const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, last, 0);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  SendMessageW(list, LB_GETTEXT, last, reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// "Megszakít" during the search for a module window that never comes: the task ends at once and
// quietly, and the search does not come back later with its error box.
TEST_F(SupportTest, MegszakitEndsTheWindowSearchQuietly) {
  Serve(kTwoEntryList);
  Configure(server_->Port(), L"tv_x64.exe");
  HostProcess& host = Start();
  HWND main = Refreshed(host);
  ASSERT_NE(main, nullptr);

  ASSERT_TRUE(PressControl(main, kIdId));
  HWND progress = host.WaitForWindow(kProgressClass);
  ASSERT_NE(progress, nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    return LastProgressLine(progress) == L"Távsegítség alkalmazás ablakának keresése";
  })) << Narrow(LastProgressLine(progress));
  DWORD_PTR answer = 0;
  EXPECT_NE(SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &answer), 0)
      << "the main window does not answer during the search";
  // The line with the module's path is wider than the list: the list scrolls sideways to it.
  HWND list = FindControl(progress, 1101);
  RECT client{};
  GetClientRect(list, &client);
  EXPECT_GT(SendMessageW(list, LB_GETHORIZONTALEXTENT, 0, 0), client.right)
      << "the longest progress line cannot be scrolled into view";

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(PressControl(progress, kStopId));
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(progress); }, 5s)) << "the search goes on";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  // Most of what the rest of the search would have taken in this build (220 attempts of 20 ms).
  EXPECT_TRUE(StaysOpenWithoutBox(host, main, 3s));
  EXPECT_TRUE(EnabledSoon(main, kIdId, true)) << "Azonosító";
  EXPECT_TRUE(EnabledSoon(main, kOkId, true)) << "Csatlakozás";
}

// "Megszakít" while the server holds back its answer to the request: no connect failure box,
// no telephone route, the program stays with its entry selected and its buttons enabled.
TEST_F(SupportTest, MegszakitDuringAHeldBackRequestEndsTheConnectQuietly) {
  Serve(kTwoEntryList).SetCallback("[SD]Alfa", {true, "true"});
  Configure(server_->Port());
  HostProcess& host = Start();
  HWND main = Refreshed(host);
  ASSERT_NE(main, nullptr);
  server_->SetFault(support_server::Fault::Silent);

  ASSERT_TRUE(PressControl(main, kOkId));
  HWND progress = host.WaitForWindow(kProgressClass);
  ASSERT_NE(progress, nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    return LastProgressLine(progress) == L"Csatlakzás a kiválasztott számítógéphez vagy eszközhöz";
  })) << Narrow(LastProgressLine(progress));
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConnections() > 0; }))
      << "the request never reached the server";

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(PressControl(progress, kStopId));
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(progress); }, 5s)) << "the request goes on";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  // Longer than the pause before a telephone box (400 ms in this build).
  EXPECT_TRUE(StaysOpenWithoutBox(host, main, 1s));
  EXPECT_TRUE(EnabledSoon(main, kOkId, true)) << "Csatlakozás";
  EXPECT_TRUE(EnabledSoon(main, kRefreshId, true)) << "Frissítés";
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }, 5s))
      << "the cancelled request's connection stays open";
}

// "Megszakít" while the download server holds back the second half of the module: the window
// answers, the task ends at once and quietly, the part of the module goes once the held
// connection has ended, and the next download works.
TEST_F(SupportTest, MegszakitDuringAHeldBackDownloadEndsItQuietly) {
  Serve(kTwoEntryList);
  Configure(server_->Port());
  const std::string module =
      sessiontest::FileBytes(sessiontest::FixtureDir() / L"fixture_module.exe");
  download_->SetReply(module, tendrion::test::HttpReply::kHold);
  HostProcess& host = Start();
  HWND main = Refreshed(host);
  ASSERT_NE(main, nullptr);

  ASSERT_TRUE(PressControl(main, kIdId));
  HWND progress = host.WaitForWindow(kProgressClass);
  ASSERT_NE(progress, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return LastProgressLine(progress) == L"Letöltve: 50%"; }))
      << Narrow(LastProgressLine(progress));
  const std::filesystem::path partial = session_->QelFolder() / L"TendrionTV90.exe.download";
  EXPECT_TRUE(std::filesystem::exists(partial)) << "the download does not write where expected";
  for (int sample = 0; sample < 10; ++sample) {
    DWORD_PTR answer = 0;
    ASSERT_NE(SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &answer), 0)
        << "the main window does not answer during the download";
    Sleep(50);
  }

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(PressControl(progress, kStopId));
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(progress); }, 5s)) << "the download goes on";
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
  EXPECT_TRUE(EnabledSoon(main, kIdId, true)) << "Azonosító";
  EXPECT_TRUE(EnabledSoon(main, kRefreshId, true)) << "Frissítés";
  // The held connection ends (as the download's own time-out would end it): the part goes, and
  // still no box shows.
  download_->SetReply(module, tendrion::test::HttpReply::kNormal);
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(partial); }))
      << "the part of the module stays";
  EXPECT_TRUE(StaysOpenWithoutBox(host, main, 1s));
  EXPECT_FALSE(std::filesystem::exists(session_->QelFolder() / L"TendrionTV90.exe"));

  ASSERT_TRUE(PressControl(main, kIdId));
  const auto box = host.WaitForBox(kInfoTitle);
  ASSERT_TRUE(box.has_value()) << "no credentials box after the cancelled download";
  EXPECT_EQ(Text(*box), kCredentials);
  EXPECT_EQ(download_->Requests().size(), 2u);
}

// ---- Azonosító and a session that cannot be had -----------------------------------------------

struct DirectoryCase {
  const char* name;
  const char* staffList;
};
void PrintTo(const DirectoryCase& c, std::ostream* os) {
  *os << c.name;
}

class ShowCredentialsTest : public SupportTest,
                            public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(ShowCredentialsTest, BoxShowsCredentialsAndWindowStays) {
  Serve(GetParam().staffList);
  Configure(server_->Port());
  HostProcess& host = Start();
  HWND main = Refreshed(host);
  ASSERT_NE(main, nullptr);
  const std::string tree = Tree(host, main);
  server_->ClearRecords();

  ASSERT_TRUE(PressControl(main, kIdId));
  const auto box = host.WaitForBox(kInfoTitle);
  ASSERT_TRUE(box.has_value()) << "no credentials box";
  EXPECT_EQ(Text(*box), kCredentials);
  EXPECT_EQ(box->buttons, std::vector<std::wstring>{kOk});
  ASSERT_TRUE(PressButton(box->hwnd, kOk));
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(box->hwnd); }));

  EXPECT_TRUE(StaysOpenWithoutBox(host, main, 1s));
  EXPECT_EQ(Tree(host, main), tree);
  EXPECT_TRUE(SupportRequests(*server_).empty()) << "showing the credentials sent a request";
}

INSTANTIATE_TEST_SUITE_P(Directory, ShowCredentialsTest,
                         ::testing::Values(DirectoryCase{"Populated", kTwoEntryList},
                                           DirectoryCase{"Empty", ""}),
                         [](const auto& test) { return std::string(test.param.name); });

// When no session can be had, the session's own box is all the user sees: no request, no
// connect failure box, and the window stays.
struct ActionCase {
  const char* name;
  int control;
};
void PrintTo(const ActionCase& c, std::ostream* os) {
  *os << c.name;
}

class SessionFailureTest : public SupportTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(SessionFailureTest, ModuleNotAuthenticIsTheOnlyBox) {
  Serve(kTwoEntryList).SetCallback("[SD]Alfa", {true, "true"});
  Configure(server_->Port(), L"fixture_module.exe", std::string(64, '0'));
  HostProcess& host = Start();
  HWND main = Refreshed(host);
  ASSERT_NE(main, nullptr);
  server_->ClearRecords();

  ASSERT_TRUE(PressControl(main, GetParam().control));
  const auto box = host.WaitForBox(kErrorTitle);
  ASSERT_TRUE(box.has_value()) << "no box about the module";
  EXPECT_EQ(Text(*box), kNotAuthentic);
  EXPECT_EQ(box->buttons, std::vector<std::wstring>{kOk});
  ASSERT_TRUE(PressButton(box->hwnd, kOk));
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(box->hwnd); }));

  EXPECT_TRUE(StaysOpenWithoutBox(host, main, 1s));
  EXPECT_TRUE(SupportRequests(*server_).empty());
  EXPECT_FALSE(std::filesystem::exists(session_->QelFolder() / L"TendrionTV90.exe"))
      << "the module that failed its check was kept";
}

INSTANTIATE_TEST_SUITE_P(Actions, SessionFailureTest,
                         ::testing::Values(ActionCase{"Connect", kOkId},
                                           ActionCase{"ShowCredentials", kIdId}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace uitest
