// The windows stay responsive while a task waits, and every way of stopping a task ends it
// quietly: the real program against a test support server that holds its reply back.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include "ui/ui_fixture.h"

namespace uitest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest time the window took to answer a message, over a second of samples. A window
// whose thread waits on the network does not answer at all within the limit.
Clock::duration LongestAnswer(HWND window) {
  Clock::duration longest{};
  const auto end = Clock::now() + 1s;
  while (Clock::now() < end) {
    const auto start = Clock::now();
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result)) return 1h;
    longest = std::max(longest, Clock::now() - start);
    Sleep(20);
  }
  return longest;
}

enum class StopBy { StopButton, EscInProgressWindow, ProgressCloseBox };

struct StopCase {
  const char* name;
  StopBy by;
};
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class CancelTest : public HostTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CancelTest, AHeldBackRefreshEndsQuietlyAndTheNextOneFillsTheTree) {
  Serve(kTwoEntryList);
  server_->SetFault(support_server::Fault::Silent);
  IniForServer();
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  HWND progress = host.WaitForWindow(kProgressClass);
  ASSERT_NE(progress, nullptr) << "no progress window while the refresh waits";

  // Both windows answer while the server keeps its reply (sampled side by side).
  auto mainAnswer = std::async(std::launch::async, [main] { return LongestAnswer(main); });
  EXPECT_LT(LongestAnswer(progress), 1s) << "the progress window does not answer";
  EXPECT_LT(mainAnswer.get(), 1s) << "the main window does not answer during the wait";
  EXPECT_FALSE(ControlEnabled(main, kRefreshId)) << "a second task could start";

  const auto stopped = Clock::now();
  switch (GetParam().by) {
    case StopBy::StopButton:
      ASSERT_TRUE(PressControl(progress, kStopId));
      break;
    case StopBy::EscInProgressWindow:
      // Through the window's own message loop, as a key press arrives.
      PostMessageW(FindControl(progress, kStopId), WM_KEYDOWN, VK_ESCAPE, 0);
      break;
    case StopBy::ProgressCloseBox:
      PostMessageW(progress, WM_SYSCOMMAND, SC_CLOSE, 0);
      break;
  }
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(progress); }, 5s)) << "the task goes on";
  EXPECT_LT(Clock::now() - stopped, 1s) << "the task took longer than a second to end";
  ASSERT_TRUE(Sync(main));
  EXPECT_TRUE(host.Boxes().empty()) << "a cancelled task shows a box";
  EXPECT_TRUE(EnabledSoon(main, kRefreshId, true)) << "Frissítés";
  EXPECT_TRUE(EnabledSoon(main, kIdId, true)) << "Azonosító";
  EXPECT_EQ(Tree(host, main), "") << "a cancelled refresh leaves the tree empty";
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }, 5s))
      << "the cancelled refresh's connection stays open";

  server_->SetFault(support_server::Fault::None);
  ASSERT_TRUE(PressControl(main, kRefreshId));
  EXPECT_TRUE(WaitUntil([&] {
    return host.FindWindowOfClass(kProgressClass, false) == nullptr &&
           Tree(host, main) == kTwoEntryTree;
  })) << Tree(host, main);
  EXPECT_TRUE(host.Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Stop, CancelTest,
                         ::testing::Values(StopCase{"StopButton", StopBy::StopButton},
                                           StopCase{"Esc", StopBy::EscInProgressWindow},
                                           StopCase{"CloseBox", StopBy::ProgressCloseBox}),
                         [](const auto& test) { return std::string(test.param.name); });

using ResponsiveTest = HostTest;

TEST_F(ResponsiveTest, ClosingTheMainWindowDuringAHeldBackRefreshEndsTheProgramWithZero) {
  Serve(kTwoEntryList);
  server_->SetFault(support_server::Fault::Silent);
  IniForServer();
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(host.WaitForWindow(kProgressClass), nullptr);
  PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(host.WaitForExit(5s), std::optional<DWORD>(0));
  EXPECT_TRUE(host.Boxes().empty());
}

}  // namespace
}  // namespace uitest
