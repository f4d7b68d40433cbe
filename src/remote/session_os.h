// What the remote-control session needs from the operating system and from the window that runs
// it, as small interfaces. The algorithms over them are portable and run natively against fakes;
// src/remote/win/ implements them with the Win32 API. Text is UTF-8 throughout.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tendrion::remote {

// Show-window values of the started processes.
inline constexpr int kShowNormal = 1;     // SW_SHOWNORMAL
inline constexpr int kShowMinimized = 6;  // SW_MINIMIZE

class ProcessApi {
 public:
  virtual ~ProcessApi() = default;
  // For every running process in the system's order, the executable path of the process that
  // started it; an empty line when that cannot be read.
  [[nodiscard]] virtual std::vector<std::string> GetProcessList() = 0;
  // Runs a command line (used for the fixed taskkill commands). Returns -1 when the process
  // cannot be created or, when waiting was asked, does not end within a minute; otherwise its
  // exit code when waiting was asked, 0 when not.
  virtual int RunCommand(const std::string& commandLine, int showWindow, bool wait) = 0;
  // Starts an executable or a batch file by its full path (quoted for the system, whatever
  // characters it holds), without arguments and without waiting. False when it cannot start.
  virtual bool StartFile(const std::string& path, int showWindow) = 0;
  // The major number of a file's version; 0 when it has none or cannot be read.
  [[nodiscard]] virtual int FileMajorVersion(const std::string& path) = 0;
  // Brings the program's own windows back to the front.
  virtual void BringToFront() = 0;
};

class FileApi {
 public:
  virtual ~FileApi() = default;
  // The system temporary folder followed by "Qel" (and a backslash when asked), created when
  // missing.
  [[nodiscard]] virtual std::string GetTempFolder(bool withBackslash) = 0;
  [[nodiscard]] virtual bool FileExists(const std::string& path) = 0;
  // Replaces the file's content. Throws std::runtime_error with the system's message.
  virtual void WriteFile(const std::string& path, const std::string& bytes) = 0;
  // Moves from over to, replacing to. Throws std::runtime_error.
  virtual void MoveOver(const std::string& from, const std::string& to) = 0;
  // Removes the file when it exists; never throws.
  virtual void RemoveFile(const std::string& path) noexcept = 0;
  // The file's SHA-256 as 64 lower-case hex digits; nullopt when it cannot be read.
  [[nodiscard]] virtual std::optional<std::string> Sha256(const std::string& path) = 0;
  // True when the file carries a valid Authenticode signature.
  [[nodiscard]] virtual bool HasValidSignature(const std::string& path) = 0;
  // The text in the code page that the command processor reads batch files in; nullopt when a
  // character has no equivalent there.
  [[nodiscard]] virtual std::optional<std::string> ToConsoleCodePage(const std::string& text) = 0;
  // The 8.3 form of an existing path; empty when the system has none.
  [[nodiscard]] virtual std::string ShortPathName(const std::string& path) = 0;
};

// Receives the download's progress: the announced total (0 when unknown), then the running
// count as data arrives.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;
  virtual void WorkBegin(std::int64_t total) = 0;
  virtual void Work(std::int64_t count) = 0;
};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // GET url into the file at path (created or replaced). Throws std::runtime_error with a clear
  // message on any failure: no connection, an HTTP error status, a broken or short body, a
  // time-out. The file may hold part of the body afterwards; the caller removes it.
  virtual void Download(const std::string& url, const std::string& path,
                        DownloadObserver& observer) = 0;
};

using WindowId = std::uintptr_t;  // 0: none

class WindowApi {
 public:
  virtual ~WindowApi() = default;
  // A top-level window with exactly this title (any class); 0 when none.
  [[nodiscard]] virtual WindowId FindTopLevelWindow(const std::string& title) = 0;
  [[nodiscard]] virtual WindowId FirstChild(WindowId window) = 0;
  [[nodiscard]] virtual WindowId NextSibling(WindowId window) = 0;
  [[nodiscard]] virtual std::string ClassName(WindowId window) = 0;
  [[nodiscard]] virtual std::string WindowText(WindowId window) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The texts the session shows; the window that runs it loads them from its string table.
enum class SessionText {
  CheckingModule,  // "...rendelkezésre állásának ellenőrzése (%s)", with the module's path
  ModuleAvailable,
  DownloadingModule,
  StartingModule,
  SearchingWindow,
  WindowNotAvailable,  // error box
  FieldsNotReachable,  // error box
  FieldsEmpty,         // error box
  ModuleNotAuthentic,  // error box: the module failed its verification
};

class SessionUi : public DownloadObserver {
 public:
  // A progress line; argument fills the text's %s where it has one. Empty text for
  // SessionText-less lines is AddEmptyLine.
  virtual void AddProgressLine(SessionText text, const std::string& argument = {}) = 0;
  // The line that the download's percentage replaces.
  virtual void AddEmptyLine() = 0;
  // An error box with one OK button.
  virtual void ShowError(SessionText text) = 0;
};

struct SessionServices {
  ProcessApi& processes;
  FileApi& files;
  Downloader& downloader;
  WindowApi& windows;
  Clock& clock;
  SessionUi& ui;
};

struct SessionSettings {
  std::string downloadUrl;     // the full address of the module
  std::string expectedSha256;  // lower-case hex; empty: an Authenticode signature is required
};

}  // namespace tendrion::remote
