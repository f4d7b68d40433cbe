// The staff directory as the user sees it after the first refresh, after a refresh from the
// button, and after a refresh that cannot reach the server.
#include <gtest/gtest.h>

#include "ui/ui_fixture.h"

namespace uitest {
namespace {

using DirectoryTest = HostTest;

// With the two-entry list served, the test waits for the first refresh to end. It then requires
// the tree dump to equal kTwoEntryTree, the connect button (kOkId) to turn enabled, and no dialog
// box to be open.
TEST_F(DirectoryTest, FirstRefreshShowsGroupedExpandedListWithFirstEntrySelected) {
  Serve(kTwoEntryList);
  IniForServer();
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(RefreshFinished(host, main));

  EXPECT_EQ(Tree(host, main), kTwoEntryTree);
  EXPECT_TRUE(EnabledSoon(main, kOkId, true)) << "Csatlakozás";
  EXPECT_TRUE(host.Boxes().empty());
}

// An empty staff list is not treated as a failure. The tree stays empty with nothing selected,
// connect stays disabled, refresh and the id field stay enabled, and no box appears.
TEST_F(DirectoryTest, EmptyListLeavesEmptyTreeAndConnectDisabledWithoutMessage) {
  Serve("");
  IniForServer();
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(RefreshFinished(host, main));

  EXPECT_EQ(Tree(host, main), "");
  // With TVGN_CARET, TVM_GETNEXTITEM returns the selected item's handle, or 0 when no item is
  // selected.
  EXPECT_EQ(SendMessageW(FindControl(main, kTreeId), TVM_GETNEXTITEM, TVGN_CARET, 0), 0)
      << "something is selected";
  EXPECT_FALSE(EnabledSoon(main, kOkId, false)) << "Csatlakozás";
  EXPECT_TRUE(ControlEnabled(main, kRefreshId)) << "Frissítés";
  EXPECT_TRUE(ControlEnabled(main, kIdId)) << "Azonosító";
  EXPECT_TRUE(host.Boxes().empty());
}

TEST_F(DirectoryTest, RefreshButtonRebuildsTreeFromCurrentList) {
  Serve(kTwoEntryList);
  IniForServer();
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(RefreshFinished(host, main));
  ASSERT_EQ(Tree(host, main), kTwoEntryTree);

  // An unknown tag files its entry with the other desktops, which come before the other
  // portable devices, so the selection moves to it.
  server_->SetStaffList("[OM]Gamma\r\n[XY]Delta\r\n");
  // SetStaffList takes effect at the server's next request, so the same server answers the
  // button's refresh with the new list and no restart is needed.
  server_->ClearRecords();
  // PressControl only posts the click and returns at once, so RefreshFinished has to wait for the
  // second refresh to complete.
  ASSERT_TRUE(PressControl(main, kRefreshId));
  ASSERT_TRUE(RefreshFinished(host, main));

  // Neither of the first list's entries is left in the rebuilt tree, which holds only the two new
  // entries.
  EXPECT_EQ(Tree(host, main),
            "[-] Egyéb munkatársak\n"
            "  [-] Asztali számítógépek\n"
            "    Delta <selected>\n"
            "  [-] Hordozható eszközök\n"
            "    Gamma\n");
  EXPECT_TRUE(EnabledSoon(main, kOkId, true)) << "Csatlakozás";
  EXPECT_TRUE(host.Boxes().empty());
}

// Fault::Silent makes the server read the requests but never answer. The refresh therefore stays
// in its wait, and the progress window can be inspected while it lasts.
TEST_F(DirectoryTest, ProgressWindowStaysWhileServerIsSilentAndGoesBeforeFailureBox) {
  Serve(kTwoEntryList);
  server_->SetFault(support_server::Fault::Silent);
  IniForServer();
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);

  // The window thread now waits for the server; its windows are read without messages.
  HWND progress = host.WaitForWindow(kProgressClass);
  ASSERT_NE(progress, nullptr) << "no progress window while the refresh waits";
  EXPECT_EQ(Narrow(StoredText(progress)), "Csatlakozás");
  // The progress window must be owned by the main window, not stand alone as a top-level window.
  EXPECT_EQ(GetWindow(progress, GW_OWNER), main);
  EXPECT_EQ(Narrow(StoredText(FindControl(progress, kStopId))), "Megszakít");
  EXPECT_TRUE(host.Boxes().empty());

  // Stopping the server ends the held connection, and that is what lets the refresh fail. The box
  // must appear afterwards, and by then the progress window must already be destroyed.
  server_->Stop();
  const auto box = host.WaitForBox(kErrorTitle);
  ASSERT_TRUE(box.has_value()) << "no failure box after the server went away";
  EXPECT_FALSE(IsWindow(progress)) << "the progress window outlives the refresh";
  EXPECT_TRUE(IsRefreshFailureBox(*box));
}

TEST_F(DirectoryTest, UnreachableServerOffersFallbackAfterProgressWindowIsGone) {
  // Nothing listens on this port, so the program's connection attempt is refused at once instead
  // of hanging.
  const std::uint16_t port = ClosedLoopbackPort();
  Ini({"ServerURL=127.0.0.1", "ServerPort=" + std::to_string(port)});
  HostProcess& host = Start();
  HWND main = MainWindow(host);
  ASSERT_NE(main, nullptr);

  const auto box = host.WaitForBox(kErrorTitle);
  ASSERT_TRUE(box.has_value()) << "no failure box";
  EXPECT_EQ(host.FindWindowOfClass(kProgressClass, false), nullptr)
      << "the progress window still exists while the failure box is up";
  EXPECT_TRUE(IsRefreshFailureBox(*box));
  // DM_GETDEFID returns DC_HASDEFID in the high word and the default button's id in the low word.
  const auto defaultId = SendMessageW(box->hwnd, DM_GETDEFID, 0, 0);
  EXPECT_EQ(HIWORD(defaultId), DC_HASDEFID);
  EXPECT_EQ(LOWORD(defaultId), IDYES) << "\"&Igen\" is not the default button";

  // Declining the offer must leave the program running, with a visible main window, an empty tree
  // and connect disabled.
  ASSERT_TRUE(PressButton(box->hwnd, kNo));
  ASSERT_TRUE(WaitUntil([&] { return host.Boxes().empty(); })) << "the box stays after \"&Nem\"";
  // The enabled states are read only after the main window's thread is back in its message loop,
  // that is, after the box has closed.
  ASSERT_TRUE(Sync(main));
  EXPECT_TRUE(host.Running());
  EXPECT_TRUE(IsWindowVisible(main));
  EXPECT_EQ(Tree(host, main), "");
  EXPECT_FALSE(EnabledSoon(main, kOkId, false)) << "Csatlakozás";
  EXPECT_TRUE(EnabledSoon(main, kRefreshId, true)) << "Frissítés";
  EXPECT_TRUE(EnabledSoon(main, kIdId, true)) << "Azonosító";

  // Once the server is up, "Frissítés" fills the tree: the failure left nothing behind.
  Serve(kTwoEntryList, port);
  ASSERT_TRUE(PressControl(main, kRefreshId));
  ASSERT_TRUE(RefreshFinished(host, main));
  EXPECT_EQ(Tree(host, main), kTwoEntryTree);
  EXPECT_TRUE(host.Boxes().empty());
}

}  // namespace
}  // namespace uitest
