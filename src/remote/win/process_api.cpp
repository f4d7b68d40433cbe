#include "remote/win/process_api.h"

// windows.h comes first through the header; these need its types.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "remote/win/background_work.h"
#include "win32/error.h"
#include "win32/file_version.h"
#include "win32/message_loop.h"
#include "win32/text.h"
#include "win32/unique_handle.h"

namespace tendrion::remote {
namespace {

using win32::Narrow;
using win32::UniqueFileHandle;
using win32::UniqueKernelHandle;
using win32::Widen;

// As many identifiers as the list has always covered.
constexpr DWORD kMaxProcessIds = 1024;
constexpr DWORD kCommandWaitMs = 60'000;

// Room for any path the system hands out, long paths included.
constexpr DWORD kPathCapacity = 32768;

// The image path of a process; empty when it cannot be opened or read. Full query rights come
// first because that is what GetModuleFileNameExW documents; the limited right still opens
// processes of other users and services, whose path only QueryFullProcessImageNameW reads.
std::string ProcessImagePath(DWORD processId, std::vector<wchar_t>& buffer) {
  UniqueKernelHandle process(
      ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
  if (process) {
    const DWORD length = ::GetModuleFileNameExW(process.get(), nullptr, buffer.data(),
                                                static_cast<DWORD>(buffer.size()));
    if (length > 0) return Narrow(std::wstring_view(buffer.data(), length));
  } else {
    process.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) return {};
  }
  DWORD length = static_cast<DWORD>(buffer.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length)) return {};
  return Narrow(std::wstring_view(buffer.data(), length));
}

// Hands every entry of one process snapshot to visit, in order, until visit returns false.
// Nothing when no snapshot can be taken.
template <typename Visit>
void ForEachSnapshotEntry(Visit visit) {
  const UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more && visit(entry);
       more = ::Process32NextW(snapshot.get(), &entry)) {
  }
}

// Each process's parent, taken from the first snapshot entry of its identifier (the entry a
// walk from the start would stop at).
std::unordered_map<DWORD, DWORD> ParentsFromSnapshot() {
  std::unordered_map<DWORD, DWORD> parents;
  ForEachSnapshotEntry([&parents](const PROCESSENTRY32W& entry) {
    parents.try_emplace(entry.th32ProcessID, entry.th32ParentProcessID);
    return true;
  });
  return parents;
}

std::wstring SystemFolderPath() {
  std::array<wchar_t, MAX_PATH> folder{};
  const UINT length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  if (length == 0 || length >= folder.size()) {
    throw std::runtime_error("The system folder cannot be found: " +
                             win32::SystemErrorText(::GetLastError()));
  }
  return std::wstring(folder.data(), length);
}

// Starts a process in a console of its own, as every command of the session runs. The program
// is always named, so the system never looks for it anywhere. commandLine must be writable:
// CreateProcessW may change it in place.
std::optional<PROCESS_INFORMATION> Start(const wchar_t* application, std::wstring commandLine,
                                         int showWindow, const wchar_t* folder = nullptr) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(showWindow);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application, commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr, folder, &startup,
                        &info)) {
    return std::nullopt;
  }
  return info;
}

// The executable by its full path; the application name keeps the system from guessing where a
// path with blanks ends.
std::optional<PROCESS_INFORMATION> StartExecutable(const std::string& path, int showWindow) {
  const std::wstring widePath = Widen(path);
  return Start(widePath.c_str(), L"\"" + widePath + L"\"", showWindow);
}

// The TOKEN_USER of a process's token; empty when it cannot be read.
std::vector<BYTE> TokenUserOf(HANDLE process) {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return {};
  const UniqueKernelHandle token(rawToken);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> user(size);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return {};
  return user;
}

struct ProcessHandles {
  UniqueKernelHandle process;
  UniqueKernelHandle thread;
  explicit ProcessHandles(const PROCESS_INFORMATION& info)
      : process(info.hProcess), thread(info.hThread) {}
};

}  // namespace

std::vector<std::string> Win32ProcessApi::GetProcessList() {
  std::vector<std::string> lines;
  std::array<DWORD, kMaxProcessIds> ids{};
  DWORD bytes = 0;
  if (!::EnumProcesses(ids.data(), static_cast<DWORD>(sizeof ids), &bytes)) return lines;
  const DWORD count = bytes / sizeof(DWORD);

  const std::unordered_map<DWORD, DWORD> parents = ParentsFromSnapshot();
  // A process that started many others is opened once; a parent that could not be read stays
  // empty for all its children, as it would be for each of them on its own.
  std::unordered_map<DWORD, std::string> parentPaths;
  std::vector<wchar_t> buffer(kPathCapacity);
  lines.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    const auto parent = parents.find(ids[i]);
    if (parent == parents.end()) {
      lines.emplace_back();  // ended between the enumeration and the snapshot
      continue;
    }
    auto [path, inserted] = parentPaths.try_emplace(parent->second);
    if (inserted) path->second = ProcessImagePath(parent->second, buffer);
    lines.push_back(path->second);
  }
  return lines;
}

std::string Win32ProcessApi::SystemFolder() {
  return Narrow(SystemFolderPath());
}

