// Message pumping shared by the modal loop and the tasks that pump while they work, and the
// program-wide hourglass cursor.
#pragma once

#include <windows.h>

namespace tendrion::win32 {

// Gives the message to the dialog manager of its top-level window when that window takes
// dialog keys (WS_EX_CONTROLPARENT: Tab, Enter, Esc), otherwise translates and dispatches it.
void DispatchWithDialogKeys(MSG& msg);

// Handles every message already queued and returns without waiting. Returns false when it met
// WM_QUIT, which it posts again so that the outer loop ends too.
bool PumpPendingMessages();

// The program-wide working cursor: while one lives, every window of the program shows the
// "working in the background" arrow (each window asks ApplyWaitCursor in WM_SETCURSOR), and
// stays usable. Nests; one thread only.
class WaitCursor {
 public:
  WaitCursor();
  ~WaitCursor();
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

// For WM_SETCURSOR: sets the working cursor and returns true while a WaitCursor lives.
[[nodiscard]] bool ApplyWaitCursor();

// Makes the program's most recently active window (a box or progress window over the main
// window, or the main window itself) the foreground window, restoring a minimized main window.
void BringToFront(HWND mainWindow);

}  // namespace tendrion::win32
