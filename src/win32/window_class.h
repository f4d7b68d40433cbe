// Registering our top-level window classes and creating their controls.
#pragma once

#include <windows.h>

#include <string_view>

#include "win32/message_box.h"

namespace tendrion::win32 {

// The window procedure of a class whose windows belong to objects of type T, passed as
// CreateWindowExW's last argument: stores the object at WM_NCCREATE, sets T::hwnd_ for the
// window's lifetime, forwards every message to T::HandleMessage and keeps exceptions from
// crossing into Windows (they go to the program-wide report). T befriends this template.
template <typename T>
LRESULT CALLBACK ObjectWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<T*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    self = static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->hwnd_ = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  if (self == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    self->hwnd_ = nullptr;
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  try {
    return self->HandleMessage(message, wParam, lParam);
  } catch (...) {
    ReportCurrentException(window);
    return 0;
  }
}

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