int Win32ProcessApi::RunCommand(const std::string& commandLine, int showWindow, bool wait) {
  // The program is the quoted full path at the start of the line; nothing else is run.
  const std::wstring wideLine = Widen(commandLine);
  const std::size_t closing =
      wideLine.size() > 1 && wideLine.front() == L'"' ? wideLine.find(L'"', 1) : std::wstring::npos;
  if (closing == std::wstring::npos) return -1;
  const std::wstring application = wideLine.substr(1, closing - 1);
  const auto info = Start(application.c_str(), wideLine, showWindow);
  if (!info) return -1;
  const ProcessHandles handles(*info);
  if (!wait) return 0;
  // The session's commands are taskkill runs that end on their own within moments; a bound
  // keeps one that hangs from freezing the program.
  if (::WaitForSingleObject(handles.process.get(), kCommandWaitMs) != WAIT_OBJECT_0) return -1;
  DWORD exitCode = 0;
  if (!::GetExitCodeProcess(handles.process.get(), &exitCode)) return -1;
  return static_cast<int>(exitCode);
}

StartResult Win32ProcessApi::StartProgram(const std::string& path, int showWindow) {
  const auto info = StartExecutable(path, showWindow);
  if (!info) return {false, win32::SystemErrorText(::GetLastError())};
  const ProcessHandles handles(*info);
  return {true, {}};
}

StartResult Win32ProcessApi::StartProgramThen(const std::string& path, int showWindow,
                                              AfterEnd afterEnd) {
  const auto info = StartExecutable(path, showWindow);
  if (!info) return {false, win32::SystemErrorText(::GetLastError())};
  // Shared, because the work is copied into a std::function; its last copy closes the handle.
  auto handles = std::make_shared<ProcessHandles>(*info);
  RunInBackground([handles, afterEnd = std::move(afterEnd)] {
    ::WaitForSingleObject(handles->process.get(), INFINITE);
    Win32ProcessApi processes;
    Win32Clock clock;
    afterEnd(processes, clock);
  });
  return {true, {}};
}

bool Win32ProcessApi::UserRunsProgram(std::string_view fileName) {
  const std::wstring name = Widen(fileName);
  const std::vector<BYTE> ownUser = TokenUserOf(::GetCurrentProcess());
  if (ownUser.empty()) return false;
  bool runs = false;
  ForEachSnapshotEntry([&](const PROCESSENTRY32W& entry) {
    if (::CompareStringOrdinal(entry.szExeFile, -1, name.c_str(), static_cast<int>(name.size()),
                               TRUE) != CSTR_EQUAL) {
      return true;
    }
    const UniqueKernelHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) return true;
    const std::vector<BYTE> user = TokenUserOf(process.get());
    runs =
        !user.empty() && ::EqualSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid,
                                    reinterpret_cast<const TOKEN_USER*>(ownUser.data())->User.Sid);
    return !runs;
  });
  return runs;
}

StartResult Win32ProcessApi::StartBatchFile(const std::string& folder, const std::string& name,
                                            int showWindow) {
  const std::wstring wideFolder = Widen(folder);
  const std::wstring wideName = Widen(name);
  // The command processor starts whether or not the file is there; only this check can say
  // that the batch file cannot start.
  const DWORD attributes = ::GetFileAttributesW((wideFolder + wideName).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {false,
            win32::SystemErrorText(attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError()
                                                                         : ERROR_FILE_NOT_FOUND)};
  }
  // Only ".\name" goes on the command line, relative to the folder as the current directory:
  // the command processor expands "%" in its command line, and the folder's path may hold one.
  // /d: no AutoRun commands of the registry run before the batch file.
  const std::wstring processor = SystemFolderPath() + L"\\cmd.exe";
  const auto info = Start(processor.c_str(), L"cmd.exe /d /c \".\\" + wideName + L"\"", showWindow,
                          wideFolder.c_str());
  if (!info) return {false, win32::SystemErrorText(::GetLastError())};
  const ProcessHandles handles(*info);
  return {true, {}};
}

int Win32ProcessApi::FileMajorVersion(const std::string& path) {
  const auto version = win32::ReadFileVersion(Widen(path));
  return version ? static_cast<int>(HIWORD(version->fileVersionMS)) : 0;
}

namespace {

BOOL CALLBACK FindOwnWindow(HWND window, LPARAM found) {
  DWORD processId = 0;
  ::GetWindowThreadProcessId(window, &processId);
  if (processId != ::GetCurrentProcessId() || !::IsWindowVisible(window) ||
      ::GetWindow(window, GW_OWNER) != nullptr) {
    return TRUE;
  }
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

}  // namespace

void Win32ProcessApi::BringToFront() {
  HWND window = mainWindow_;
  if (window == nullptr) ::EnumWindows(FindOwnWindow, reinterpret_cast<LPARAM>(&window));
  win32::BringToFront(window);
}

void Win32Clock::Sleep(std::chrono::milliseconds duration) {
  const auto count = std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, INFINITE - 1);
  ::Sleep(static_cast<DWORD>(count));
}

}  // namespace tendrion::remote
