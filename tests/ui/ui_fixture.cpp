/*
 * Implements the HostTest fixture and its check for the refresh failure box. SetUp fails when no
 * windows can be made or when a stray instance runs, and otherwise copies the chosen build into
 * the test's folder. Serve, Ini or IniForServer, and Start then prepare and launch the program,
 * and the query helpers read its windows. IniForServer and RefreshFinished use server_, so Serve
 * must come first. TearDown saves a screenshot when a failed test started a process, then drops
 * the processes.
 */
#include "ui/ui_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace uitest {

// For example "a\r\n\r\nb" becomes "a\nb"; a leading break still gives one "\n".
std::wstring NormalizeBreaks(std::wstring_view text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'\r' || c == L'\n') {
      if (out.empty() || out.back() != L'\n') out += L'\n';
    } else {
      out += c;
    }
  }
  return out;
}

::testing::AssertionResult IsRefreshFailureBox(const Box& box) {
  static const std::wstring head =
      L"A számítógépek és eszközök listája nem elérhető!\n(Hibajelentés:\n";
  static const std::wstring tail = L"\n)\nElindítja hagyományos módon a távsegítség kérését?";
  const std::wstring text = NormalizeBreaks(box.AllText());
  // The text must be strictly longer than head and tail together, so the failure message between
  // them is not empty.
  const bool framed =
      text.size() > head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
  // Both buttons must be present; further buttons do not fail the check.
  const bool hasButtons =
      std::find(box.buttons.begin(), box.buttons.end(), kYes) != box.buttons.end() &&
      std::find(box.buttons.begin(), box.buttons.end(), kNo) != box.buttons.end();
  if (box.title == kErrorTitle && framed && hasButtons) return ::testing::AssertionSuccess();
  std::string buttons;
  for (const auto& b : box.buttons)
    buttons += " [" + Narrow(b) + "]";
  return ::testing::AssertionFailure()
         << "not the refresh failure box: title \"" << Narrow(box.title) << "\", text \""
         << Narrow(text) << "\", buttons" << buttons;
}

namespace {

// Without a display Wine creates no top-level windows, and every wait would run into its time-out.
bool CanCreateWindows() {
  // Probed once per process with a 1x1 popup; the result is cached for later fixtures.
  static const bool can = [] {
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                 nullptr);
    if (probe == nullptr) return false;
    DestroyWindow(probe);
    return true;
  }();
  return can;
}

}  // namespace

void HostTest::SetUp() {
  ASSERT_TRUE(CanCreateWindows())
      << "this process cannot create windows; under Wine, set DISPLAY to an X server (Xvfb)";
  // A program left over from an aborted run would own the single-instance mutex.
  HANDLE stray = OpenMutexW(SYNCHRONIZE, FALSE, L"TendrionHost");
  if (stray != nullptr) {
    CloseHandle(stray);
    FAIL() << "another TendrionHost instance runs in this Wine prefix; end it first";
  }
  // pauses_ chooses between the two build paths.
  const std::filesystem::path built =
      WindowsPath(pauses_ == Pauses::Short ? TENDRION_SHORT_PAUSE_HOST_EXE : TENDRION_HOST_EXE);
  ASSERT_TRUE(std::filesystem::exists(built)) << Narrow(built.wstring());
  exe_ = folder_.Path() / built.filename();
  // The folder is new for this fixture, so the target does not exist yet; copy_file with default
  // options would throw if it did.
  std::filesystem::copy_file(built, exe_);
}

void HostTest::TearDown() {
  if (HasFailure() && !processes_.empty()) {
    // The folder the test started with: a test may have pointed TMP elsewhere meanwhile.
    const auto temp = folder_.Path().parent_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterised names such as "Stop/CancelTest.X/StopButton" contain '/', which would put the
    // file into subfolders.
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (auto& c : name) {
      if (c == '/') c = '_';
    }
    const auto shot = temp / (Widen(name) + L".bmp");
    if (SaveScreenshot(shot)) std::printf("screenshot: %s\n", Narrow(shot.wstring()).c_str());
  }
  // The processes are released only after the screenshot has been taken.
  processes_.clear();
}

support_server::TestSupportServer& HostTest::Serve(std::string staffList, std::uint16_t port) {
  support_server::ServerConfig config;
  config.port = port;
  config.useBlowfish = true;
  config.key = support_server::kDefaultTransportKey;
  config.staffList = std::move(staffList);
  // Replaces any earlier server of this test.
  server_ = std::make_unique<support_server::TestSupportServer>(std::move(config));
  return *server_;
}

void HostTest::IniForServer() {
  Ini({"ServerURL=127.0.0.1", "ServerPort=" + std::to_string(server_->Port())});
}

// Each process lives on the heap, so the returned reference stays valid when later starts grow the
// vector.
HostProcess& HostTest::Start() {
  processes_.push_back(std::make_unique<HostProcess>(exe_));
  return *processes_.back();
}

HWND HostTest::MainWindow(HostProcess& process) {
  HWND main = process.WaitForWindow(kMainClass);
  EXPECT_NE(main, nullptr) << "no visible main window; the program "
                           << (process.Running() ? "still runs" : "has ended");
  return main;
}

::testing::AssertionResult HostTest::RefreshFinished(HostProcess& process, HWND main) {
  // At least one connection made, none still open and no progress window: all three must be true
  // at the same moment.
  const bool finished = WaitUntil([&] {
    return server_->Connections() >= 1 && server_->OpenConnections() == 0 &&
           process.FindWindowOfClass(kProgressClass, false) == nullptr;
  });
  if (!finished) {
    return ::testing::AssertionFailure()
           << "the refresh did not finish: " << server_->Connections() << " connection(s), "
           << server_->OpenConnections() << " open, progress window "
           << (process.FindWindowOfClass(kProgressClass, false) ? "present" : "gone");
  }
  if (!Sync(main)) return ::testing::AssertionFailure() << "the main window does not answer";
  return ::testing::AssertionSuccess();
}

std::string HostTest::Tree(HostProcess& process, HWND main) {
  HWND tree = FindControl(main, kTreeId);
  if (tree == nullptr) return "<no control " + std::to_string(kTreeId) + ">";
  // Marker strings instead of a failure make a missing or wrong control show up in the compared
  // text.
  if (ClassName(tree) != L"SysTreeView32") return "<control is a " + Narrow(ClassName(tree)) + ">";
  return Describe(process.ReadTree(tree));
}

bool HostTest::Select(HostProcess& process, HWND main, std::wstring_view text) {
  HWND tree = FindControl(main, kTreeId);
  if (tree == nullptr) return false;
  // Only the first item with this text is tried. Its selection counts only if the message returned
  // within 10 s and reported success.
  for (const auto& item : process.ReadTree(tree)) {
    if (item.text != text) continue;
    DWORD_PTR selected = 0;
    return SendMessageTimeoutW(tree, TVM_SELECTITEM, TVGN_CARET,
                               reinterpret_cast<LPARAM>(item.handle), SMTO_ABORTIFHUNG, 10000,
                               &selected) != 0 &&
           selected != 0;
  }
  return false;
}

bool HostTest::EnabledSoon(HWND main, int id, bool enabled) {
  // The wait's result is ignored and the state is read again, so after a time-out the caller sees
  // the current state, not the wanted one.
  WaitUntil([&] { return ControlEnabled(main, id) == enabled; }, 3s);
  return ControlEnabled(main, id);
}

}  // namespace uitest
