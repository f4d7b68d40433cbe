/*
 * Implements the main window. The constructor creates the window, its controls, the layout and the
 * action handlers. CreateFrom then stores the server values and runs FormCreate, which sets the
 * cipher key, firm id, caption and connection target. ShowModal runs a private message loop that
 * updates the actions when idle. A refresh clears the tree and starts a task; BeginTree,
 * AddTreeEntries and FinishTree mirror the StaffDirectory into tree nodes and keep the group
 * handles in the Node fields.
 */
#include "ui/frm_qel_tendrion_host.h"

#include <optional>
#include <stdexcept>

#include "datasnap/cipher_filters.h"
#include "settings/caption.h"
#include "ui/resource.h"
#include "ui/task_dispatcher.h"
#include "win32/error.h"
#include "win32/file_version.h"
#include "win32/message_box.h"
#include "win32/message_loop.h"
#include "win32/registry.h"
#include "win32/text.h"
#include "win32/window_class.h"

namespace tendrion {

// ShowFormQelTendrionHost sets this for the length of ShowModal and resets it to nullptr when it
// returns.
TFormQelTendrionHost* FormQelTendrionHost = nullptr;

namespace {

constexpr wchar_t kClassName[] = L"TFormQelTendrionHost";
// The design client size given to the layout; the rectangles in CreateControls are measured
// against it.
constexpr SIZE kDesignClient{393, 410};
// Tree indent in design pixels, scaled by the layout in ApplyDpi.
constexpr int kTreeIndent = 19;

HTREEITEM AddNode(HWND tree, HTREEITEM parent, const std::wstring& text) {
  TVINSERTSTRUCTW insert{};
  // A null parent puts the node at the root.
  insert.hParent = parent != nullptr ? parent : TVI_ROOT;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT;
  // The tree control copies the text during insertion, so the temporary string may end after this
  // call; the cast is needed only because pszText is not const.
  insert.item.pszText = const_cast<wchar_t*>(text.c_str());
  HTREEITEM node = TreeView_InsertItem(tree, &insert);
  // A failed insert throws, so callers never store a null node.
  if (node == nullptr) throw std::runtime_error("The staff directory could not take a new entry");
  return node;
}

// Counts ancestors: a field group is level 0, a device group is level 1 and a staff entry is level
// 2.
int LevelOf(HWND tree, HTREEITEM node) {
  int level = 0;
  while ((node = TreeView_GetParent(tree, node)) != nullptr)
    ++level;
  return level;
}

UINT FieldTextId(FieldGroup field) {
  switch (field) {
    case FieldGroup::Software:
      return IDS_GROUP_SOFTWARE;
    case FieldGroup::Hardware:
      return IDS_GROUP_HARDWARE;
    case FieldGroup::Other:
      // Other, and any value outside the enum, gets the Other text.
      break;
  }
  return IDS_GROUP_OTHER;
}

UINT DeviceTextId(DeviceGroup group) {
  // Only the desktop kind gets the desktop text; every other kind gets the mobile text.
  return KindOf(group) == DeviceKind::Desktop ? IDS_GROUP_DESKTOP : IDS_GROUP_MOBILE;
}

std::string ReadFirmIdFromRegistry() {
  // Only the empty key "Qel" may be created; the subkey is only ever opened.
  const win32::UniqueKey qel = win32::CreateKey(HKEY_CURRENT_USER, L"Qel", KEY_ALL_ACCESS);
  const win32::UniqueKey host = win32::OpenKey(qel.get(), L"TendrionHost", KEY_READ);
  return win32::Narrow(win32::ReadStringValue(host.get(), L"FirmID"));
}

std::optional<FileVersion> VersionOfExecutable() {
  const auto fixed = win32::ReadFileVersion(win32::ModuleFileName());
  // An executable without version information gets no version suffix in the caption.
  if (!fixed) return std::nullopt;
  return FileVersion{fixed->fileVersionMS, fixed->fileVersionLS};
}

}  // namespace

// ActionList is declared before the four action references, so it is already built when Add is
// called on it here.
TFormQelTendrionHost::TFormQelTendrionHost(HWND AOwner)
    : AcClose(ActionList.Add(win32::LoadStringW(IDS_AC_CLOSE))),
      AcOk(ActionList.Add(win32::LoadStringW(IDS_AC_OK))),
      AcRefresh(ActionList.Add(win32::LoadStringW(IDS_AC_REFRESH))),
      AcID(ActionList.Add(win32::LoadStringW(IDS_AC_ID))),
      layout_(kDesignClient),
      keys_(IDC_BBOK),
      dispatcher_(std::make_shared<WindowDispatcher>()),
      runner_(dispatcher_) {
  // These design-time values come first; FormCreate later overwrites the host, port and TLS
  // parameters.
  InitSupportServerConnection(SQLConnection);
  win32::RegisterWindowClass(kClassName, &win32::ObjectWindowProc<TFormQelTendrionHost>);
  const std::wstring caption = win32::LoadStringW(IDS_CAPTION_HOST);
  HWND window = ::CreateWindowExW(WS_EX_CONTROLPARENT, kClassName, caption.c_str(),
                                  WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, AOwner, nullptr,
                                  ::GetModuleHandleW(nullptr), this);
  if (window == nullptr) win32::ThrowLastError("CreateWindowExW");
  // Owned from here on, so if a later step in the constructor throws, the member's destructor
  // still destroys the window.
  window_.reset(window);
  // The dispatcher gets the handle before any task can post calls to the window.
  dispatcher_->Attach(window);
  keys_.Attach(window);
  CreateControls();
  // The controls must exist first, since the layout places the ones registered in CreateControls.
  layout_.Attach(window, win32::ScreenWorkArea());
  // Loads the DPI-scaled button pictures now that the layout knows the window's DPI.
  ApplyDpi();

  AcClose.SetExecuteHandler([this] { AcCloseExecute(); });
  AcOk.SetExecuteHandler([this] { AcOkExecute(); });
  AcOk.SetUpdateHandler([this](win32::Action& action) { AcOkUpdate(action); });
  AcRefresh.SetExecuteHandler([this] { AcRefreshExecute(); });
  AcID.SetExecuteHandler([this] { AcIDExecute(); });
  // Runs every update handler once, so AcOk starts disabled while nothing is selected.
  ActionList.UpdateAll();
}

TFormQelTendrionHost::~TFormQelTendrionHost() {
  window_.reset();  // while every member the window procedure may touch is still alive
}

std::unique_ptr<TFormQelTendrionHost> TFormQelTendrionHost::CreateFrom(
    HWND AOwner, const std::string& AServerURL, std::int32_t AServerPort,
    const std::string& AFirmID, const std::string& transportKey, HostSettings support) {
  std::unique_ptr<TFormQelTendrionHost> form(new TFormQelTendrionHost(AOwner));
  form->ServerURL = AServerURL;
  form->ServerPort = AServerPort;
  form->FirmID = AFirmID;
  // An empty key falls back to the built-in one, so the cipher filter always gets a key.
  form->transportKey_ = transportKey.empty() ? std::string(kDefaultTransportKey) : transportKey;
  form->support_ = std::move(support);
  try {
    // Runs only after the fields above are set, because it reads ServerURL, ServerPort, FirmID,
    // transportKey_ and support_.
    form->FormCreate();
  } catch (...) {
    // As the creation event of a window does: reported, and the window still opens.
    win32::ReportCurrentException(form->Handle());
  }
  return form;
}

void TFormQelTendrionHost::CreateControls() {
  using win32::CreateControl;
  HWND window = window_.get();
  constexpr DWORD kButton = WS_TABSTOP | BS_PUSHBUTTON | BS_NOTIFY;
  // Creation order is tab order.
  TreeView = CreateControl(
      window, WC_TREEVIEWW, L"",
      WS_TABSTOP | TVS_HASLINES | TVS_HASBUTTONS | TVS_LINESATROOT | TVS_SHOWSELALWAYS,
      WS_EX_CLIENTEDGE, IDC_TREEVIEW);
  BBRefresh = CreateControl(window, L"Button", L"", kButton, 0, IDC_BBREFRESH);
  // Only this button is the default push button, so Enter presses OK.
  BBOk =
      CreateControl(window, L"Button", L"", WS_TABSTOP | BS_DEFPUSHBUTTON | BS_NOTIFY, 0, IDC_BBOK);
  BBID = CreateControl(window, L"Button", L"", kButton, 0, IDC_BBID);
  BBCancel = CreateControl(window, L"Button", L"", kButton, 0, IDC_BBCANCEL);
  // Below the tree in z-order and clipped by it, so only its frame shows.
  Bevel = CreateControl(window, L"Static", L"", SS_SUNKEN | WS_CLIPSIBLINGS, 0, IDC_BEVEL);
  StatusBar = CreateControl(window, STATUSCLASSNAMEW, L"", SBARS_SIZEGRIP, 0, IDC_STATUSBAR);

  constexpr unsigned kRightBottom = win32::kAnchorRight | win32::kAnchorBottom;
  // Rectangles are left, top, width and height in design pixels: the tree sits at (18,16) and is
  // 357 by 329, and 18 + 357 = 375 lies inside the bevel's right edge at 8 + 377 = 385.
  layout_.Add(TreeView, RECT{18, 16, 357, 329}, win32::kAnchorAll);
  layout_.Add(BBRefresh, RECT{8, 360, 89, 25}, kRightBottom);
  layout_.Add(BBOk, RECT{104, 360, 89, 25}, kRightBottom);
  layout_.Add(BBID, RECT{200, 360, 89, 25}, kRightBottom);
  layout_.Add(BBCancel, RECT{296, 360, 89, 25}, kRightBottom);
  layout_.Add(Bevel, RECT{8, 8, 377, 346}, win32::kAnchorAll);
  layout_.AddStatusBar(StatusBar);

  // HandleMessage finds the clicked button's action through these links with ForControl.
  AcRefresh.LinkButton(BBRefresh);
  AcOk.LinkButton(BBOk);
  AcID.LinkButton(BBID);
  AcClose.LinkButton(BBCancel);
}

void TFormQelTendrionHost::ApplyDpi() {
  // Runs again on every WM_DPICHANGED, so the indent follows the window's current DPI.
  TreeView_SetIndent(TreeView, layout_.Scale(kTreeIndent));
  const std::array<std::pair<HWND, UINT>, 4> buttons = {
      {{BBRefresh, IDI_REFRESH}, {BBOk, IDI_CONNECT}, {BBID, IDI_ID_CARD}, {BBCancel, IDI_EXIT}}};
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // Each picture is loaded for the current DPI, so a DPI change replaces all four.
    win32::UniqueIcon picture(win32::LoadPicture(buttons[i].second, layout_.Dpi()));
    win32::SetButtonPicture(buttons[i].first, picture.get(), layout_.Dpi());
    pictures_[i] = std::move(picture);  // the old one goes once the button has let go of it
  }
}

