// The progress window: a small modeless window with a list of progress lines that exists only
// while one of the user's tasks runs.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "win32/action.h"
#include "win32/dialog_keys.h"
#include "win32/layout.h"
#include "win32/message_loop.h"
#include "win32/unique_handle.h"
#include "win32/window_class.h"

namespace tendrion {

class TFormQelTendrionHostProgress {
 public:
  // Made hidden and centred over owner (the main window; not owned). Throws Win32Error.
  [[nodiscard]] static std::unique_ptr<TFormQelTendrionHostProgress> Create(HWND owner);
  ~TFormQelTendrionHostProgress();
  TFormQelTendrionHostProgress(const TFormQelTendrionHostProgress&) = delete;
  TFormQelTendrionHostProgress& operator=(const TFormQelTendrionHostProgress&) = delete;

  // Shows the window modeless and activates it.
  void Show();
  // Appends Msg as the last line and selects it; the list scrolls sideways when a line is wider
  // than the list.
  void Add(std::wstring_view Msg);
  void Add(std::string_view utf8Msg);
  // Puts the text in place of the last line, keeping the selection; nothing on an empty list.
  void ReplaceLastLine(std::wstring_view text);

  [[nodiscard]] HWND Handle() const { return window_.get(); }

  // Runs when the user asks to stop the task: "Megszakít", Esc, or the close box. It must not
  // free the window while the window's procedure runs (post, don't call).
  std::function<void()> OnStop;

  // Children of the window, not owned.
  HWND StatusBar = nullptr;
  HWND ListBox = nullptr;
  HWND Bevel = nullptr;
  HWND BBStop = nullptr;

 private:
  TFormQelTendrionHostProgress();
  void CreateControls();
  void ApplyDpi();

  template <typename T>
  friend LRESULT CALLBACK win32::ObjectWindowProc(HWND, UINT, WPARAM, LPARAM);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void Stop();
  // Widens the list's scrolling range to the line when it is the widest so far.
  void FitWidth(const std::wstring& line);
  int widest_ = 0;

  // Declared before the window: the controls use them until the window is gone.
  win32::ActionList ActionList;
  win32::Action& AcStop;
  win32::Layout layout_;
  win32::DialogKeys keys_;
  win32::UniqueIcon stopPicture_;
  HWND hwnd_ = nullptr;  // valid from WM_NCCREATE to WM_NCDESTROY
  win32::UniqueWindow window_;
};

// The progress window of the task that runs, or nullptr. Not owned: the task owns it.
extern TFormQelTendrionHostProgress* FormQelTendrionHostProgress;

}  // namespace tendrion
