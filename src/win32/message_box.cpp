#include "win32/message_box.h"

#include <commctrl.h>

#include <exception>
#include <vector>

#include "win32/message_box_ids.h"
#include "win32/text.h"

namespace tendrion::win32 {
namespace {

// Task dialogs exist only in version 6 of the common controls, which the program's manifest
// selects. Looked up at run time so that an executable without that manifest still starts
// and falls back to the plain message box.
TaskDialogFunction FindTaskDialogIndirect() {
  HMODULE comctl = ::GetModuleHandleW(L"comctl32.dll");
  if (comctl == nullptr) comctl = ::LoadLibraryW(L"comctl32.dll");
  if (comctl == nullptr) return nullptr;
  return reinterpret_cast<TaskDialogFunction>(
      reinterpret_cast<void*>(::GetProcAddress(comctl, "TaskDialogIndirect")));
}

// Our texts break lines with a lone CR, which the task dialog does not break at.
std::wstring WithLineFeeds(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r') {
      out.push_back(L'\n');
      if (i + 1 < text.size() && text[i + 1] == L'\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct BoxSpec {
  std::wstring title;
  bool errorIcon;
  MessageButtons buttons;
};

int ShowWithTaskDialog(TaskDialogFunction taskDialog, HWND owner, const BoxSpec& spec,
                       const std::wstring& text, const std::vector<std::wstring>& labels) {
  std::vector<TASKDIALOG_BUTTON> buttons;
  if (spec.buttons == MessageButtons::YesNo) {
    buttons.push_back({IDYES, labels[0].c_str()});
    buttons.push_back({IDNO, labels[1].c_str()});
  } else {
    buttons.push_back({IDOK, labels[2].c_str()});
  }
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof(config);
  config.hwndParent = owner;
  config.hInstance = ::GetModuleHandleW(nullptr);
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
  if (owner != nullptr) config.dwFlags |= TDF_POSITION_RELATIVE_TO_WINDOW;
  config.pszWindowTitle = spec.title.c_str();
  config.pszMainIcon = spec.errorIcon ? TD_ERROR_ICON : TD_INFORMATION_ICON;
  config.pszContent = text.c_str();
  config.cButtons = static_cast<UINT>(buttons.size());
  config.pButtons = buttons.data();
  config.nDefaultButton = spec.buttons == MessageButtons::YesNo ? IDYES : IDOK;
  int pressed = 0;
  if (FAILED(taskDialog(&config, &pressed, nullptr, nullptr))) return 0;
  return pressed;
}

MessageResult ShowBox(TaskDialogFunction taskDialog, HWND owner, const BoxSpec& spec,
                      std::wstring_view rawText) {
  const std::wstring text = WithLineFeeds(rawText);
  int pressed = 0;
  if (taskDialog != nullptr) {
    const std::vector<std::wstring> labels = {LoadStringW(IDS_MSG_BUTTON_YES),
                                              LoadStringW(IDS_MSG_BUTTON_NO),
                                              LoadStringW(IDS_MSG_BUTTON_OK)};
    pressed = ShowWithTaskDialog(taskDialog, owner, spec, text, labels);
  }
  // No task dialog, or one that could not open: the plain box with the same buttons, so a
  // question is still asked rather than answered No unseen.
  if (pressed == 0) {
    UINT style = spec.errorIcon ? MB_ICONERROR : MB_ICONINFORMATION;
    style |= spec.buttons == MessageButtons::YesNo ? MB_YESNO : MB_OK;
    pressed = ::MessageBoxW(owner, text.c_str(), spec.title.c_str(), style);
  }
  if (spec.buttons == MessageButtons::YesNo) {
    return pressed == IDYES ? MessageResult::Yes : MessageResult::No;
  }
  return MessageResult::Ok;
}

}  // namespace

MessageResult ShowMessageBoxThrough(TaskDialogFunction taskDialog, HWND owner, MessageKind kind,
                                    std::wstring_view text, MessageButtons buttons) {
  const bool error = kind == MessageKind::Error;
  const BoxSpec spec{LoadStringW(error ? IDS_MSG_TITLE_ERROR : IDS_MSG_TITLE_INFORMATION), error,
                     buttons};
  return ShowBox(taskDialog, owner, spec, text);
}

MessageResult ShowMessageBox(HWND owner, MessageKind kind, std::wstring_view text,
                             MessageButtons buttons) {
  return ShowMessageBoxThrough(FindTaskDialogIndirect(), owner, kind, text, buttons);
}

MessageResult ShowMessageBox(HWND owner, MessageKind kind, std::string_view utf8Text,
                             MessageButtons buttons) {
  return ShowMessageBox(owner, kind, std::wstring_view(Widen(utf8Text)), buttons);
}

void ShowApplicationError(HWND owner, std::string_view utf8Message) noexcept {
  try {
    const BoxSpec spec{LoadStringW(IDS_APPLICATION_TITLE), true, MessageButtons::Ok};
    ShowBox(FindTaskDialogIndirect(), owner, spec, Widen(utf8Message) + L".");
  } catch (...) {
    // Out of memory while reporting a failure: nothing sensible is left to show.
  }
}

void ReportCurrentException(HWND owner) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    ShowApplicationError(owner, e.what());
  } catch (...) {
    ShowApplicationError(owner, "Unknown failure");
  }
}

}  // namespace tendrion::win32