void TFormQelTendrionHost::FormCreate() {
  // The key is set before any connection opens, since the connection parameters name the same
  // Blowfish filter.
  datasnap::CipherFilters::SetKey(datasnap::CipherFilters::kBlowfish, transportKey_);
  // The registry is read only when the caller gave no firm id.
  if (FirmID.empty()) {
    // A value that cannot be read is reported and leaves the firm unnamed; the rest of the
    // set-up still runs, so the configured server is the one used.
    try {
      FirmID = ReadFirmIdFromRegistry();
    } catch (...) {
      FirmID.clear();
      win32::ReportCurrentException(hwnd_);
    }
  }
  const std::string caption =
      ComposeCaption(win32::Narrow(win32::WindowText(hwnd_)), VersionOfExecutable(), FirmID);
  win32::SetText(hwnd_, win32::Widen(caption));
  // The server target and TLS are written last and still run when the registry read failed.
  SetSupportServer(SQLConnection, ServerURL, ServerPort);
  SetServerTls(SQLConnection, support_.serverTls, support_.serverCertSha256);
}

void TFormQelTendrionHost::ShowModal() {
  // Reset so the window can be shown again after an earlier Close.
  closeRequested_ = false;
  ::ShowWindow(hwnd_, SW_SHOWNORMAL);
  // FormShow only posts WM_AFTERSHOW, so the first refresh runs inside the loop below.
  FormShow();
  ::SetFocus(TreeView);
  MSG msg;
  while (!closeRequested_) {
    // Every pending message is handled before Idle runs, so the actions are updated only when the
    // queue is empty.
    if (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // WM_QUIT is posted again so that an outer message loop also sees it after this one ends.
      if (msg.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        break;
      }
      win32::DispatchWithDialogKeys(msg);
      continue;
    }
    Idle();
    // Checked again because an update handler in Idle may have requested the close; WaitMessage
    // then blocks until a new message arrives.
    if (!closeRequested_) ::WaitMessage();
  }
  ::ShowWindow(hwnd_, SW_HIDE);
}

