// The program's modal message boxes: task dialogs with the program's own button texts, so they
// read the same whatever the system's language.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <string>
#include <string_view>

namespace tendrion::win32 {

enum class MessageKind { Error, Information };
enum class MessageButtons { Ok, YesNo };
enum class MessageResult { Ok, Yes, No };

// A box titled "Hiba" or "Információ" with the matching icon. The default button is OK when the
// box has one, otherwise Yes. Esc and the close box answer No on a Yes/No box and OK otherwise.
// Single carriage returns in text break lines.
MessageResult ShowMessageBox(HWND owner, MessageKind kind, std::wstring_view text,
                             MessageButtons buttons);
MessageResult ShowMessageBox(HWND owner, MessageKind kind, std::string_view utf8Text,
                             MessageButtons buttons);

// The task dialog's entry point, of TaskDialogIndirect's type.
using TaskDialogFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
// As ShowMessageBox, through the given task dialog function. When it is nullptr or fails to
// open, the plain message box asks instead, with the same buttons.
MessageResult ShowMessageBoxThrough(TaskDialogFunction taskDialog, HWND owner, MessageKind kind,
                                    std::wstring_view text, MessageButtons buttons);

// The program-wide report of a failure that no task caught: titled with the application's
// title, error icon, one OK button, the message with a full stop appended. Never throws.
void ShowApplicationError(HWND owner, std::string_view utf8Message) noexcept;

// For catch (...) at the edge of a window procedure or a message loop: reports the exception
// in flight through ShowApplicationError.
void ReportCurrentException(HWND owner) noexcept;

}  // namespace tendrion::win32
