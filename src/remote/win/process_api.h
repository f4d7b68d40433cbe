// Processes and the clock of the remote-control session over the Win32 API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "remote/session_os.h"

namespace tendrion::remote {

class Win32ProcessApi final : public ProcessApi {
 public:
  // mainWindow (not owned) is the window that BringToFront raises; without one, the first
  // visible top-level window of this process.
  explicit Win32ProcessApi(HWND mainWindow = nullptr) noexcept : mainWindow_(mainWindow) {}

  // One process snapshot serves the whole list; every parent is opened once per list.
  [[nodiscard]] std::vector<std::string> GetProcessList() override;
  [[nodiscard]] std::string SystemFolder() override;
  int RunCommand(const std::string& commandLine, int showWindow, bool wait) override;
  StartResult StartProgram(const std::string& path, int showWindow) override;
  // afterEnd runs as background work (remote/win/background_work.h).
  StartResult StartProgramThen(const std::string& path, int showWindow, AfterEnd afterEnd) override;
  // From a process snapshot; each process with that name is asked for its token's user.
  [[nodiscard]] bool UserRunsProgram(std::string_view fileName) override;
  // Through the command processor of the system folder.
  StartResult StartBatchFile(const std::string& folder, const std::string& name,
                             int showWindow) override;
  [[nodiscard]] int FileMajorVersion(const std::string& path) override;
  void BringToFront() override;

 private:
  HWND mainWindow_;
};

class Win32Clock final : public Clock {
 public:
  void Sleep(std::chrono::milliseconds duration) override;
};

}  // namespace tendrion::remote