void TFormQelTendrionHost::Idle() {
  try {
    // An update handler that throws is reported in a box instead of ending the loop.
    ActionList.UpdateAll();
  } catch (...) {
    win32::ReportCurrentException(hwnd_);
  }
}

void TFormQelTendrionHost::FormShow() {
  // The first refresh runs from the message loop, once the window is on screen.
  ::PostMessageW(hwnd_, WM_AFTERSHOW, 0, 0);
}

void TFormQelTendrionHost::AfterShow() {
  AcRefresh.Execute();
}

void TFormQelTendrionHost::AcCloseExecute() {
  // Only ends the loop; ShowModal hides the window afterwards, and nothing here destroys it.
  Close();
}

void TFormQelTendrionHost::AcOkUpdate(win32::Action& action) {
  HTREEITEM selected = TreeView_GetSelection(TreeView);
  // Enabled only on a level-2 node, a staff entry under a device group; group nodes cannot be
  // connected to.
  action.SetEnabled(selected != nullptr && LevelOf(TreeView, selected) == 2);
}

void TFormQelTendrionHost::TreeViewDblClick() {
  AcOk.Execute();
}

void TFormQelTendrionHost::AcRefreshExecute() {
  // The old tree is cleared before the task starts, so stale entries never show during the fetch.
  ClearTree();
  // Runs on the task's worker and only calls the workflow's Refresh with the cancellation token.
  StartTask([](workflow::SupportWorkflow& flow, const workflow::CancellationToken& token) {
    return flow.Refresh(token);
  });
}

