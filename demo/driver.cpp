// tendrion-demo-driver: presses TendrionHost's buttons and answers its boxes for the scripted
// demo, from inside the same Wine prefix. Every wait has a time-out.
//
//   wait-window CLASS [SECONDS]        a visible top-level window of the class
//   wait-gone CLASS [SECONDS]          no visible top-level window of the class
//   press CLASS CONTROL_ID             clicks the control of that window
//   wait-box TITLE [SECONDS]           a box with the title; prints its texts
//   press-box TITLE BUTTON_TEXT        clicks the box's button with that text
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool WaitFor(DWORD seconds, bool (*condition)(const std::wstring&), const std::wstring& arg) {
  for (DWORD waited = 0; waited < seconds * 10; ++waited) {
    if (condition(arg)) return true;
    ::Sleep(100);
  }
  return condition(arg);
}

HWND VisibleWindow(const wchar_t* className, const wchar_t* title) {
  HWND window = ::FindWindowW(className, title);
  return window != nullptr && ::IsWindowVisible(window) ? window : nullptr;
}

std::wstring TextOf(HWND window) {
  wchar_t buffer[2048] = {};
  DWORD_PTR copied = 0;
  ::SendMessageTimeoutW(window, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buffer),
                        SMTO_ABORTIFHUNG, 5000, &copied);
  return buffer;
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  ::EnumChildWindows(
      parent,
      [](HWND child, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  return children;
}

void Click(HWND parent, HWND control) {
  ::PostMessageW(parent, WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(control), BN_CLICKED),
                 reinterpret_cast<LPARAM>(control));
}

void PrintUtf8(const std::wstring& text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  std::fputs(out.c_str(), stdout);
  std::fputs("\n", stdout);
}

int Fail(const char* what) {
  std::fprintf(stderr, "tendrion-demo-driver: %s\n", what);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return Fail("usage: see the comment at the top of demo/driver.cpp");
  const std::wstring command = argv[1];
  const std::wstring target = argv[2];
  const DWORD seconds = argc > 3 ? static_cast<DWORD>(_wtoi(argv[3])) : 30;

  if (command == L"wait-window") {
    return WaitFor(
               seconds,
               [](const std::wstring& c) { return VisibleWindow(c.c_str(), nullptr) != nullptr; },
               target)
               ? 0
               : Fail("the window did not appear");
  }
  if (command == L"wait-gone") {
    return WaitFor(
               seconds,
               [](const std::wstring& c) { return VisibleWindow(c.c_str(), nullptr) == nullptr; },
               target)
               ? 0
               : Fail("the window did not go away");
  }
  if (command == L"wait-box") {
    if (!WaitFor(
            seconds,
            [](const std::wstring& t) { return VisibleWindow(L"#32770", t.c_str()) != nullptr; },
            target)) {
      return Fail("the box did not appear");
    }
    ::Sleep(300);  // let it finish painting
    for (HWND child : Children(VisibleWindow(L"#32770", target.c_str()))) {
      wchar_t cls[64] = {};
      ::GetClassNameW(child, cls, 64);
      if (std::wstring(cls) == L"Static" && !TextOf(child).empty()) PrintUtf8(TextOf(child));
    }
    return 0;
  }
  if (command == L"press" && argc > 3) {
    HWND window = VisibleWindow(target.c_str(), nullptr);
    HWND control = window != nullptr ? ::GetDlgItem(window, _wtoi(argv[3])) : nullptr;
    if (control == nullptr) return Fail("no such window or control");
    Click(window, control);
    return 0;
  }
  if (command == L"press-box" && argc > 3) {
    HWND box = VisibleWindow(L"#32770", target.c_str());
    if (box == nullptr) return Fail("no such box");
    for (HWND child : Children(box)) {
      if (TextOf(child) == argv[3]) {
        ::PostMessageW(child, BM_CLICK, 0, 0);
        return 0;
      }
    }
    return Fail("the box has no such button");
  }
  return Fail("unknown command");
}
