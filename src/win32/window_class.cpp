/*
 * Registers top-level window classes and creates the child controls and icon pictures placed in
 * them, scaling pixel sizes with ScaleForDpi. Failures in registration and control creation go
 * through ThrowLastError.
 */
#include "win32/window_class.h"

#include <commctrl.h>

#include <string>

#include "win32/error.h"
#include "win32/layout.h"

namespace tendrion::win32 {
namespace {

void LoadCommonControls() {
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof(controls);
  // Standard controls, tree views and the bar classes are loaded just before each class name's
  // first registration.
  controls.dwICC = ICC_STANDARD_CLASSES | ICC_TREEVIEW_CLASSES | ICC_BAR_CLASSES;
  ::InitCommonControlsEx(&controls);
}

}  // namespace

void RegisterWindowClass(const wchar_t* className, WNDPROC windowProc) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof(existing);
  // A class already registered in this process ends the call here, so repeated calls neither fail
  // nor load the common controls again.
  if (::GetClassInfoExW(instance, className, &existing)) return;
  LoadCommonControls();
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // A system colour is given as a brush by passing its colour index plus one.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = className;
  if (::RegisterClassExW(&windowClass) == 0) ThrowLastError("RegisterClassExW");
}

HWND CreateControl(HWND parent, const wchar_t* className, std::wstring_view text, DWORD style,
                   DWORD exStyle, int id) {
  const std::wstring terminated(text);
  HWND control = ::CreateWindowExW(
      exStyle, className, terminated.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
  if (control == nullptr) ThrowLastError("CreateWindowExW");
  return control;
}

HICON LoadPicture(UINT id, UINT dpi) {
  const int size = ScaleForDpi(16, dpi);
  return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id),
                                         IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

void SetButtonPicture(HWND button, HICON picture, UINT dpi) {
  const int gap = ScaleForDpi(2, dpi);
  RECT margin{gap, 0, 0, 0};
  ::SendMessageW(button, BCM_SETTEXTMARGIN, 0, reinterpret_cast<LPARAM>(&margin));
  ::SendMessageW(button, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(picture));
}

}  // namespace tendrion::win32
