/*
 * Builds and runs the progress window of a running task. Create registers the class and makes the
 * top-level window without WS_VISIBLE. It then hooks up the dialog keys, creates the list, stop
 * button, bevel and status bar, anchors them in the layout and fits item height and stop picture
 * to the DPI. Add and ReplaceLastLine write into the list box, and FitWidth only ever grows its
 * horizontal scroll range. Esc, the stop button and the close box all end in Stop, which only
 * calls OnStop.
 */
#include "ui/frm_qel_tendrion_host_progress.h"

#include <commctrl.h>

#include "ui/resource.h"
#include "win32/error.h"
#include "win32/message_box.h"
#include "win32/text.h"
#include "win32/window_class.h"

namespace tendrion {

// Set and cleared by the main window around each task; callers that add lines check it for nullptr
// first.
TFormQelTendrionHostProgress* FormQelTendrionHostProgress = nullptr;

namespace {

constexpr wchar_t kClassName[] = L"TFormQelTendrionHostProgress";
// The client size that the control rectangles in CreateControls are laid out against.
constexpr SIZE kDesignClient{328, 201};
// Unscaled list item height; ApplyDpi passes it through layout_.Scale on creation and on every DPI
// change.
constexpr int kLineHeight = 13;

}  // namespace

TFormQelTendrionHostProgress::TFormQelTendrionHostProgress()
    : AcStop(ActionList.Add(win32::LoadStringW(IDS_AC_STOP))), layout_(kDesignClient), keys_(0) {}

TFormQelTendrionHostProgress::~TFormQelTendrionHostProgress() {
  window_.reset();  // while every member the window procedure may touch is still alive
}

std::unique_ptr<TFormQelTendrionHostProgress> TFormQelTendrionHostProgress::Create(HWND owner) {
  win32::RegisterWindowClass(kClassName, &win32::ObjectWindowProc<TFormQelTendrionHostProgress>);
  // The constructor is private, so the form is made with new; form.get() is passed as the window's
  // creation parameter.
  std::unique_ptr<TFormQelTendrionHostProgress> form(new TFormQelTendrionHostProgress());
  const std::wstring caption = win32::LoadStringW(IDS_CAPTION_PROGRESS);
  HWND window = ::CreateWindowExW(WS_EX_CONTROLPARENT, kClassName, caption.c_str(),
                                  WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr,
                                  ::GetModuleHandleW(nullptr), form.get());
  // On failure the unique_ptr frees the form before the exception leaves.
  if (window == nullptr) win32::ThrowLastError("CreateWindowExW");
  form->window_.reset(window);
  form->keys_.Attach(window);
  // Controls exist before the layout is attached and before ApplyDpi, which both work on them.
  form->CreateControls();
  form->layout_.Attach(window, win32::WindowBounds(owner));
  form->ApplyDpi();
  return form;
}

void TFormQelTendrionHostProgress::CreateControls() {
  using win32::CreateControl;
  HWND window = window_.get();
  // Creation order is tab order.
  ListBox = CreateControl(window, L"ListBox", L"",
                          WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY,
                          WS_EX_CLIENTEDGE, IDC_LISTBOX);
  BBStop =
      CreateControl(window, L"Button", L"", WS_TABSTOP | BS_PUSHBUTTON | BS_NOTIFY, 0, IDC_BBSTOP);
  // Below the list in z-order and clipped by it, so only its frame shows.
  Bevel = CreateControl(window, L"Static", L"", SS_SUNKEN | WS_CLIPSIBLINGS, 0, IDC_PROGRESS_BEVEL);
  StatusBar =
      CreateControl(window, STATUSCLASSNAMEW, L"", SBARS_SIZEGRIP, 0, IDC_PROGRESS_STATUSBAR);

  // The rectangles are left, top, width, height in design units: the button's 232 + 91 = 323 fits
  // the 328-wide client, and the bevel (7..321) encloses the list (15..313).
  layout_.Add(ListBox, RECT{15, 16, 298, 121}, win32::kAnchorAll);
  // Anchored right and bottom only, so on resize the button keeps its distance to those edges and
  // its size.
  layout_.Add(BBStop, RECT{232, 152, 91, 25}, win32::kAnchorRight | win32::kAnchorBottom);
  layout_.Add(Bevel, RECT{7, 8, 314, 137}, win32::kAnchorAll);
  layout_.AddStatusBar(StatusBar);

  // A click on the button comes back through ActionList.ForControl in HandleMessage and runs Stop.
  AcStop.LinkButton(BBStop);
  AcStop.SetExecuteHandler([this] { Stop(); });
}

void TFormQelTendrionHostProgress::Stop() {
  // With no handler set, a stop request does nothing and the window stays.
  if (OnStop) OnStop();
}

void TFormQelTendrionHostProgress::FitWidth(const std::wstring& line) {
  HDC dc = ::GetDC(ListBox);
  if (dc == nullptr) return;
  HGDIOBJ old =
      ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(ListBox, WM_GETFONT, 0, 0)));
  SIZE size{};
  const BOOL measured =
      ::GetTextExtentPoint32W(dc, line.c_str(), static_cast<int>(line.size()), &size);
  ::SelectObject(dc, old);
  ::ReleaseDC(ListBox, dc);
  // A failed measurement leaves the scroll range as it was.
  if (!measured) return;
  // A margin is added to the text width: a 300-wide line asks for 300 + Scale(8).
  const int width = size.cx + layout_.Scale(8);
  // The range never shrinks, so a shorter replacement line keeps the old extent.
  if (width <= widest_) return;
  widest_ = width;
  ::SendMessageW(ListBox, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(widest_), 0);
}

