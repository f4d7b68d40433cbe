/*
 * DialogKeys gives a plain top-level window the dialog manager's answers about its default button,
 * Tab navigation and focus. DM_GETDEFID names the focused push button, or defaultId_ when none has
 * the focus. The BN_SETFOCUS and BN_KILLFOCUS notifications move the default frame to match.
 * WM_ACTIVATE saves the focused child on deactivation and restores it, or the first tab stop, on
 * activation. Attach must come before any message is handled, since every case works on window_.
 */
#include "win32/dialog_keys.h"

namespace tendrion::win32 {
namespace {

bool IsPushButton(HWND control) {
  const LRESULT code = ::SendMessageW(control, WM_GETDLGCODE, 0, 0);
  // Both flags are tested, so a push button counts whether or not it currently shows the default
  // frame.
  return (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) != 0;
}

void SetButtonType(HWND button, LONG type) {
  const LONG style = ::GetWindowLongW(button, GWL_STYLE);
  // An unchanged type is skipped, which avoids a needless BM_SETSTYLE redraw.
  if ((style & BS_TYPEMASK) == type) return;
  ::SendMessageW(button, BM_SETSTYLE, static_cast<WPARAM>((style & ~BS_TYPEMASK) | type), TRUE);
}

}  // namespace

bool DialogKeys::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  switch (message) {
    case DM_GETDEFID: {
      // Enter presses the push button that has the focus, otherwise the default button.
      HWND focus = ::GetFocus();
      const int id = focus != nullptr && ::IsChild(window_, focus) && IsPushButton(focus)
                         ? ::GetDlgCtrlID(focus)
                         : defaultId_;
      // An id of 0 answers 0, which reports no default button; for example, with defaultId_ 0 and
      // the focus in an edit box.
      result = id != 0 ? MAKELRESULT(id, DC_HASDEFID) : 0;
      return true;
    }
    case WM_NEXTDLGCTL: {
      HWND next = nullptr;
      // A nonzero LOWORD of lParam means wParam is the control to focus; otherwise wParam chooses
      // the previous (nonzero) or the next tab stop.
      if (LOWORD(lParam) != 0) {
        next = reinterpret_cast<HWND>(wParam);
      } else {
        HWND focus = ::GetFocus();
        // Focus outside this window counts as none, so the tab search starts from the first
        // control.
        if (focus != nullptr && !::IsChild(window_, focus)) focus = nullptr;
        next = ::GetNextDlgTabItem(window_, focus, wParam != 0);
      }
      if (next != nullptr) ::SetFocus(next);
      result = 0;
      return true;
    }
    case WM_ACTIVATE: {
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = ::GetFocus();
        // Only a child is remembered, never a window of another program.
        if (focus != nullptr && ::IsChild(window_, focus)) savedFocus_ = focus;
      } else if (HIWORD(wParam) == 0) {  // not while minimised
        // The saved child may since have been destroyed, moved elsewhere or disabled; then the
        // first tab stop takes the focus instead.
        if (savedFocus_ != nullptr && ::IsWindow(savedFocus_) && ::IsChild(window_, savedFocus_) &&
            ::IsWindowEnabled(savedFocus_)) {
          ::SetFocus(savedFocus_);
        } else {
          FocusFirstTabStop();
        }
      }
      result = 0;
      return true;
    }
    case WM_COMMAND: {
      const WORD code = HIWORD(wParam);
      HWND control = reinterpret_cast<HWND>(lParam);
      // Other commands, clicks among them, return false and go on to the caller's handler.
      if (control == nullptr || (code != BN_SETFOCUS && code != BN_KILLFOCUS)) return false;
      // Losing the focus passes nullptr, which gives the frame back to the default button.
      if (IsPushButton(control)) ShowAsDefault(code == BN_SETFOCUS ? control : nullptr);
      result = 0;
      return true;
    }
    default:
      return false;
  }
}

// A focused push button is the one Enter presses, so it shows the default frame; otherwise
// the default button does.
void DialogKeys::ShowAsDefault(HWND button) {
  for (HWND child = ::GetWindow(window_, GW_CHILD); child != nullptr;
       child = ::GetWindow(child, GW_HWNDNEXT)) {
    if (!IsPushButton(child)) continue;
    const bool isDefault =
        button != nullptr ? child == button : ::GetDlgCtrlID(child) == defaultId_;
    SetButtonType(child, isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
  }
}

void DialogKeys::FocusFirstTabStop() {
  if (HWND first = ::GetNextDlgTabItem(window_, nullptr, FALSE)) ::SetFocus(first);
}

}  // namespace tendrion::win32
