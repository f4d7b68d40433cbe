#include "remote/win/window_api.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <vector>

#include "win32/text.h"
#include "win32/unique_handle.h"

namespace tendrion::remote {
namespace {

// Another program's window answers within this time or the read fails: a hung support module
// must not freeze the session, whose attempts simply go on.
constexpr UINT kAnswerTimeoutMs = 1000;

HWND ToHandle(WindowId window) {
  return reinterpret_cast<HWND>(window);
}

WindowId ToId(HWND window) {
  return reinterpret_cast<WindowId>(window);
}

}  // namespace

namespace {

// Identifies a file whatever form its path takes (short or long, any letter case).
std::optional<std::tuple<DWORD, DWORD, DWORD>> FileIdentity(const std::wstring& path) {
  const win32::UniqueFileHandle file(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return std::tuple{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// A program that keeps opening windows of that title cannot keep the search busy for long.
constexpr int kMaxWindowsOfATitle = 64;

}  // namespace

std::vector<WindowId> Win32WindowApi::FindTopLevelWindows(const std::string& title) {
  const std::wstring wideTitle = win32::Widen(title);
  std::vector<WindowId> windows;
  HWND window = nullptr;
  while (static_cast<int>(windows.size()) < kMaxWindowsOfATitle &&
         (window = ::FindWindowExW(nullptr, window, nullptr, wideTitle.c_str())) != nullptr) {
    windows.push_back(ToId(window));
  }
  return windows;
}

bool Win32WindowApi::IsOwnedByProgram(WindowId window, const std::string& path) {
  DWORD processId = 0;
  if (window == 0 || ::GetWindowThreadProcessId(ToHandle(window), &processId) == 0) return false;
  const win32::UniqueKernelHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process) return false;
  std::vector<wchar_t> image(32768);
  DWORD length = static_cast<DWORD>(image.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &length)) return false;
  const auto running = FileIdentity(std::wstring(image.data(), length));
  return running && running == FileIdentity(win32::Widen(path));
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

std::optional<std::string> Win32WindowApi::WindowText(WindowId window) {
  if (window == 0) return std::nullopt;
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
      return std::nullopt;
    }
    // Whatever length the window claims, no more than the cap is ever asked for.
    text.assign(std::min<DWORD_PTR>(length, kMaxWindowText) + 1 + kSlack, L'\0');
    DWORD_PTR copied = 0;
    if (!::SendMessageTimeoutW(ToHandle(window), WM_GETTEXT, text.size(),
                               reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                               kAnswerTimeoutMs, &copied)) {
      return std::nullopt;
    }
    const bool whole = copied + 1 < text.size();
    text.resize(std::min<std::size_t>({copied, text.size() - 1, kMaxWindowText}));
    if (whole || length >= kMaxWindowText) break;
  }
  return win32::Narrow(text);
}

}  // namespace tendrion::remote
