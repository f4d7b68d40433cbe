// The Win32 helper layer: text formatting and conversion, error text, owned handles, the
// registry reader, actions, the anchor layout and the message boxes' fallback.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "win32/action.h"
#include "win32/error.h"
#include "win32/layout.h"
#include "win32/message_box.h"
#include "win32/message_loop.h"
#include "win32/registry.h"
#include "win32/text.h"
#include "win32/unique_handle.h"
#include "win32/window_class.h"

namespace tendrion::win32 {
namespace {

// One Format call: the format, its arguments and the expected text; expected is null where the
// call must throw.
struct FormatCase {
  const wchar_t* format;
  std::vector<FormatArg> args;
  const wchar_t* expected;
};

// Covers %d and %s with width, left alignment and precision, %% as a literal percent, upper-case
// letters, narrow and wide string arguments, and an index with a colon. For example "%1:d %d %0:d"
// with 1, 2, 3 takes argument 1 (2), then the next one, argument 2 (3), then argument 0 (1),
// giving "2 3 1".
TEST(Format, ProducesTheTextOfEachSpecifier) {
  const FormatCase cases[] = {
      {L"Letöltve: %d%%", {99}, L"Letöltve: 99%"},
      {L"(Hibajelentés:\r%s\r)", {"Connection refused"}, L"(Hibajelentés:\rConnection refused\r)"},
      {L"Azonosító: %s\rJelszó: %s",
       {"123 456 789", L"ab12"},
       L"Azonosító: 123 456 789\rJelszó: ab12"},
      {L"%1:s %0:s", {"a", "b"}, L"b a"},
      {L"%1:d %d %0:d", {1, 2, 3}, L"2 3 1"},  // after an index, the next argument follows it
      {L"%0:d%%", {-7}, L"-7%"},
      {L"[%5d|%-5d|%3s|%-3s]", {42, 42, "x", "y"}, L"[   42|42   |  x|y  ]"},
      {L"%.3d %.2s", {7, "abcdef"}, L"007 ab"},
      {L"%d", {std::numeric_limits<std::int64_t>::min()}, L"-9223372036854775808"},
      {L"%D %S", {5, "z"}, L"5 z"},
      {L"no placeholders", {}, L"no placeholders"},
  };
  // Narrow turns the wide format into UTF-8 so that a failing case can be printed.
  for (const FormatCase& c : cases) {
    EXPECT_EQ(Format(c.format, c.args), c.expected) << Narrow(c.format);
  }
}

// Each case fails a different way: an unknown letter, a lone percent sign, too few arguments, a
// width with no letter, a dot with no precision digits, a string for %d, a number for %s, and
// index 2 when only 0 and 1 exist.
TEST(Format, RejectsFormatsThatDoNotFitTheArguments) {
  const FormatCase cases[] = {
      {L"%x", {1}, nullptr}, {L"%", {1}, nullptr},       {L"%d %d", {1}, nullptr},
      {L"%5", {1}, nullptr}, {L"%.s", {"a"}, nullptr},   {L"%d", {"text"}, nullptr},
      {L"%s", {1}, nullptr}, {L"%2:d", {1, 2}, nullptr},
  };
  for (const FormatCase& c : cases) {
    EXPECT_THROW((void)Format(c.format, c.args), FormatError) << Narrow(c.format);
  }
  // The error's text quotes the format it rejected.
  try {
    (void)Format(L"%d", {"text"});
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "Format '%d' invalid or incompatible with argument");
  }
}

// A four-byte UTF-8 sequence maps to a surrogate pair and back, and a byte that is no UTF-8
// becomes U+FFFD instead of raising an error.
TEST(Text, ConvertsBetweenUtf8AndUtf16) {
  EXPECT_EQ(Widen("Béta \xF0\x9F\x98\x80"), L"Béta \xD83D\xDE00");
  EXPECT_EQ(Narrow(L"Béta \xD83D\xDE00"), "Béta \xF0\x9F\x98\x80");
  EXPECT_EQ(Widen("a\xFFz"), L"a\xFFFDz");  // bytes that are no UTF-8 never throw
  EXPECT_EQ(Widen(""), L"");
}

// SystemErrorText gives the system's message without a trailing line break or full stop, and an
// unknown code as "Error" and the code in decimal; 0x2345678 is 36984440. Win32Error puts the
// function name and "failed:" before that text.
TEST(Error, DescribesWin32Codes) {
  const std::string text = SystemErrorText(ERROR_ACCESS_DENIED);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '.');
  EXPECT_EQ(SystemErrorText(0x2345678), "Error 36984440");
  const Win32Error error("CreateFileW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(error.Code(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(std::string(error.what()), "CreateFileW failed: " + text);
}

// GetHandleInformation fails on a handle that is no longer open, which makes it a probe for
// whether a handle was closed.
bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != FALSE;
}

