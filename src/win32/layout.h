// Positions and sizes given in pixels at 96 dpi, scaled to the window's dpi, with anchors that
// say which client-area edges a control keeps its distance to when the window is resized.
// Also the window's font (Tahoma 8 points by default), made anew for each dpi.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "win32/unique_handle.h"

namespace tendrion::win32 {

enum Anchor : unsigned {
  kAnchorLeft = 1,
  kAnchorTop = 2,
  kAnchorRight = 4,
  kAnchorBottom = 8,
  kAnchorAll = kAnchorLeft | kAnchorTop | kAnchorRight | kAnchorBottom,
};

inline constexpr UINT kDesignDpi = 96;

// The dpi the window is shown at: its monitor's under per-monitor awareness, otherwise the
// system's.
[[nodiscard]] UINT DpiOf(HWND window);

[[nodiscard]] inline int ScaleForDpi(int pixels, UINT dpi) {
  return MulDiv(pixels, static_cast<int>(dpi), static_cast<int>(kDesignDpi));
}

class Layout {
 public:
  // designClient: the client area's size at 96 dpi, to which the controls' positions relate.
  Layout(SIZE designClient, std::wstring fontFace = L"Tahoma", int fontPoints = 8)
      : designClient_(designClient), fontFace_(std::move(fontFace)), fontPoints_(fontPoints) {}

  // Left, top, width and height at 96 dpi.
  void Add(HWND control, RECT designBounds, unsigned anchors);
  // A status bar sizes itself along the bottom edge; it only needs to hear of resizes.
  void AddStatusBar(HWND statusBar) { statusBars_.push_back(statusBar); }

  // Takes the window's dpi: makes the font, gives it to the window's controls, and sets the
  // window to the design client size, centred over center (a screen rectangle).
  void Attach(HWND window, const RECT& center);
  // Places every control for the current client size. For WM_SIZE.
  void Apply();
  // For WM_DPICHANGED: new font, the size Windows suggests, controls placed anew.
  void OnDpiChanged(WPARAM wParam, LPARAM lParam);

  [[nodiscard]] UINT Dpi() const { return dpi_; }
  [[nodiscard]] int Scale(int pixels) const { return ScaleForDpi(pixels, dpi_); }
  [[nodiscard]] HFONT Font() const { return font_.get(); }

 private:
  struct Entry {
    HWND control;  // not owned: a child of the window
    RECT bounds;   // left, top, width, height at 96 dpi
    unsigned anchors;
  };

  void MakeFont();

  SIZE designClient_;
  std::wstring fontFace_;
  int fontPoints_;
  std::vector<Entry> entries_;
  std::vector<HWND> statusBars_;  // not owned
  HWND window_ = nullptr;         // not owned
  UINT dpi_ = kDesignDpi;
  UniqueFont font_;
};

// The rectangle of the primary monitor's work area, for centring on the screen.
[[nodiscard]] RECT ScreenWorkArea();
// A window's rectangle on the screen, for centring over it.
[[nodiscard]] RECT WindowBounds(HWND window);

}  // namespace tendrion::win32
