// The progress window: a small modeless window with a list of progress lines that exists only
// while one of the user's tasks runs.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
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
  // Appends Msg as the last line, selects it and pumps the pending messages, so the line is
  // painted before the caller's next blocking step.
  void Add(std::wstring_view Msg);
  void Add(std::string_view utf8Msg);
  // Puts the text in place of the last line, keeping the selection; nothing on an empty list.
  void ReplaceLastLine(std::wstring_view text);

  [[nodiscard]] HWND Handle() const { return window_.get(); }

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

// A task's progress window from the task's start to its end: creates it with the main window
// as owner, publishes it in FormQelTendrionHostProgress and turns on the hourglass; at the end
// frees the window, clears the reference and sets the cursor back, in that order, whatever
// happened.
class TaskProgress {
 public:
  explicit TaskProgress(HWND owner);
  ~TaskProgress();
  TaskProgress(const TaskProgress&) = delete;
  TaskProgress& operator=(const TaskProgress&) = delete;

  [[nodiscard]] TFormQelTendrionHostProgress& Window() { return *window_; }

 private:
  std::unique_ptr<TFormQelTendrionHostProgress> window_;
  std::optional<win32::WaitCursor> hourglass_;
};

}  // namespace tendrion
