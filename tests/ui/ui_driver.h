// Drives TendrionHost.exe from another process: starts it from a folder of its own, finds its
// windows, reads its tree view and its message boxes, presses buttons and ends it. Every wait
// has a time-out; nothing here waits forever.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/text.h"

namespace uitest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Long enough for a cold Wine start, short enough that a hung program fails the test.
inline constexpr Millis kWindowTimeout = 20s;

using tendrion::win32::Narrow;
using tendrion::win32::Widen;

// A path as the build system wrote it, in the form Windows takes: under Wine, "/a/b" is
// "Z:\a\b".
[[nodiscard]] std::filesystem::path WindowsPath(std::string_view buildPath);

// Polls until `done` returns true or the time-out passes; returns the last result.
bool WaitUntil(const std::function<bool()>& done, Millis timeout = kWindowTimeout);

// A fresh folder below the temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The ini file beside the program: "[TendrionHost]" followed by the given lines (UTF-8).
void WriteIni(const std::filesystem::path& exe, const std::vector<std::string>& lines);

// One tree item as the user sees it.
struct TreeItem {
  int level = 0;
  std::wstring text;
  bool hasChildren = false;
  bool expanded = false;
  bool selected = false;
  HTREEITEM handle = nullptr;  // valid in the program's process, for TVM_SELECTITEM
};

// The tree as indented lines ("[-]" expanded group, "[+]" collapsed group, "<selected>" the
// selection), in UTF-8, so a failed comparison prints readably.
[[nodiscard]] std::string Describe(const std::vector<TreeItem>& items);

// A top-level dialog box ("#32770") of the program with the texts of its children.
struct Box {
  HWND hwnd = nullptr;
  std::wstring title;
  std::vector<std::wstring> texts;             // static children, in z-order
  std::vector<std::wstring> buttons;           // button children, in z-order
  [[nodiscard]] std::wstring AllText() const;  // the static texts joined by "\n"
};

// One running instance of the program. The destructor kills it if it still runs.
class HostProcess {
 public:
  HostProcess(const std::filesystem::path& exe);  // throws std::runtime_error if not started
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  DWORD Pid() const { return pid_; }
  HANDLE Handle() const { return process_; }
  [[nodiscard]] bool Running() const;
  // The exit code, or nullopt if the process still runs after the time-out.
  [[nodiscard]] std::optional<DWORD> WaitForExit(Millis timeout = kWindowTimeout) const;
  void Kill();

  // Top-level windows of this process of the class, visible or not.
  [[nodiscard]] std::vector<HWND> Windows(const wchar_t* className) const;
  [[nodiscard]] HWND FindWindowOfClass(const wchar_t* className, bool visibleOnly) const;
  // Waits for a visible top-level window of the class; nullptr after the time-out.
  [[nodiscard]] HWND WaitForWindow(const wchar_t* className, Millis timeout = kWindowTimeout) const;

  [[nodiscard]] std::vector<Box> Boxes() const;
  // Waits for a box whose title is `title`; nullopt after the time-out or when the process
  // ended first.
  [[nodiscard]] std::optional<Box> WaitForBox(std::wstring_view title,
                                              Millis timeout = kWindowTimeout) const;

  // The tree view's items in display order (read through memory in the program's process).
  [[nodiscard]] std::vector<TreeItem> ReadTree(HWND tree) const;

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// A round trip through the window's thread: true once the thread is back in a message loop.
bool Sync(HWND hwnd, Millis timeout = 10s);
[[nodiscard]] std::wstring WindowText(HWND hwnd);
// The text the system keeps for the window, read without a message: works while the window's
// thread is busy.
[[nodiscard]] std::wstring StoredText(HWND hwnd);
[[nodiscard]] std::wstring ClassName(HWND hwnd);
// The descendant of `parent` with this control id, or nullptr.
[[nodiscard]] HWND FindControl(HWND parent, int id);
[[nodiscard]] bool ControlEnabled(HWND parent, int id);
// Clicks the button child with this text (as a click reaches the parent: WM_COMMAND with
// BN_CLICKED); false if the window has no such button.
bool PressButton(HWND parent, std::wstring_view text);
// Clicks the control with this id the same way; false if there is none.
bool PressControl(HWND parent, int id);

// The file version's major.minor.release, as the program's caption shows it.
[[nodiscard]] std::wstring FileVersionTriple(const std::filesystem::path& file);

// HKCU\Qel\TendrionHost "FirmID": removed for the guard's life time, restored afterwards.
class FirmIdGuard {
 public:
  FirmIdGuard();
  ~FirmIdGuard();
  FirmIdGuard(const FirmIdGuard&) = delete;
  FirmIdGuard& operator=(const FirmIdGuard&) = delete;

  static void SetString(std::wstring_view value, DWORD type = REG_SZ);
  static void SetDword(DWORD value);
  static void Remove();

 private:
  bool existed_ = false;
  DWORD type_ = 0;
  std::vector<BYTE> data_;
};

// A port on 127.0.0.1 on which nothing listens (bound once, then released).
[[nodiscard]] std::uint16_t ClosedLoopbackPort();
// True if something accepts connections on 127.0.0.1:port.
[[nodiscard]] bool SomethingListensOn(std::uint16_t port);

// Saves the screen as a BMP file; returns false when that fails.
bool SaveScreenshot(const std::filesystem::path& file);

}  // namespace uitest
