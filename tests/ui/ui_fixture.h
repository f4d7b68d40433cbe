// The fixture of the end-to-end tests: a private copy of TendrionHost.exe in a folder of its own
// (so the ini file beside it belongs to the test), the registry's FirmID saved and removed, and
// a test support server when the test asks for one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support_server/test_support_server.h"
#include "ui/ui_driver.h"

namespace uitest {

inline constexpr const wchar_t* kMainClass = L"TFormQelTendrionHost";
inline constexpr const wchar_t* kProgressClass = L"TFormQelTendrionHostProgress";
inline constexpr int kTreeId = 1001;
inline constexpr int kRefreshId = 1002;
inline constexpr int kOkId = 1003;
inline constexpr int kIdId = 1004;
inline constexpr int kCancelId = 1005;
inline constexpr int kStopId = 1102;

inline constexpr const wchar_t* kErrorTitle = L"Hiba";
inline constexpr const wchar_t* kYes = L"&Igen";
inline constexpr const wchar_t* kNo = L"&Nem";
inline constexpr const wchar_t* kOk = L"Rendben";
inline constexpr const wchar_t* kDesignCaption = L"Távsegítség kérése";

// The staff list of the two-entry example and the tree it gives.
inline constexpr const char* kTwoEntryList = "[SD]Alfa\r\n[HM]Béta\r\n";
inline constexpr const char* kTwoEntryTree =
    "[-] Szoftveres munkatársak\n"
    "  [-] Asztali számítógépek\n"
    "    Alfa <selected>\n"
    "[-] Hardveres munkatársak\n"
    "  [-] Hordozható eszközök\n"
    "    Béta\n";

// Line breaks of a box's text in one form: any run of CR and LF becomes one "\n", so the check
// does not depend on how the text is split between the box's controls.
[[nodiscard]] std::wstring NormalizeBreaks(std::wstring_view text);

// True if the box is the refresh failure box with a non-empty failure message.
[[nodiscard]] ::testing::AssertionResult IsRefreshFailureBox(const Box& box);

// The program's build a test runs: the real one, or one whose task pauses (the search for the
// module's window, the pause after stopping a client and before the telephone box) last a fifth as
// long, for tests in which the length of a wait is not what is looked at.
enum class Pauses { Real, Short };

class HostTest : public ::testing::Test {
 protected:
  explicit HostTest(Pauses pauses = Pauses::Real) : pauses_(pauses) {}
  void SetUp() override;
  void TearDown() override;

  const std::filesystem::path& Exe() const { return exe_; }
  void Ini(const std::vector<std::string>& lines) { WriteIni(exe_, lines); }
  // Starts a test support server with Blowfish and the default key, serving `staffList`.
  support_server::TestSupportServer& Serve(std::string staffList, std::uint16_t port = 0);
  // Points the ini file at the running server.
  void IniForServer();
  HostProcess& Start();
  // The visible main window; fails the test (and returns nullptr) after the time-out.
  HWND MainWindow(HostProcess& process);
  // Waits until the refresh has connected to the server, the connection has been closed and
  // the progress window is gone, then for the window thread to be back in its loop.
  [[nodiscard]] ::testing::AssertionResult RefreshFinished(HostProcess& process, HWND main);
  [[nodiscard]] std::string Tree(HostProcess& process, HWND main);
  // Selects the tree item with this text (TVM_SELECTITEM); false if no item has it.
  bool Select(HostProcess& process, HWND main, std::wstring_view text);
  // Waits up to a few seconds for the control's enabled state to become `enabled`, since the
  // buttons follow the window's state when it is idle; returns the state then.
  bool EnabledSoon(HWND main, int id, bool enabled);

  std::unique_ptr<support_server::TestSupportServer> server_;

 private:
  Pauses pauses_;
  FirmIdGuard firm_;
  TempFolder folder_;
  std::filesystem::path exe_;
  std::vector<std::unique_ptr<HostProcess>> processes_;
};

}  // namespace uitest
