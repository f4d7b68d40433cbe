// The main window's support workflow: connect to the selected staff entry, show the session's
// credentials, and the telephone route when the server cannot be used.
#include <windows.h>

#include <commctrl.h>

#include "app/qel_common.h"
#include "server/support_request.h"
#include "ui/failure_text.h"
#include "ui/frm_qel_tendrion_host.h"
#include "ui/frm_qel_tendrion_host_progress.h"
#include "ui/resource.h"
#include "win32/message_box.h"
#include "win32/message_loop.h"
#include "win32/text.h"

namespace tendrion {

namespace {

// After a failed request the user gets a moment before the telephone box; nothing is pumped.
constexpr DWORD kTelephonePauseMs = 2000;

std::string NodeText(HWND tree, HTREEITEM node) {
  std::wstring buffer(512, L'\0');  // names are at most 255 characters, group texts shorter
  TVITEMW item{};
  item.mask = TVIF_TEXT;
  item.hItem = node;
  item.pszText = buffer.data();
  item.cchTextMax = static_cast<int>(buffer.size());
  if (!TreeView_GetItem(tree, &item)) return {};
  buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
  return win32::Narrow(buffer);
}

}  // namespace

TFormQelTendrionHost::StaffTarget TFormQelTendrionHost::SelectedStaffTarget() {
  StaffTarget target{{}, CentralLine};
  HTREEITEM selected = TreeView_GetSelection(TreeView);
  if (selected == nullptr) return target;
  target.clientId = NodeText(TreeView, selected);
  HTREEITEM deviceNode = TreeView_GetParent(TreeView, selected);
  if (deviceNode == nullptr) return target;  // a group node: no tag applies
  for (DeviceGroup group : kDeviceGroups) {
    if (DeviceNode(group) == deviceNode) {
      target.clientId = CategoryTag(group) + target.clientId;
      if (FieldOf(group) == FieldGroup::Software) target.line = SoftwareSupportLine;
      break;
    }
  }
  return target;
}

void TFormQelTendrionHost::AcOkExecute() {
  const auto task = ActionList.BeginTask();
  // The run keeps the entry it started with, whatever the user selects meanwhile.
  const StaffTarget target = SelectedStaffTarget();
  TaskProgress progress(hwnd_);
  progress.Window().Show();
  std::string ID;
  std::string Password;
  if (!GetSessionCredentials(ID, Password)) return;
  win32::BringToFront(hwnd_);
  progress.Window().Add(win32::LoadStringW(IDS_CONNECT_PROGRESS));
  try {
    SendSupportRequest(SQLConnection, {target.clientId, ID, Password, FirmID});
  } catch (const std::exception& e) {
    if (ID.empty()) return;
    const win32::MessageResult answer = win32::ShowMessageBox(
        hwnd_, win32::MessageKind::Error, win32::FormatString(IDS_CONNECT_FAILED, {FailureText(e)}),
        win32::MessageButtons::YesNo);
    if (answer == win32::MessageResult::Yes) {
      RunTelephoneFallbackAfterFailedRequest(target.line, ID, Password);
    }
    return;
  }
  Close();
}

void TFormQelTendrionHost::AcIDExecute() {
  const auto task = ActionList.BeginTask();
  TaskProgress progress(hwnd_);
  progress.Window().Show();
  std::string ID;
  std::string Password;
  if (!GetSessionCredentials(ID, Password)) return;
  win32::BringToFront(hwnd_);
  win32::ShowMessageBox(hwnd_, win32::MessageKind::Information,
                        win32::FormatString(IDS_CREDENTIALS, {ID, Password}),
                        win32::MessageButtons::Ok);
}

void TFormQelTendrionHost::RunTelephoneFallbackAfterFailedRefresh() {
  const auto task = ActionList.BeginTask();
  bool ready = false;
  std::string ID;
  std::string Password;
  {
    TaskProgress progress(hwnd_);
    progress.Window().Show();
    ready = GetSessionCredentials(ID, Password);
    if (ready) ShowTelephoneBox(CentralLine, ID, Password);
  }
  if (ready) Close();
}

void TFormQelTendrionHost::RunTelephoneFallbackAfterFailedRequest(const std::string& line,
                                                                  const std::string& ID,
                                                                  const std::string& Password) {
  ::Sleep(kTelephonePauseMs);
  win32::BringToFront(hwnd_);
  ShowTelephoneBox(line, ID, Password);
  Close();
}

void TFormQelTendrionHost::ShowTelephoneBox(const std::string& line, const std::string& ID,
                                            const std::string& Password) {
  // One text of two string-table halves, formatted with the line, the identifier and the
  // password in this order.
  const std::wstring format =
      win32::LoadStringW(IDS_TELEPHONE_CALL) + win32::LoadStringW(IDS_CREDENTIALS);
  win32::ShowMessageBox(hwnd_, win32::MessageKind::Information,
                        win32::Format(format, {line, ID, Password}), win32::MessageButtons::Ok);
}

}  // namespace tendrion
