// The main window: the staff directory in a tree, and the buttons that refresh it, connect to
// the selected staff entry, show the session's identifier and password, or quit.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "datasnap/sql_connection.h"
#include "server/connection_settings.h"
#include "workflow/staff_directory.h"
#include "win32/action.h"
#include "win32/dialog_keys.h"
#include "win32/layout.h"
#include "win32/unique_handle.h"
#include "win32/window_class.h"

namespace tendrion {

// Posted by the window to itself once it has been shown; runs the first refresh.
inline constexpr UINT WM_AFTERSHOW = WM_USER + 238;

class TFormQelTendrionHost {
 public:
  // Builds the window (hidden) with its controls and the connection's design-time values,
  // stores the three values, then runs FormCreate with the transport key (empty: the built-in
  // one). AOwner may be nullptr and is not owned. Throws Win32Error when a window cannot be made.
  [[nodiscard]] static std::unique_ptr<TFormQelTendrionHost> CreateFrom(
      HWND AOwner, const std::string& AServerURL, std::int32_t AServerPort,
      const std::string& AFirmID, const std::string& transportKey = kDefaultTransportKey);
  ~TFormQelTendrionHost();
  TFormQelTendrionHost(const TFormQelTendrionHost&) = delete;
  TFormQelTendrionHost& operator=(const TFormQelTendrionHost&) = delete;

  // Shows the window and runs the program's message loop until the window is closed; then
  // hides it. The handler that closes the window runs to its end first.
  void ShowModal();
  // Ends the modal display.
  void Close() { closeRequested_ = true; }

  [[nodiscard]] HWND Handle() const { return window_.get(); }

  // The download's work events: the announced total, then the running count, which replaces
  // the progress window's last line with the percentage. A zero total has no percentage; the
  // line then stays as it is.
  void IdHTTPWorkBegin(std::int64_t AWorkCountMax);
  void IdHTTPWork(std::int64_t AWorkCount);

  // Makes sure the support module's window exists (stopping a conflicting TeamViewer,
  // downloading and starting the module as needed) and reads the session's identifier and
  // password from it. False after an error box has told the user why. The caller shows the
  // progress window first; failures of the download or of writing files are thrown.
  bool GetSessionCredentials(std::string& ID, std::string& Password);

  // Children of the window, not owned.
  HWND BBCancel = nullptr;
  HWND Bevel = nullptr;
  HWND BBOk = nullptr;
  HWND TreeView = nullptr;
  HWND StatusBar = nullptr;
  HWND BBRefresh = nullptr;
  HWND BBID = nullptr;

  win32::ActionList ActionList;
  win32::Action& AcClose;
  win32::Action& AcOk;
  win32::Action& AcRefresh;
  win32::Action& AcID;

  datasnap::TSQLConnection SQLConnection;

  std::string ServerURL;
  std::int32_t ServerPort = 0;
  std::string FirmID;

  // The staff directory's group nodes; nullptr when absent (emptied, or pruned as empty).
  HTREEITEM NodeSoftware = nullptr;
  HTREEITEM NodeSoftwareDesktop = nullptr;
  HTREEITEM NodeSoftwareMobile = nullptr;
  HTREEITEM NodeHardware = nullptr;
  HTREEITEM NodeHardwareDesktop = nullptr;
  HTREEITEM NodeHardwareMobile = nullptr;
  HTREEITEM NodeOther = nullptr;
  HTREEITEM NodeOtherDesktop = nullptr;
  HTREEITEM NodeOtherMobile = nullptr;

  std::int32_t WorkCountMax = 0;

 private:
  explicit TFormQelTendrionHost(HWND AOwner);
  void CreateControls();
  void ApplyDpi();

  void FormCreate();
  void FormShow();
  void AfterShow();
  void AcCloseExecute();
  void AcOkExecute();
  void AcOkUpdate(win32::Action& action);
  void AcRefreshExecute();
  void AcIDExecute();
  void TreeViewDblClick();

  // The refresh's server step: the staff list, and the tree built from it while the
  // connection is still open.
  void FillTreeFromServer();
  void BuildTree(const StaffDirectory& directory);
  void ClearTree();
  // The telephone route when the server cannot be used: after a failed refresh (it prepares the
  // session itself) and after a failed request (it shows what the connect run read).
  void RunTelephoneFallbackAfterFailedRefresh();
  void RunTelephoneFallbackAfterFailedRequest(const std::string& line, const std::string& ID,
                                              const std::string& Password);
  void ShowTelephoneBox(const std::string& line, const std::string& ID,
                        const std::string& Password);
  // The selected staff entry's client id and telephone line, taken once at a run's start.
  struct StaffTarget {
    std::string clientId;
    std::string line;
  };
  [[nodiscard]] StaffTarget SelectedStaffTarget();

  HTREEITEM& FieldNode(FieldGroup field);
  HTREEITEM& DeviceNode(DeviceGroup group);

  template <typename T>
  friend LRESULT CALLBACK win32::ObjectWindowProc(HWND, UINT, WPARAM, LPARAM);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void Idle();

  std::string transportKey_;  // a secret: never logged or shown
  bool closeRequested_ = false;
  // Declared before the window: the controls use them until the window is gone.
  win32::Layout layout_;
  win32::DialogKeys keys_;
  std::array<win32::UniqueIcon, 4> pictures_;
  HWND hwnd_ = nullptr;  // valid from WM_NCCREATE to WM_NCDESTROY
  win32::UniqueWindow window_;
};

// The main window while it is shown; not owned.
extern TFormQelTendrionHost* FormQelTendrionHost;

// Builds the main window, shows it modally, frees it when it has been closed. An empty
// transport key means the built-in one.
void ShowFormQelTendrionHost(const std::string& AServerURL, std::int32_t AServerPort,
                             const std::string& AFirmID,
                             const std::string& transportKey = kDefaultTransportKey);

}  // namespace tendrion