void TFormQelTendrionHost::ClearTree() {
  // The model is emptied together with the tree, so Directory never lists names the tree no longer
  // shows.
  Directory = {};
  TreeView_DeleteAllItems(TreeView);
  // Every group handle is set to nullptr because deleting all items leaves them dangling;
  // FinishTree tests them against nullptr.
  for (FieldGroup field : kFieldGroups)
    FieldNode(field) = nullptr;
  for (DeviceGroup group : kDeviceGroups)
    DeviceNode(group) = nullptr;
}

void TFormQelTendrionHost::BeginTree(const StaffDirectory& directory) {
  // Clearing also sets every group handle to nullptr, so groups that do not remain keep nullptr.
  ClearTree();
  Directory = directory;
  // Drawn once, when the last entry is in.
  ::SendMessageW(TreeView, WM_SETREDRAW, FALSE, 0);
  // Records that redrawing is off, so ResumeTreeDrawing turns it back on only once.
  treeDrawing_ = true;
  // The model says which groups remain; the tree only shows them.
  for (FieldGroup field : kFieldGroups) {
    if (!Directory.Remains(field)) continue;
    FieldNode(field) = AddNode(TreeView, nullptr, win32::LoadStringW(FieldTextId(field)));
    // Device groups go under their field node in the order DeviceGroupsOf gives; one that does not
    // remain gets no node.
    for (DeviceGroup group : DeviceGroupsOf(field)) {
      if (!Directory.Remains(group)) continue;
      DeviceNode(group) =
          AddNode(TreeView, FieldNode(field), win32::LoadStringW(DeviceTextId(group)));
    }
  }
}

void TFormQelTendrionHost::AddTreeEntries(DeviceGroup group, std::size_t first, std::size_t count) {
  const std::vector<std::string>& names = Directory.NamesOf(group);
  // The loop stops at the list's end, so a slice reaching past it adds only what remains: first 8
  // and count 5 on 10 names adds names 8 and 9.
  for (std::size_t i = first; i < first + count && i < names.size(); ++i)
    AddNode(TreeView, DeviceNode(group), win32::Widen(names[i]));
}

void TFormQelTendrionHost::FinishTree() {
  // The whole tree opens. Only group nodes have children, so the entries get no message each
  // (for 10,000 entries those messages alone kept the window from answering for about 75 ms).
  for (FieldGroup field : kFieldGroups) {
    if (FieldNode(field) != nullptr) TreeView_Expand(TreeView, FieldNode(field), TVE_EXPAND);
  }
  for (DeviceGroup group : kDeviceGroups) {
    if (DeviceNode(group) != nullptr) TreeView_Expand(TreeView, DeviceNode(group), TVE_EXPAND);
  }
  if (const std::optional<DeviceGroup> group = Directory.SelectedGroup()) {
    // The selected group's first child is a level-2 entry, so AcOk becomes enabled at the next
    // idle update.
    TreeView_SelectItem(TreeView, TreeView_GetChild(TreeView, DeviceNode(*group)));
  }
  ResumeTreeDrawing();
}

