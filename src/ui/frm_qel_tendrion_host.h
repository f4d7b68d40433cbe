// The main window: the staff directory in a tree, and the buttons that refresh it, connect to
// the selected staff entry, show the session's identifier and password, or quit.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "datasnap/sql_connection.h"
#include "server/connection_settings.h"
#include "settings/host_settings.h"
#include "ui/frm_qel_tendrion_host_progress.h"
#include "win32/action.h"
#include "win32/dialog_keys.h"
#include "win32/layout.h"
#include "win32/message_box.h"
#include "win32/message_loop.h"
#include "win32/unique_handle.h"
#include "win32/window_class.h"
#include "workflow/staff_directory.h"
#include "workflow/support_workflow.h"
#include "workflow/task_runner.h"

namespace tendrion {

class WindowDispatcher;

// Posted by the window to itself once it has been shown; runs the first refresh.
inline constexpr UINT WM_AFTERSHOW = WM_USER + 238;
// Carries a call from a task's worker to the window's thread (lParam: the call, owned).
inline constexpr UINT WM_TASKCALL = WM_USER + 239;
// Posted by the progress window when the user stops the running task.
inline constexpr UINT WM_CANCELTASK = WM_USER + 240;

class TFormQelTendrionHost {
 public:
  // Builds the window (hidden) with its controls and the connection's design-time values,
  // stores the three values, then runs FormCreate with the transport key (empty: the built-in
  // one). AOwner may be nullptr and is not owned. Throws Win32Error when a window cannot be made.
  [[nodiscard]] static std::unique_ptr<TFormQelTendrionHost> CreateFrom(
      HWND AOwner, const std::string& AServerURL, std::int32_t AServerPort,
      const std::string& AFirmID, const std::string& transportKey = kDefaultTransportKey,
      HostSettings support = {});
  ~TFormQelTendrionHost();
  TFormQelTendrionHost(const TFormQelTendrionHost&) = delete;
  TFormQelTendrionHost& operator=(const TFormQelTendrionHost&) = delete;

  // Shows the window and runs the program's message loop until the window is closed; then
  // hides it. The handler that closes the window runs to its end first.
  void ShowModal();
  // Ends the modal display.
  void Close() { closeRequested_ = true; }

  [[nodiscard]] HWND Handle() const { return window_.get(); }

  // The running task ends now, quietly; its worker stops at its next step.
  void CancelTask();
  [[nodiscard]] bool TaskRunning() const { return runner_.Running(); }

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

  // The staff directory the tree shows, and its group nodes; nullptr when absent (emptied, or
  // pruned as empty).
  StaffDirectory Directory;
  HTREEITEM NodeSoftware = nullptr;
  HTREEITEM NodeSoftwareDesktop = nullptr;
  HTREEITEM NodeSoftwareMobile = nullptr;
  HTREEITEM NodeHardware = nullptr;
  HTREEITEM NodeHardwareDesktop = nullptr;
  HTREEITEM NodeHardwareMobile = nullptr;
  HTREEITEM NodeOther = nullptr;
  HTREEITEM NodeOtherDesktop = nullptr;
  HTREEITEM NodeOtherMobile = nullptr;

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

  // Mirrors the directory into the tree in steps short enough for the window to answer in
  // between: the groups in screen order (empty ones left out), the entries in slices, then all
  // expanded, the first entry selected and the tree drawn.
  void BeginTree(const StaffDirectory& directory);
  void AddTreeEntries(DeviceGroup group, std::size_t first, std::size_t count);
  void FinishTree();
  void ResumeTreeDrawing();
  void ClearTree();
  // The selected node as a connect run addresses it, taken once at the run's start.
  [[nodiscard]] workflow::StaffTarget SelectedStaffTarget();

  // A task: a progress window, the actions disabled and the working cursor until it ends; run
  // goes to a worker thread. Nothing starts while another task runs.
  using TaskBody = std::function<workflow::TaskEnd(workflow::SupportWorkflow&,
                                                   const workflow::CancellationToken&)>;
  void StartTask(TaskBody run);
  void EndTask(const workflow::TaskEnd& end);
  // The task's progress window: a fresh one, or none.
  void OpenTaskProgress();
  void CloseTaskProgress();
  // A box over the main window; the progress window waits behind it.
  win32::MessageResult Box(win32::MessageKind kind, const std::wstring& text,
                           win32::MessageButtons buttons);
  friend class TaskView;

  HTREEITEM& FieldNode(FieldGroup field);
  HTREEITEM& DeviceNode(DeviceGroup group);

  template <typename T>
  friend LRESULT CALLBACK win32::ObjectWindowProc(HWND, UINT, WPARAM, LPARAM);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void Idle();

  std::string transportKey_;  // a secret: never logged or shown
  HostSettings support_;      // what the tasks need: the module, its digest, the lines
  bool closeRequested_ = false;
  bool treeDrawing_ = false;  // true between BeginTree and FinishTree
  std::unique_ptr<TFormQelTendrionHostProgress> progress_;
  std::optional<win32::ActionList::BusyScope> busy_;
  std::optional<win32::WaitCursor> working_;
  // Declared before the window: the controls use them until the window is gone.
  win32::Layout layout_;
  win32::DialogKeys keys_;
  std::array<win32::UniqueIcon, 4> pictures_;
  HWND hwnd_ = nullptr;  // valid from WM_NCCREATE to WM_NCDESTROY
  win32::UniqueWindow window_;
  // Last: a task's calls to the window stop before any of the above goes.
  std::shared_ptr<WindowDispatcher> dispatcher_;
  workflow::TaskRunner runner_;
};

// The main window while it is shown; not owned.
extern TFormQelTendrionHost* FormQelTendrionHost;

// Builds the main window from the settings start-up read, shows it modally, frees it when it has
// been closed. The firm identifier, when empty, comes from the registry.
void ShowFormQelTendrionHost(const HostSettings& settings, const std::string& AFirmID);

}  // namespace tendrion
