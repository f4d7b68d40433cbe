// What the remote-control session needs from the operating system and from the window that runs
// it, as small interfaces. The algorithms over them are portable and run natively against fakes;
// src/remote/win/ implements them with the Win32 API. Text is UTF-8 throughout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tendrion::remote {

class Clock;

// Show-window values of the started processes.
inline constexpr int kShowNormal = 1;     // SW_SHOWNORMAL
inline constexpr int kShowMinimized = 6;  // SW_MINIMIZE

// The outcome of starting a program: started, or the system's reason why not.
struct StartResult {
  bool started = false;
  std::string reason;  // the system's message when not started
};

class ProcessApi {
 public:
  virtual ~ProcessApi() = default;
  // For every running process in the system's order, the executable path of the process that
  // started it; an empty line when that cannot be read.
  [[nodiscard]] virtual std::vector<std::string> GetProcessList() = 0;
  // The system folder (system32) without a trailing backslash: the only place system programs
  // are started from.
  [[nodiscard]] virtual std::string SystemFolder() = 0;
  // Runs a command line whose program is given by its full path in double quotes (used for the
  // fixed taskkill commands); the program is never looked up anywhere else. Returns -1 when the
  // process cannot be created or, when waiting was asked, does not end within a minute;
  // otherwise its exit code when waiting was asked, 0 when not.
  virtual int RunCommand(const std::string& commandLine, int showWindow, bool wait) = 0;
  // Starts an executable by its full path, without arguments and without waiting.
  virtual StartResult StartProgram(const std::string& path, int showWindow) = 0;
  // What runs once a program started by StartProgramThen has ended, with the system's processes
  // and a clock of its own.
  using AfterEnd = std::function<void(ProcessApi& processes, Clock& clock)>;
  // Starts an executable as StartProgram does; once it has ended, afterEnd runs on a thread of
  // the program's own. That thread outlives the task that started the program: the program waits
  // for it before it ends, after its window has closed. Nothing runs when the start fails.
  virtual StartResult StartProgramThen(const std::string& path, int showWindow,
                                       AfterEnd afterEnd) = 0;
  // True while a process of the current user runs an executable of this file name (any letter
  // case). Processes whose owner cannot be read count as somebody else's.
  [[nodiscard]] virtual bool UserRunsProgram(std::string_view fileName) = 0;
  // Runs the batch file `name` of `folder` through the system's command processor, with the
  // folder as the current directory and only the file's name on the command line, so that no
  // character of the folder's path is ever expanded.
  virtual StartResult StartBatchFile(const std::string& folder, const std::string& name,
                                     int showWindow) = 0;
  // The major number of a file's version; 0 when it has none or cannot be read.
  [[nodiscard]] virtual int FileMajorVersion(const std::string& path) = 0;
  // Brings the program's own windows back to the front.
  virtual void BringToFront() = 0;
};

// How the system judged a file's Authenticode signature and its chain.
enum class TrustStatus {
  kValid,              // signed, intact, chained to a trusted root, not revoked
  kRevocationUnknown,  // as kValid, but the revocation server could not be asked
  kRevoked,            // a certificate of the chain is revoked
  kRefused,            // unsigned, tampered, untrusted, expired, or any other failure
};

struct SignatureCheck {
  TrustStatus status = TrustStatus::kRefused;
  // The SHA-256 of the signer's certificate (DER) in lower-case hex; empty when unsigned.
  std::string signerSha256;
};

// A file opened so that nobody can write, replace or delete it while the handle lives: what is
// verified through it is what gets started.
class HeldFile {
 public:
  virtual ~HeldFile() = default;
  // The file's SHA-256 as 64 lower-case hex digits; nullopt when it cannot be read.
  [[nodiscard]] virtual std::optional<std::string> Sha256() = 0;
  [[nodiscard]] virtual SignatureCheck CheckSignature() = 0;
};

class FileApi {
 public:
  virtual ~FileApi() = default;
  // The system temporary folder followed by "Qel" (and a backslash when asked), created when
  // missing; a folder of that name owned by another user is replaced. Throws std::runtime_error
  // when no folder of the current user can be had.
  [[nodiscard]] virtual std::string GetTempFolder(bool withBackslash) = 0;
  [[nodiscard]] virtual bool FileExists(const std::string& path) = 0;
  // Replaces the file's content. Throws std::runtime_error with the system's message.
  virtual void WriteFile(const std::string& path, const std::string& bytes) = 0;
  // Moves from over to, replacing to. Throws std::runtime_error.
  virtual void MoveOver(const std::string& from, const std::string& to) = 0;
  // Removes the file when it exists; never throws.
  virtual void RemoveFile(const std::string& path) noexcept = 0;
  // Opens the file for reading, denying others writing and deleting; nullptr when it cannot.
  [[nodiscard]] virtual std::unique_ptr<HeldFile> Hold(const std::string& path) = 0;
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

// Session fields are short; a window cannot make the program read more than this.
inline constexpr std::size_t kMaxWindowText = 4096;

class WindowApi {
 public:
  virtual ~WindowApi() = default;
  // The top-level windows with exactly this title (any class), in Z order.
  [[nodiscard]] virtual std::vector<WindowId> FindTopLevelWindows(const std::string& title) = 0;
  // True when the process that owns the window runs the executable file at path (the same
  // file, whatever form of its path).
  [[nodiscard]] virtual bool IsOwnedByProgram(WindowId window, const std::string& path) = 0;
  [[nodiscard]] virtual WindowId FirstChild(WindowId window) = 0;
  [[nodiscard]] virtual WindowId NextSibling(WindowId window) = 0;
  [[nodiscard]] virtual std::string ClassName(WindowId window) = 0;
  // The control's text, at most kMaxWindowText characters; nullopt when the read failed or timed
  // out (which is "not yet", never an empty text).
  [[nodiscard]] virtual std::optional<std::string> WindowText(WindowId window) = 0;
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
  ModuleStartFailed,   // error box, followed by the system's reason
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
  // An error box with one OK button: the text, then the system's reason.
  virtual void ShowErrorWithReason(SessionText text, const std::string& reason) {
    (void)reason;
    ShowError(text);
  }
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
  std::string expectedSha256;  // hex (any case); empty: no digest pin
  // SHA-256 thumbprints (lower-case hex) of the certificates whose valid signature makes a
  // module trusted. With no digest and no signer, no module is trusted.
  std::vector<std::string> moduleSigners;
};

}  // namespace tendrion::remote
