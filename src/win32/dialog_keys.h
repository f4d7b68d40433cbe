// What a dialog box does for the keyboard, for an ordinary top-level window whose messages go
// through DispatchWithDialogKeys: Tab order, Enter on the default button (or on the push button
// that has the focus, which then shows as the default), and the focus that comes back to the
// same control when the window is activated again.
#pragma once

#include <windows.h>

namespace tendrion::win32 {

class DialogKeys {
 public:
  // defaultId: the control id of the default button, 0 for none.
  explicit DialogKeys(int defaultId) : defaultId_(defaultId) {}

  void Attach(HWND window) { window_ = window; }

  // Handles DM_GETDEFID, WM_NEXTDLGCTL, WM_ACTIVATE and the focus notifications of push
  // buttons (BS_NOTIFY). Returns true when the message needs nothing more.
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  void ShowAsDefault(HWND button);
  void FocusFirstTabStop();

  int defaultId_;
  HWND window_ = nullptr;
  HWND savedFocus_ = nullptr;  // not owned: one of window_'s children
};

}  // namespace tendrion::win32
