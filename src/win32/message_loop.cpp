/*
 * DispatchWithDialogKeys sends a message through IsDialogMessageW for top-level windows marked
 * WS_EX_CONTROLPARENT and dispatches it normally otherwise; PumpPendingMessages drains the queue
 * with it. WaitCursor keeps a nesting count that ApplyWaitCursor reads on WM_SETCURSOR.
 * BringToFront raises the main window's last active popup.
 */
#include "win32/message_loop.h"

namespace tendrion::win32 {
namespace {

// The program's one user-interface thread is the only one that touches this.
int waitCursorDepth = 0;

}  // namespace

void DispatchWithDialogKeys(MSG& msg) {
  HWND root = msg.hwnd != nullptr ? ::GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
  // IsDialogMessageW returns true when it consumed the message, which then must not be dispatched
  // again.
  if (root != nullptr && (::GetWindowLongW(root, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) != 0 &&
      ::IsDialogMessageW(root, &msg)) {
    return;
  }
  ::TranslateMessage(&msg);
  ::DispatchMessageW(&msg);
}

bool PumpPendingMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    DispatchWithDialogKeys(msg);
  }
  return true;
}

WaitCursor::WaitCursor() {
  ++waitCursorDepth;
  ::SetCursor(::LoadCursorW(nullptr, IDC_APPSTARTING));
}

WaitCursor::~WaitCursor() {
  // Only the outermost WaitCursor restores the arrow.
  if (--waitCursorDepth == 0) ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
}

bool ApplyWaitCursor() {
  if (waitCursorDepth == 0) return false;
  ::SetCursor(::LoadCursorW(nullptr, IDC_APPSTARTING));
  return true;
}

void BringToFront(HWND mainWindow) {
  if (mainWindow == nullptr) return;
  HWND popup = ::GetLastActivePopup(mainWindow);
  // A hidden or disabled popup cannot take the foreground, so the main window does instead.
  if (popup == nullptr || !::IsWindowVisible(popup) || !::IsWindowEnabled(popup)) {
    popup = mainWindow;
  }
  if (::IsIconic(mainWindow)) ::ShowWindow(mainWindow, SW_RESTORE);
  ::SetForegroundWindow(popup);
}

}  // namespace tendrion::win32
