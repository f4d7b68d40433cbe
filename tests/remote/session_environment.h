// The surroundings of the session tests under Wine: a private temporary folder whose path has
// blanks, accented letters and a per cent sign, the fixture programs and their log, and the
// sweep that stops every process a test has left behind.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win32/unique_handle.h"

namespace sessiontest {

// The folder of the built fixture programs, as Wine names it.
[[nodiscard]] std::filesystem::path FixtureDir();

[[nodiscard]] std::string FileBytes(const std::filesystem::path& file);
void WriteBytes(const std::filesystem::path& file, const std::string& bytes);
[[nodiscard]] std::string Sha256Hex(const std::string& bytes);

// Sets an environment variable of this process (and so of every program it starts) and puts
// the old value back when it goes.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// A fresh folder for one test, with TMP and TEMP pointed at its subfolder `tempName` and the
// fixtures' log inside it; all of it removed afterwards.
class SessionFolder {
 public:
  explicit SessionFolder(const std::wstring& tempName);
  ~SessionFolder();
  SessionFolder(const SessionFolder&) = delete;
  SessionFolder& operator=(const SessionFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& Root() const { return root_; }
  // Where the session keeps the module and the batch file: <TMP>\Qel.
  [[nodiscard]] std::filesystem::path QelFolder() const { return temp_ / L"Qel"; }
  // The fixtures' log: one "<what> started <path>" line per start.
  [[nodiscard]] std::vector<std::string> LogLines() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path temp_;
  std::optional<ScopedVariable> tmp_;
  std::optional<ScopedVariable> tempVariable_;
  std::optional<ScopedVariable> log_;
};

struct Program {
  tendrion::win32::UniqueKernelHandle process;
  DWORD id = 0;
};

// Starts an executable without arguments; fails the test's assertion by throwing.
[[nodiscard]] Program StartProgram(const std::filesystem::path& exe);
[[nodiscard]] bool HasEnded(const Program& program);
// The running processes, one "id (parent id) image" line each: what a failed check shows.
[[nodiscard]] std::string ProcessListing();
// A running child process of `parent` with that image name, opened to wait for it.
[[nodiscard]] std::optional<Program> ChildOf(DWORD parent, const wchar_t* imageName);

// Stops the fixture programs and the command processors this test program started (a batch
// file still running would start TeamViewer again), and waits until they are gone.
void StopSessionProcesses();

// Polls until the condition holds or the limit passes; the result of the last look.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(15));

// True when the two paths name the same existing file, whatever form (short or long) each has.
[[nodiscard]] bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// The path of the first log line "<what> started <path>" at or after index `from`, and its index.
struct LogEntry {
  std::size_t index;
  std::filesystem::path path;
};
[[nodiscard]] std::optional<LogEntry> FindStart(const std::vector<std::string>& lines,
                                                const std::string& what, std::size_t from = 0);

}  // namespace sessiontest
