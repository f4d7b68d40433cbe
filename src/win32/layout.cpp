/*
 * Layout scales 96-dpi design rectangles to the window's dpi and places each control, letting
 * anchored edges follow the client area's growth beyond its design size. Attach reads the dpi,
 * makes the font, sizes and centres the window and places the controls; Apply repeats the
 * placement on each resize; OnDpiChanged redoes font, window size and placement for a new dpi. The
 * dpi functions of newer systems are looked up in user32 at run time, with older calls used when
 * they are missing.
 */
#include "win32/layout.h"

#include <cwchar>

namespace tendrion::win32 {
namespace {

// Both arrived with Windows 10 (1607); the program also runs where they are missing, and the
// headers offer them only for newer targets than ours.
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);

// Only the already loaded user32 is searched, and a missing function gives nullptr.
template <typename Fn>
Fn FindUser32(const char* name) {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(user32, name)));
}

// Without a screen DC, or with a zero answer, the design dpi of 96 is used.
UINT SystemDpi() {
  HDC screen = ::GetDC(nullptr);
  const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen != nullptr) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kDesignDpi;
}

RECT WindowRectForClient(HWND window, SIZE client, UINT dpi) {
  RECT rect{0, 0, client.cx, client.cy};
  const DWORD style = static_cast<DWORD>(::GetWindowLongW(window, GWL_STYLE));
  const DWORD exStyle = static_cast<DWORD>(::GetWindowLongW(window, GWL_EXSTYLE));
  // The lookup is static, so it runs once per process.
  static const auto adjustForDpi =
      FindUser32<AdjustWindowRectExForDpiFn>("AdjustWindowRectExForDpi");
  if (adjustForDpi != nullptr) {
    // FALSE: the window has no menu bar to add to the frame.
    adjustForDpi(&rect, style, FALSE, exStyle, dpi);
  } else {
    ::AdjustWindowRectEx(&rect, style, FALSE, exStyle);
  }
  return rect;
}

}  // namespace

UINT DpiOf(HWND window) {
  static const auto getDpiForWindow = FindUser32<GetDpiForWindowFn>("GetDpiForWindow");
  if (getDpiForWindow != nullptr && window != nullptr) {
    // A zero answer, as for an invalid window, falls back to the system dpi.
    if (const UINT dpi = getDpiForWindow(window); dpi != 0) return dpi;
  }
  return SystemDpi();
}

RECT ScreenWorkArea() {
  // The whole screen is kept when the monitor query fails.
  RECT area{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  // The primary monitor is the one containing the screen origin.
  if (::GetMonitorInfoW(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info)) {
    area = info.rcWork;
  }
  return area;
}

RECT WindowBounds(HWND window) {
  RECT rect{};
  if (window == nullptr || !::GetWindowRect(window, &rect)) return ScreenWorkArea();
  return rect;
}

void Layout::Add(HWND control, RECT designBounds, unsigned anchors) {
  entries_.push_back(Entry{control, designBounds, anchors});
}

void Layout::MakeFont() {
  LOGFONTW font{};
  // A negative height asks for the character height; 8 points at 96 dpi gives -11, at 144 dpi -16.
  font.lfHeight = -MulDiv(fontPoints_, static_cast<int>(dpi_), 72);
  font.lfWeight = FW_NORMAL;
  font.lfCharSet = DEFAULT_CHARSET;
  font.lfQuality = DEFAULT_QUALITY;
  // At most 31 characters are copied, and the zeroed LOGFONTW keeps the last unit a NUL.
  std::wcsncpy(font.lfFaceName, fontFace_.c_str(), LF_FACESIZE - 1);
  UniqueFont made(::CreateFontIndirectW(&font));
  if (!made) return;  // the controls keep the font they have
  for (const Entry& entry : entries_) {
    ::SendMessageW(entry.control, WM_SETFONT, reinterpret_cast<WPARAM>(made.get()), TRUE);
  }
  for (HWND statusBar : statusBars_) {
    ::SendMessageW(statusBar, WM_SETFONT, reinterpret_cast<WPARAM>(made.get()), TRUE);
  }
  font_ = std::move(made);  // the old font goes only now that no control uses it
}

void Layout::Attach(HWND window, const RECT& center) {
  window_ = window;
  dpi_ = DpiOf(window);
  MakeFont();
  const RECT frame =
      WindowRectForClient(window, SIZE{Scale(designClient_.cx), Scale(designClient_.cy)}, dpi_);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  // For example, a 1920-wide area starting at 0 and a 400-wide frame give left 760.
  const int left = center.left + ((center.right - center.left) - width) / 2;
  const int top = center.top + ((center.bottom - center.top) - height) / 2;
  ::SetWindowPos(window, nullptr, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  Apply();
}

void Layout::Apply() {
  if (window_ == nullptr) return;
  RECT client{};
  ::GetClientRect(window_, &client);
  // dx is growth beyond the scaled design width: design 300 at 144 dpi scales to 450, so a
  // 500-wide client gives dx 50. A right-only anchor moves the control right by 50, left and right
  // together widen it by 50, and a control without the right anchor stays put.
  const int dx = client.right - Scale(designClient_.cx);
  const int dy = client.bottom - Scale(designClient_.cy);
  HDWP positions = ::BeginDeferWindowPos(static_cast<int>(entries_.size()));
  for (const Entry& entry : entries_) {
    int x = Scale(entry.bounds.left);
    int y = Scale(entry.bounds.top);
    int width = Scale(entry.bounds.right);
    int height = Scale(entry.bounds.bottom);
    if ((entry.anchors & kAnchorRight) != 0) {
      if ((entry.anchors & kAnchorLeft) != 0)
        width += dx;
      else
        x += dx;
    }
    if ((entry.anchors & kAnchorBottom) != 0) {
      if ((entry.anchors & kAnchorTop) != 0)
        height += dy;
      else
        y += dy;
    }
    // A client smaller than the design can make sizes negative, which are clamped to 0.
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    // Moved controls repaint whole: the bits copied along are stale after a resize.
    const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS;
    // When the batch could not start, or a deferral fails and returns null, every remaining
    // control is moved directly instead.
    if (positions != nullptr) {
      positions = ::DeferWindowPos(positions, entry.control, nullptr, x, y, width, height, flags);
    } else {
      ::SetWindowPos(entry.control, nullptr, x, y, width, height, flags);
    }
  }
  if (positions != nullptr) ::EndDeferWindowPos(positions);
  // Status bars place themselves in response to WM_SIZE and are repainted whole.
  for (HWND statusBar : statusBars_) {
    ::SendMessageW(statusBar, WM_SIZE, 0, 0);
    ::InvalidateRect(statusBar, nullptr, TRUE);
  }
}

void Layout::OnDpiChanged(WPARAM wParam, LPARAM lParam) {
  // The new dpi is the low word of wParam.
  dpi_ = LOWORD(wParam);
  MakeFont();
  // lParam points at the window rectangle Windows suggests for the new dpi.
  const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
  ::SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                 suggested->right - suggested->left, suggested->bottom - suggested->top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  Apply();
}

}  // namespace tendrion::win32