// Moving hands the handle over and leaves the source empty, reset closes it, and release gives it
// up unclosed so the caller must close it. A default UniqueFileHandle holds INVALID_HANDLE_VALUE,
// and that counts as empty.
TEST(UniqueHandle, HasOneOwnerAndClosesOnce) {
  UniqueKernelHandle first(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(first);
  const HANDLE raw = first.get();
  UniqueKernelHandle second(std::move(first));
  EXPECT_FALSE(first);  // NOLINT: moved-from state is part of the contract
  EXPECT_EQ(second.get(), raw);
  EXPECT_TRUE(IsOpen(raw));
  second.reset();
  EXPECT_FALSE(IsOpen(raw));

  UniqueFileHandle file;
  EXPECT_EQ(file.get(), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(file);
  UniqueKernelHandle kept(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE released = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(IsOpen(released));
  ::CloseHandle(released);
}

// Each test gets a fresh key under the current user's hive, and the key is removed afterwards.
class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    key_ = CreateKey(HKEY_CURRENT_USER, kPath, KEY_ALL_ACCESS);
    ASSERT_TRUE(key_);
  }
  void TearDown() override {
    // The handle is closed first, then the whole tree is deleted, along with any subkeys the tests
    // created.
    key_.reset();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kPath);
  }
  // The byte size is passed as given, so tests can store data without a terminator or with an
  // embedded null.
  void Set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(::RegSetValueExW(key_.get(), name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
  }

  // A path under HKEY_CURRENT_USER, which an ordinary user may write to.
  static constexpr const wchar_t* kPath = L"Software\\TendrionHostWin32Test";
  UniqueKey key_;
};

// ReadStringValue returns REG_EXPAND_SZ text unexpanded, ends unterminated data at its last stored
// character, stops at the first embedded null, and returns empty for a missing value or a null
// key.
TEST_F(RegistryTest, ReadsTextValuesUnexpanded) {
  const wchar_t text[] = L"Cég 42";
  // sizeof the array counts the terminating null, so the stored data ends with it.
  Set(L"Sz", REG_SZ, text, sizeof(text));
  const wchar_t expandable[] = L"%TEMP%\\x";
  Set(L"Expand", REG_EXPAND_SZ, expandable, sizeof(expandable));
  // Two characters with no terminator; the reader must stop at the stored bytes.
  const wchar_t unterminated[] = {L'a', L'b'};
  Set(L"Unterminated", REG_SZ, unterminated, sizeof(unterminated));
  const wchar_t embedded[] = L"one\0two";
  Set(L"Embedded", REG_SZ, embedded, sizeof(embedded));

  EXPECT_EQ(ReadStringValue(key_.get(), L"Sz"), L"Cég 42");
  EXPECT_EQ(ReadStringValue(key_.get(), L"Expand"), L"%TEMP%\\x");
  EXPECT_EQ(ReadStringValue(key_.get(), L"Unterminated"), L"ab");
  EXPECT_EQ(ReadStringValue(key_.get(), L"Embedded"), L"one");
  EXPECT_EQ(ReadStringValue(key_.get(), L"Missing"), L"");
  EXPECT_EQ(ReadStringValue(nullptr, L"Sz"), L"");
}

// A value of a non-string type throws runtime_error naming the value, but a value with no data
// reads as empty whatever its type.
TEST_F(RegistryTest, RejectsValuesOfOtherTypes) {
  const DWORD number = 7;
  Set(L"FirmID", REG_DWORD, &number, sizeof(number));
  try {
    (void)ReadStringValue(key_.get(), L"FirmID");
    FAIL() << "a REG_DWORD was read as text";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid data type for 'FirmID'");
  }
  Set(L"Empty", REG_BINARY, nullptr, 0);  // no data: nothing to reject
  EXPECT_EQ(ReadStringValue(key_.get(), L"Empty"), L"");
}

// OpenKey gives an empty key for an absent subkey and does not create it, which the raw
// RegOpenKeyExW confirms; CreateKey makes the key, which OpenKey can then open.
TEST_F(RegistryTest, OpensWithoutCreating) {
  EXPECT_FALSE(OpenKey(key_.get(), L"Absent", KEY_READ));
  HKEY probe = nullptr;
  EXPECT_NE(::RegOpenKeyExW(key_.get(), L"Absent", 0, KEY_READ, &probe), ERROR_SUCCESS);
  EXPECT_TRUE(CreateKey(key_.get(), L"Present", KEY_ALL_ACCESS));
  EXPECT_TRUE(OpenKey(key_.get(), L"Present", KEY_READ));
}

// Execute runs the update handler first and the execute handler only if the action is enabled
// afterwards, returning whether it ran; UpdateAll runs every update handler the same way an idle
// pass would.
TEST(Action, RunsUpdateFirstAndOnlyWhenEnabled) {
  ActionList list;
  Action& action = list.Add(L"Csatlakozás");
  bool allowed = false;
  int runs = 0;
  action.SetExecuteHandler([&] { ++runs; });
  action.SetUpdateHandler([&](Action& self) { self.SetEnabled(allowed); });

  EXPECT_FALSE(action.Execute());
  EXPECT_EQ(runs, 0);
  allowed = true;  // the update handler, not the last idle pass, decides
  EXPECT_TRUE(action.Execute());
  EXPECT_EQ(runs, 1);
  allowed = false;
  list.UpdateAll();
  EXPECT_FALSE(action.Enabled());
}

// An action with no execute handler starts enabled; pressing it returns false and leaves it
// disabled.
TEST(Action, WithoutExecuteHandlerDisablesItselfWhenPressed) {
  ActionList list;
  Action& stop = list.Add(L"Megszakít");
  EXPECT_TRUE(stop.Enabled());
  EXPECT_FALSE(stop.Execute());
  EXPECT_FALSE(stop.Enabled());
}

// While the object returned by BeginTask lives, the list is busy and no action is available,
// although each keeps its enabled flag. An action is also refused while its own execute handler
// runs. The busy state ends when that object is destroyed.
TEST(Action, BusyListRefusesEveryActionUntilTheTaskEnds) {
  ActionList list;
  Action& refresh = list.Add(L"Frissítés");
  int runs = 0;
  refresh.SetExecuteHandler([&] {
    ++runs;
    EXPECT_FALSE(refresh.Execute());  // input pumped during the task cannot start it again
  });
  EXPECT_TRUE(refresh.Execute());
  EXPECT_EQ(runs, 1);
  {
    const auto task = list.BeginTask();
    EXPECT_TRUE(list.Busy());
    EXPECT_TRUE(refresh.Enabled());
    EXPECT_FALSE(refresh.Available());
    EXPECT_FALSE(refresh.Execute());
  }
  EXPECT_FALSE(list.Busy());
  EXPECT_TRUE(refresh.Execute());
  EXPECT_EQ(runs, 2);
}

// LinkButton copies the caption to the button and keeps the button enabled only while the action
// is available. Disabling the action or starting a task disables the button, and a new caption
// changes its text.
TEST(Action, ButtonMirrorsCaptionAndAvailability) {
  UniqueWindow button(::CreateWindowExW(0, L"Button", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                        ::GetModuleHandleW(nullptr), nullptr));
  ASSERT_TRUE(button);
  ActionList list;
  Action& action = list.Add(L"Azonosító");
  action.SetExecuteHandler([] {});
  action.LinkButton(button.get());
  EXPECT_EQ(WindowText(button.get()), L"Azonosító");
  EXPECT_TRUE(::IsWindowEnabled(button.get()));
  action.SetEnabled(false);
  EXPECT_FALSE(::IsWindowEnabled(button.get()));
  action.SetEnabled(true);
  {
    const auto task = list.BeginTask();
    EXPECT_FALSE(::IsWindowEnabled(button.get()));
  }
  EXPECT_TRUE(::IsWindowEnabled(button.get()));
  action.SetCaption(L"Kilépés");
  EXPECT_EQ(WindowText(button.get()), L"Kilépés");
}

// GetWindowRect gives screen coordinates; MapWindowPoints with a null source turns both corners
// into the parent's client coordinates.
RECT ClientBounds(HWND control) {
  RECT rect{};
  ::GetWindowRect(control, &rect);
  ::MapWindowPoints(nullptr, ::GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// Layout takes a design client size and each control's left, top, width and height before scaling.
// Attach scales them to the window's DPI and sizes the client area; Apply then keeps the anchored
// edges at their distance from the window's edges.
TEST(Layout, KeepsAnchoredEdgesAtTheirDistance) {
  UniqueWindow window(::CreateWindowExW(0, L"Static", L"", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                        nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr));
  ASSERT_TRUE(window);
  auto child = [&] {
    return ::CreateWindowExW(0, L"Static", L"", WS_CHILD, 0, 0, 0, 0, window.get(), nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
  };
  HWND all = child();
  HWND corner = child();
  HWND fixed = child();
  Layout layout(SIZE{393, 410});
  layout.Add(all, RECT{18, 16, 357, 329}, kAnchorAll);
  layout.Add(corner, RECT{296, 360, 89, 25}, kAnchorRight | kAnchorBottom);
  layout.Add(fixed, RECT{8, 8, 20, 20}, kAnchorLeft | kAnchorTop);
  layout.Attach(window.get(), ScreenWorkArea());
  // The layout's DPI is read back so the expected values are scaled the same way on any machine.
  const int s = layout.Dpi();
  auto scaled = [&](int pixels) { return ScaleForDpi(pixels, static_cast<UINT>(s)); };

  RECT client{};
  ::GetClientRect(window.get(), &client);
  EXPECT_EQ(client.right, scaled(393));
  EXPECT_EQ(client.bottom, scaled(410));
  RECT rect = ClientBounds(corner);
  EXPECT_EQ(rect.left, scaled(296));
  EXPECT_EQ(rect.top, scaled(360));

  RECT frame{};
  ::GetWindowRect(window.get(), &frame);
  ::SetWindowPos(window.get(), nullptr, 0, 0, frame.right - frame.left + 100,
                 frame.bottom - frame.top + 50, SWP_NOMOVE | SWP_NOZORDER);
  // After the window grows by 100 by 50 pixels, the control anchored on all sides grows by the
  // same amounts, the right-bottom one moves by them without resizing, and the left-top one stays
  // put.
  layout.Apply();
  rect = ClientBounds(all);
  EXPECT_EQ(rect.left, scaled(18));
  EXPECT_EQ(rect.right - rect.left, scaled(357) + 100);
  EXPECT_EQ(rect.bottom - rect.top, scaled(329) + 50);
  rect = ClientBounds(corner);
  EXPECT_EQ(rect.left, scaled(296) + 100);
  EXPECT_EQ(rect.top, scaled(360) + 50);
  EXPECT_EQ(rect.right - rect.left, scaled(89));
  rect = ClientBounds(fixed);
  EXPECT_EQ(rect.left, scaled(8));
  EXPECT_EQ(rect.top, scaled(8));
}

// A window whose procedure fails on one message.
struct FailingWindow {
  // A private message number that makes the procedure throw.
  static constexpr UINT kFail = WM_USER + 1;

  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kFail) throw std::runtime_error("A lista nem tölthető be");
    return ::DefWindowProcW(hwnd_, message, wParam, lParam);
  }
  HWND hwnd_ = nullptr;
};

// Collects the text of every descendant window, passing the vector through the LPARAM; a text
// longer than 511 characters is cut.
std::vector<std::wstring> ChildTexts(HWND parent) {
  std::vector<std::wstring> texts;
  ::EnumChildWindows(
      parent,
      [](HWND child, LPARAM list) {
        wchar_t text[512] = {};
        ::GetWindowTextW(child, text, 512);
        reinterpret_cast<std::vector<std::wstring>*>(list)->push_back(text);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

// A visible dialog box of the thread, or nullptr.
HWND DialogOfThread(DWORD thread) {
  HWND box = nullptr;
  ::EnumThreadWindows(
      thread,
      [](HWND candidate, LPARAM found) {
        wchar_t name[16] = {};
        ::GetClassNameW(candidate, name, 16);
        // #32770 is the system's dialog class, used by both message boxes and task dialogs;
        // returning FALSE stops the enumeration at the first visible one.
        if (std::wstring(name) != L"#32770" || !::IsWindowVisible(candidate)) return TRUE;
        *reinterpret_cast<HWND*>(found) = candidate;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&box));
  return box;
}

// Nothing thrown in a window procedure leaves it: the failure reaches the program-wide box,
// which shows its message with a full stop.
TEST(WindowProc, AFailureReachesTheProgramWideBox) {
  // The window is declared after object, so it is destroyed first.
  RegisterWindowClass(L"TendrionFailingWindow", &ObjectWindowProc<FailingWindow>);
  FailingWindow object;
  UniqueWindow window(::CreateWindowExW(0, L"TendrionFailingWindow", L"", WS_OVERLAPPEDWINDOW, 0, 0,
                                        100, 100, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                        &object));
  ASSERT_NE(window.get(), nullptr);
  const DWORD thread = ::GetCurrentThreadId();
  std::vector<std::wstring> texts;
  // The box is modal, so this thread blocks in SendMessageW until it closes; the watcher polls
  // every 50 ms, up to 300 times or about 15 seconds, reads the box's texts and closes it.
  std::thread watcher([&] {
    for (int i = 0; i < 300; ++i) {
      ::Sleep(50);
      HWND box = DialogOfThread(thread);
      if (box == nullptr) continue;
      texts = ChildTexts(box);
      ::PostMessageW(box, WM_CLOSE, 0, 0);
      return;
    }
  });
  ::SendMessageW(window.get(), FailingWindow::kFail, 0, 0);  // returns once the box is closed
  watcher.join();
  // The thrown message has no full stop, so finding it with one shows the box added it.
  EXPECT_NE(std::find(texts.begin(), texts.end(), L"A lista nem tölthető be."), texts.end())
      << "no box with the failure's message";
}

// A window of the program: it asks for the working cursor in WM_SETCURSOR, as the main and the
// progress window do.
struct ProgramWindow {
  // When ApplyWaitCursor returns true the message counts as handled, so DefWindowProcW does not
  // set the class cursor afterwards.
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SETCURSOR && ApplyWaitCursor()) return TRUE;
    return ::DefWindowProcW(hwnd_, message, wParam, lParam);
  }
  HWND hwnd_ = nullptr;
};

// The cursor the window sets when the mouse moves over its client area.
HCURSOR CursorOver(HWND window) {
  ::SendMessageW(window, WM_SETCURSOR, reinterpret_cast<WPARAM>(window),
                 MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  // WM_SETCURSOR is sent as if the mouse moved over the client area, and the cursor the handler
  // set is read back.
  return ::GetCursor();
}

// While a task runs, the program's windows show the "working in the background" arrow; a box
// over them, which does not ask, shows the normal one, and so does every window once the task
// (the last of nested ones) has ended.
TEST(WaitCursor, WorkingArrowOverTheProgramsWindowsOnlyWhileATaskRuns) {
  // A WaitCursor sets the working cursor as soon as it is built and keeps it over the program's
  // windows while it lives. The box is a plain STATIC popup outside the program's procedure, so it
  // keeps the arrow. When the nested WaitCursor ends while the outer one lives, the working cursor
  // stays, as with a count.
  RegisterWindowClass(L"TendrionCursorWindow", &ObjectWindowProc<ProgramWindow>);
  ProgramWindow object;
  UniqueWindow window(::CreateWindowExW(0, L"TendrionCursorWindow", L"", WS_OVERLAPPEDWINDOW, 0, 0,
                                        100, 100, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                        &object));
  ASSERT_NE(window.get(), nullptr);
  UniqueWindow box(::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 50, 50, window.get(),
                                     nullptr, ::GetModuleHandleW(nullptr), nullptr));
  ASSERT_NE(box.get(), nullptr);
  const HCURSOR arrow = ::LoadCursorW(nullptr, IDC_ARROW);
  const HCURSOR working = ::LoadCursorW(nullptr, IDC_APPSTARTING);
  // If the two cursors were the same, every comparison in the test would pass whatever happened.
  ASSERT_NE(arrow, working);

  EXPECT_EQ(CursorOver(window.get()), arrow) << "before any task";
  {
    const WaitCursor task;
    EXPECT_EQ(::GetCursor(), working) << "at the task's start";
    EXPECT_EQ(CursorOver(window.get()), working);
    EXPECT_EQ(CursorOver(box.get()), arrow) << "over a box";
    { const WaitCursor nested; }
    EXPECT_EQ(CursorOver(window.get()), working) << "after a nested task ended";
  }
  EXPECT_EQ(::GetCursor(), arrow) << "at the task's end";
  EXPECT_EQ(CursorOver(window.get()), arrow) << "after the task";
}

// A task dialog that fails to open, recording the buttons it was asked for.
std::vector<int> askedButtons;
int taskDialogCalls = 0;
// Has the shape of TaskDialogIndirect; it records the requested button ids and returns E_FAIL, so
// the caller has to fall back.
HRESULT WINAPI FailingTaskDialog(const TASKDIALOGCONFIG* config, int* pressed, int*, BOOL*) {
  ++taskDialogCalls;
  askedButtons.clear();
  for (UINT i = 0; i < config->cButtons; ++i)
    askedButtons.push_back(config->pButtons[i].nButtonID);
  // pressed is set to 0, which matches no button id the box is asked for, so it gives no usable
  // answer.
  if (pressed != nullptr) *pressed = 0;
  return E_FAIL;
}

// The control ids of the box's visible buttons, in ascending order.
std::vector<int> VisibleButtons(HWND box) {
  std::vector<int> ids;
  ::EnumChildWindows(
      box,
      [](HWND child, LPARAM list) {
        wchar_t name[16] = {};
        ::GetClassNameW(child, name, 16);
        // Class names compare case-insensitively, so the button class may be reported in any case.
        if (_wcsicmp(name, L"Button") == 0 && ::IsWindowVisible(child)) {
          reinterpret_cast<std::vector<int>*>(list)->push_back(::GetDlgCtrlID(child));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ids));
  // Sorted so that the result does not depend on the order the box created its buttons in.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// taskDialog is null for a system without task dialogs, and answer is the control id the simulated
// user clicks.
struct FallbackCase {
  const char* name;
  TaskDialogFunction taskDialog;
  MessageButtons buttons;
  int answer;  // the button the user presses in the plain box
  MessageResult expected;
};

// A task dialog that cannot open (or is missing) leaves the question to the plain message box:
// the same buttons, and the answer is the one the user gives there.
TEST(Boxes, WithoutATaskDialogThePlainBoxAsksWithTheSameButtons) {
  const FallbackCase cases[] = {
      {"failed, Yes", &FailingTaskDialog, MessageButtons::YesNo, IDYES, MessageResult::Yes},
      {"failed, No", &FailingTaskDialog, MessageButtons::YesNo, IDNO, MessageResult::No},
      {"failed, OK", &FailingTaskDialog, MessageButtons::Ok, IDOK, MessageResult::Ok},
      {"missing, Yes", nullptr, MessageButtons::YesNo, IDYES, MessageResult::Yes},
  };
  const DWORD thread = ::GetCurrentThreadId();
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorders are reset so that each case sees only its own call.
    taskDialogCalls = 0;
    askedButtons.clear();
    std::vector<int> shown;
    std::vector<std::wstring> texts;
    // The simulated user posts WM_COMMAND with BN_CLICKED and the button's handle, as a real click
    // does, while this thread waits in the modal box.
    std::thread user([&] {
      for (int i = 0; i < 300; ++i) {
        HWND box = DialogOfThread(thread);
        if (box == nullptr) {
          ::Sleep(20);
          continue;
        }
        shown = VisibleButtons(box);
        texts = ChildTexts(box);
        ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(c.answer, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(box, c.answer)));
        return;
      }
    });
    // With no owner the box still belongs to this thread, which is where DialogOfThread looks for
    // it.
    const MessageResult result = ShowMessageBoxThrough(c.taskDialog, nullptr, MessageKind::Error,
                                                       std::wstring_view(L"Folytatja?"), c.buttons);
    user.join();

    EXPECT_EQ(result, c.expected);
    EXPECT_NE(std::find(texts.begin(), texts.end(), L"Folytatja?"), texts.end())
        << "no plain box with the question";
    // Yes/No must come out as exactly IDYES and IDNO, and Ok as IDOK alone, both in the plain box
    // and in the task dialog's request.
    const std::vector<int> expected =
        c.buttons == MessageButtons::YesNo ? std::vector<int>{IDYES, IDNO} : std::vector<int>{IDOK};
    EXPECT_EQ(shown, expected) << "the plain box has other buttons";  // IDYES < IDNO
    // Without a task dialog no buttons were recorded, so only the plain box is checked.
    if (c.taskDialog != nullptr) {
      EXPECT_EQ(taskDialogCalls, 1);
      EXPECT_EQ(askedButtons, expected) << "the task dialog was asked for other buttons";
    }
  }
}

}  // namespace
}  // namespace tendrion::win32