void TFormQelTendrionHostProgress::ApplyDpi() {
  ::SendMessageW(ListBox, LB_SETITEMHEIGHT, 0, layout_.Scale(kLineHeight));
  win32::UniqueIcon picture(win32::LoadPicture(IDI_STOP, layout_.Dpi()));
  win32::SetButtonPicture(BBStop, picture.get(), layout_.Dpi());
  stopPicture_ = std::move(picture);  // the old one goes only once the button has let go of it
}

void TFormQelTendrionHostProgress::Show() {
  ::ShowWindow(window_.get(), SW_SHOWNORMAL);
  ::UpdateWindow(window_.get());
}

void TFormQelTendrionHostProgress::Add(std::wstring_view Msg) {
  // Copied because a wstring_view need not end in a null, which LB_ADDSTRING requires.
  const std::wstring line(Msg);
  const LRESULT index =
      ::SendMessageW(ListBox, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
  // Negative results are LB_ERR or LB_ERRSPACE; selecting the new line also scrolls it into view.
  if (index >= 0) ::SendMessageW(ListBox, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
  FitWidth(line);
}

void TFormQelTendrionHostProgress::Add(std::string_view utf8Msg) {
  // The widened temporary lives until the end of this statement, so the view stays valid for the
  // whole call.
  Add(std::wstring_view(win32::Widen(utf8Msg)));
}

void TFormQelTendrionHostProgress::ReplaceLastLine(std::wstring_view text) {
  const LRESULT count = ::SendMessageW(ListBox, LB_GETCOUNT, 0, 0);
  // Also covers LB_ERR from LB_GETCOUNT.
  if (count <= 0) return;
  const WPARAM last = static_cast<WPARAM>(count - 1);
  // Read before the delete, which drops the selection if it was on the last line.
  const LRESULT selected = ::SendMessageW(ListBox, LB_GETCURSEL, 0, 0);
  const std::wstring line(text);
  // Drawn once at the end: item by item the list leaves stale focus frames behind.
  ::SendMessageW(ListBox, WM_SETREDRAW, FALSE, 0);
  ::SendMessageW(ListBox, LB_DELETESTRING, last, 0);
  ::SendMessageW(ListBox, LB_INSERTSTRING, last, reinterpret_cast<LPARAM>(line.c_str()));
  if (selected != LB_ERR) ::SendMessageW(ListBox, LB_SETCURSEL, static_cast<WPARAM>(selected), 0);
  FitWidth(line);
  ::SendMessageW(ListBox, WM_SETREDRAW, TRUE, 0);
  ::InvalidateRect(ListBox, nullptr, TRUE);
}

LRESULT TFormQelTendrionHostProgress::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // The dialog keys see each message first; a message they handle never reaches the cases below.
  if (LRESULT result = 0; keys_.HandleMessage(message, wParam, lParam, result)) return result;
  switch (message) {
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      // Esc reaches the window as IDCANCEL; the stop button is the cancel button.
      if (id == IDCANCEL && ::IsWindowEnabled(BBStop)) {
        AcStop.Execute();
      } else if (HIWORD(wParam) == BN_CLICKED) {
        // Any other button click runs the action linked to that control id, if there is one.
        if (win32::Action* action = ActionList.ForControl(id)) action->Execute();
      }
      return 0;
    }
    case WM_CLOSE: {
      // Closing the window stops the task, as "Megszakít" does.
      Stop();
      // Returning without DefWindowProcW keeps the window from being destroyed here; it goes when
      // its owner frees the form.
      return 0;
    }
    case WM_SIZE: {
      layout_.Apply();
      return 0;
    }
    case WM_DPICHANGED: {
      layout_.OnDpiChanged(wParam, lParam);
      // The layout takes the new DPI first, since ApplyDpi scales with it.
      ApplyDpi();
      return 0;
    }
    case WM_SETCURSOR: {
      // TRUE tells Windows the cursor is already set.
      if (win32::ApplyWaitCursor()) return TRUE;
      break;
    }
    default:
      break;
  }
  return ::DefWindowProcW(hwnd_, message, wParam, lParam);
}

}  // namespace tendrion
