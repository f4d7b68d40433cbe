// Start-up of the real program: one instance only, the settings from the ini file beside it and
// from the registry, the caption, and the end of the process.
#include <gtest/gtest.h>

#include <cstdio>

#include "ui/ui_fixture.h"

namespace uitest {
namespace {

using StartupTest = HostTest;

// ---- single instance ------------------------------------------------------------------------

TEST_F(StartupTest, SecondInstanceShowsMessageAndEndsWhileFirstKeepsRunning) {
  Serve(kTwoEntryList);
  IniForServer();
  HostProcess& first = Start();
  HWND main = MainWindow(first);
  ASSERT_NE(main, nullptr);

  HostProcess& second = Start();
  const auto box = second.WaitForBox(kErrorTitle);
  ASSERT_TRUE(box.has_value()) << "the second instance shows no \"Hiba\" box";
  EXPECT_EQ(Narrow(NormalizeBreaks(box->AllText())),
            "Az alkalmazás ugyanazon a gépen csak egy példányban futtatható!");
  EXPECT_EQ(box->buttons, std::vector<std::wstring>{kOk});
  EXPECT_EQ(second.FindWindowOfClass(kMainClass, false), nullptr);

  ASSERT_TRUE(PressButton(box->hwnd, kOk));
  EXPECT_EQ(second.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(IsWindowVisible(main));
  EXPECT_TRUE(first.Boxes().empty());
}

TEST_F(StartupTest, StartAfterKilledInstanceRunsNormally) {
  Serve(kTwoEntryList);
  IniForServer();
  HostProcess& first = Start();
  ASSERT_NE(MainWindow(first), nullptr);
  first.Kill();  // the mutex is abandoned, not released

  server_->ClearRecords();
  HostProcess& second = Start();
  HWND main = MainWindow(second);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(RefreshFinished(second, main));
  EXPECT_EQ(Tree(second, main), kTwoEntryTree);
  EXPECT_TRUE(second.Boxes().empty());
}

// ---- ini file -------------------------------------------------------------------------------

TEST_F(StartupTest, HexadecimalPortReachesServer) {
  Serve(kTwoEntryList);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", server_->Port());
  Ini({"ServerURL=127.0.0.1", std::string("ServerPort=") + hex});
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(RefreshFinished(host, main));
  EXPECT_EQ(Tree(host, main), kTwoEntryTree);
}

// The transport key from the ini file keys the connection: a server keyed with it serves the
// list, one keyed with the built-in key does not.
TEST_F(StartupTest, TransportKeyFromIniKeysTheConnection) {
  constexpr const char* kKey = "Another-29-character-key-0042";
  support_server::ServerConfig config;
  config.useBlowfish = true;
  config.key = kKey;
  config.staffList = kTwoEntryList;
  server_ = std::make_unique<support_server::TestSupportServer>(std::move(config));
  Ini({"ServerURL=127.0.0.1", "ServerPort=" + std::to_string(server_->Port()),
       std::string("TransportKey=") + kKey});
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(RefreshFinished(host, main));
  EXPECT_EQ(Tree(host, main), kTwoEntryTree);
  EXPECT_TRUE(host.Boxes().empty());
}

TEST_F(StartupTest, PortThatIsNoNumberFallsBackTo1022) {
  // With the server on 1022 itself the list proves the default; when 1022 cannot be had, the
  // refresh must fail instead.
  try {
    Serve(kTwoEntryList, 1022);
  } catch (const std::exception&) {
    if (SomethingListensOn(1022)) GTEST_SKIP() << "another program listens on 127.0.0.1:1022";
  }
  Ini({"ServerURL=127.0.0.1", "ServerPort=abc"});
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  if (server_) {
    ASSERT_TRUE(RefreshFinished(host, main));
    EXPECT_EQ(Tree(host, main), kTwoEntryTree);
  } else {
    const auto box = host.WaitForBox(kErrorTitle);
    ASSERT_TRUE(box.has_value());
    EXPECT_TRUE(IsRefreshFailureBox(*box));
  }
}

// The refresh fails without a usable host; the program reports it and stays usable.
struct FailingSettings {
  const char* name;
  bool writeIni;
  const char* url;  // the ServerURL line; the port is a closed one
};
void PrintTo(const FailingSettings& c, std::ostream* os) {
  *os << c.name;
}

class FailingSettingsTest : public HostTest,
                            public ::testing::WithParamInterface<FailingSettings> {};

TEST_P(FailingSettingsTest, RefreshFailureBoxAppearsAndProgramStaysUsable) {
  if (GetParam().writeIni) {
    Ini({GetParam().url, "ServerPort=" + std::to_string(ClosedLoopbackPort())});
  }
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  // The default host is resolved through DNS, which may take its time.
  const auto box = host.WaitForBox(kErrorTitle, 60s);
  ASSERT_TRUE(box.has_value()) << "no failure box; the program "
                               << (host.Running() ? "still runs" : "has ended");
  EXPECT_TRUE(IsRefreshFailureBox(*box));

  ASSERT_TRUE(PressButton(box->hwnd, kNo));
  ASSERT_TRUE(WaitUntil([&] { return host.Boxes().empty(); }));
  PostMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_EQ(host.WaitForExit(), std::optional<DWORD>(0));
}

INSTANTIATE_TEST_SUITE_P(Ini, FailingSettingsTest,
                         ::testing::Values(FailingSettings{"NoIniFile", false, ""},
                                           FailingSettings{"EmptyServerUrl", true, "ServerURL="}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- registry and caption -------------------------------------------------------------------

// The unreadable value is reported, and the rest of the set-up still runs: the caption has its
// version and no firm, and the refresh reaches the server the ini file names.
TEST_F(StartupTest, FirmIdOfWrongTypeIsReportedAndTheRestOfTheSetUpRuns) {
  FirmIdGuard::SetDword(42);
  Serve(kTwoEntryList);
  IniForServer();
  HostProcess& host = Start();

  const auto box = host.WaitForBox(L"TendrionHost");
  ASSERT_TRUE(box.has_value()) << "no \"TendrionHost\" error box";
  EXPECT_EQ(Narrow(NormalizeBreaks(box->AllText())), "Invalid data type for 'FirmID'.");
  EXPECT_EQ(box->buttons, std::vector<std::wstring>{kOk});
  ASSERT_TRUE(PressButton(box->hwnd, kOk));

  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  const std::wstring version = FileVersionTriple(Exe());
  ASSERT_FALSE(version.empty()) << "the program has no version resource";
  EXPECT_EQ(Narrow(WindowText(main)),
            Narrow(std::wstring(kDesignCaption) + L" (" + version + L")"));
  ASSERT_TRUE(RefreshFinished(host, main));
  EXPECT_EQ(Tree(host, main), kTwoEntryTree);
}

struct CaptionCase {
  const char* name;
  DWORD type;  // 0: no FirmID value
  const wchar_t* firm;
};
void PrintTo(const CaptionCase& c, std::ostream* os) {
  *os << c.name;
}

class CaptionTest : public HostTest, public ::testing::WithParamInterface<CaptionCase> {};

TEST_P(CaptionTest, CaptionShowsFileVersionAndFirm) {
  const CaptionCase& c = GetParam();
  if (c.type != 0) FirmIdGuard::SetString(c.firm, c.type);
  const std::wstring version = FileVersionTriple(Exe());
  ASSERT_FALSE(version.empty()) << "the program has no version resource";
  std::wstring expected = std::wstring(kDesignCaption) + L" (" + version + L")";
  if (c.type != 0) expected += std::wstring(L" - ") + c.firm;

  Serve(kTwoEntryList);
  IniForServer();
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Narrow(WindowText(main)), Narrow(expected));
}

// An expandable value is shown as stored, not expanded.
INSTANTIATE_TEST_SUITE_P(
    Registry, CaptionTest,
    ::testing::Values(CaptionCase{"NoFirm", 0, L""}, CaptionCase{"Firm", REG_SZ, L"ACME"},
                      CaptionCase{"ExpandableFirm", REG_EXPAND_SZ, L"%USERNAME% Kft."}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- end ------------------------------------------------------------------------------------

struct CloseCase {
  const char* name;
  bool byButton;  // "Kilépés", else the window's close box
};
void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class CloseTest : public HostTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, ClosingMainWindowEndsProcessWithCodeZero) {
  Serve(kTwoEntryList);
  IniForServer();
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(RefreshFinished(host, main));

  if (GetParam().byButton) {
    ASSERT_TRUE(PressControl(main, kCancelId));
  } else {
    PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
  }
  EXPECT_EQ(host.WaitForExit(), std::optional<DWORD>(0));
}

INSTANTIATE_TEST_SUITE_P(Main, CloseTest,
                         ::testing::Values(CloseCase{"CloseBox", false},
                                           CloseCase{"CancelButton", true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace uitest
