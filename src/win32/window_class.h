// Registering our top-level window classes and creating their controls.
#pragma once

#include <windows.h>

#include <string_view>

namespace tendrion::win32 {

// Registers the class once per process (later calls do nothing) with the dialog face colour
// as background, and makes sure the common controls are loaded. Throws Win32Error.
void RegisterWindowClass(const wchar_t* className, WNDPROC windowProc);

// A child control at 0,0 with no size (a Layout places it). Throws Win32Error.
[[nodiscard]] HWND CreateControl(HWND parent, const wchar_t* className, std::wstring_view text,
                                 DWORD style, DWORD exStyle, int id);

// A 16x16 picture of the executable's resources, scaled to the dpi; nullptr when missing.
// The caller owns it.
[[nodiscard]] HICON LoadPicture(UINT id, UINT dpi);

// Shows the picture beside the button's text, with a small gap between them. The button does
// not own the picture: it must outlive the button or be replaced first.
void SetButtonPicture(HWND button, HICON picture, UINT dpi);

}  // namespace tendrion::win32