void TFormQelTendrionHost::ResumeTreeDrawing() {
  // Guarded so that a second call, or a call without BeginTree, does nothing.
  if (!treeDrawing_) return;
  // Turning redrawing back on does not repaint by itself, hence the invalidation that follows.
  treeDrawing_ = false;
  ::SendMessageW(TreeView, WM_SETREDRAW, TRUE, 0);
  ::InvalidateRect(TreeView, nullptr, TRUE);
}

// Returned by reference, so callers can both read and assign the stored handle; Other and any
// out-of-range value map to NodeOther.
HTREEITEM& TFormQelTendrionHost::FieldNode(FieldGroup field) {
  switch (field) {
    case FieldGroup::Software:
      return NodeSoftware;
    case FieldGroup::Hardware:
      return NodeHardware;
    case FieldGroup::Other:
      break;
  }
  return NodeOther;
}

HTREEITEM& TFormQelTendrionHost::DeviceNode(DeviceGroup group) {
  switch (group) {
    case DeviceGroup::SoftwareDesktop:
      return NodeSoftwareDesktop;
    case DeviceGroup::SoftwareMobile:
      return NodeSoftwareMobile;
    case DeviceGroup::HardwareDesktop:
      return NodeHardwareDesktop;
    case DeviceGroup::HardwareMobile:
      return NodeHardwareMobile;
    case DeviceGroup::OtherDesktop:
      return NodeOtherDesktop;
    case DeviceGroup::OtherMobile:
      break;
  }
  // OtherMobile and any out-of-range value map to NodeOtherMobile.
  return NodeOtherMobile;
}

LRESULT TFormQelTendrionHost::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // The dialog-key handler sees each message first; when it takes one, its result is returned and
  // nothing below runs.
  if (LRESULT result = 0; keys_.HandleMessage(message, wParam, lParam, result)) return result;
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      // Esc reaches the window as IDCANCEL: the quit button is the cancel button.
      if (id == IDCANCEL) {
        // Esc is ignored while the cancel button is disabled.
        if (::IsWindowEnabled(BBCancel)) AcClose.Execute();
      } else if (HIWORD(wParam) == BN_CLICKED) {
        // Only a click on a button linked to an action runs that action; other commands are
        // swallowed.
        if (win32::Action* action = ActionList.ForControl(id)) action->Execute();
      }
      return 0;
    }
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      // NM_DBLCLK is negative, hence the cast before comparing it with the unsigned code.
      if (header->hwndFrom == TreeView && header->code == static_cast<UINT>(NM_DBLCLK)) {
        TreeViewDblClick();
      }
      return 0;
    }
    case WM_AFTERSHOW: {
      AfterShow();
      return 0;
    }
    case WM_TASKCALL: {
      // lParam carries the call posted by a task's worker, which runs here on the window's thread.
      WindowDispatcher::Run(lParam);
      return 0;
    }
    case WM_CANCELTASK: {
      CancelTask();
      return 0;
    }
    case WM_CLOSE: {
      // A running task is cancelled; the program then ends as usual.
      CancelTask();
      // WM_CLOSE never reaches DefWindowProc, so the window is not destroyed; it only ends
      // ShowModal's loop.
      Close();
      return 0;
    }
    case WM_SIZE: {
      layout_.Apply();
      return 0;
    }
    case WM_DPICHANGED: {
      // The layout takes the new DPI and the suggested rectangle first, so ApplyDpi then reads the
      // new value.
      layout_.OnDpiChanged(wParam, lParam);
      ApplyDpi();
      return 0;
    }
    case WM_SETCURSOR: {
      // Returning TRUE keeps DefWindowProc from setting its own cursor while the wait cursor
      // applies.
      if (win32::ApplyWaitCursor()) return TRUE;
      break;
    }
    default:
      break;
  }
  return ::DefWindowProcW(hwnd_, message, wParam, lParam);
}

void ShowFormQelTendrionHost(const HostSettings& settings, const std::string& AFirmID) {
  // The server fields and transport key are passed singly, and the whole settings value is passed
  // again for support_.
  const std::unique_ptr<TFormQelTendrionHost> form = TFormQelTendrionHost::CreateFrom(
      nullptr, settings.serverURL, settings.serverPort, AFirmID, settings.transportKey, settings);
  // Forget is declared after form, so its destructor clears the global on return or exception
  // before form frees the window.
  FormQelTendrionHost = form.get();
  struct Forget {
    ~Forget() { FormQelTendrionHost = nullptr; }
  } forget;
  form->ShowModal();
}

}  // namespace tendrion
