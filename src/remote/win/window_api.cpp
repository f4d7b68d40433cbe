#include "remote/win/window_api.h"

#include <windows.h>

#include <algorithm>
#include <array>

#include "win32/text.h"

namespace tendrion::remote {
namespace {

// Another program's window answers within this time or reads as empty: a hung support module
// must not freeze the session, whose attempts simply go on.
constexpr UINT kAnswerTimeoutMs = 1000;

HWND ToHandle(WindowId window) {
  return reinterpret_cast<HWND>(window);
}

WindowId ToId(HWND window) {
  return reinterpret_cast<WindowId>(window);
}

}  // namespace

WindowId Win32WindowApi::FindTopLevelWindow(const std::string& title) {
  return ToId(::FindWindowW(nullptr, win32::Widen(title).c_str()));
}

WindowId Win32WindowApi::FirstChild(WindowId window) {
  return window == 0 ? 0 : ToId(::GetWindow(ToHandle(window), GW_CHILD));
}

WindowId Win32WindowApi::NextSibling(WindowId window) {
  return window == 0 ? 0 : ToId(::GetWindow(ToHandle(window), GW_HWNDNEXT));
}

std::string Win32WindowApi::ClassName(WindowId window) {
  if (window == 0) return {};
  std::array<wchar_t, 260> name{};
  const int length = ::GetClassNameW(ToHandle(window), name.data(), static_cast<int>(name.size()));
  if (length <= 0) return {};
  return win32::Narrow(std::wstring_view(name.data(), static_cast<std::size_t>(length)));
}

std::string Win32WindowApi::WindowText(WindowId window) {
  if (window == 0) return {};
  // The text may change between asking its length and fetching it (the module replaces its
  // "-" placeholder at any moment), so the buffer has room to spare, and a text that filled it
  // is fetched again with the new length.
  constexpr std::size_t kSlack = 64;
  constexpr int kTries = 4;
  std::wstring text;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutW(ToHandle(window), WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG,
                               kAnswerTimeoutMs, &length)) {
      return {};
    }
    text.assign(length + 1 + kSlack, L'\0');
    DWORD_PTR copied = 0;
    if (!::SendMessageTimeoutW(ToHandle(window), WM_GETTEXT, text.size(),
                               reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                               kAnswerTimeoutMs, &copied)) {
      return {};
    }
    const bool whole = copied + 1 < text.size();
    text.resize(std::min<std::size_t>(copied, text.size() - 1));
    if (whole) break;
  }
  return win32::Narrow(text);
}

}  // namespace tendrion::remote
