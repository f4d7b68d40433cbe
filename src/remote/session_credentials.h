// The remote-control session: resolve a conflicting TeamViewer, find or provide and start the
// support module, and read the session's identifier and password from its window.
#pragma once

#include <string>

#include "remote/session_os.h"

namespace tendrion::remote {

inline constexpr const char* kModuleFileName = "TendrionTV90.exe";
inline constexpr const char* kBatchFileName = "TendrionTV.bat";
inline constexpr const char* kModuleDownloadPath = "/software/TendrionTV90.exe";

// Per-call state of the conflict check.
struct ConflictState {
  std::string ClientExePath;
  int ClientMajorVersion = 0;
};

// True when a running TeamViewer of major version 10 or later was found; then its processes
// have been stopped and the pause has passed. Records where the TeamViewer found lives.
bool CheckConflictingClient(ProcessApi& processes, Clock& clock, ConflictState& state);

// The restart batch file's bytes: runs the module, waits while TeamViewer.exe is listed, starts
// the client again. Every path works in the command processor's code page.
[[nodiscard]] std::string RestartBatchFile(FileApi& files, const std::string& modulePath,
                                           const std::string& clientExePath);

// Fills ID (without spaces) and Password and returns true; or shows its error box and returns
// false. Failures of the download or of writing files are thrown (std::exception).
bool GetSessionCredentials(SessionServices& services, const SessionSettings& settings,
                           std::string& ID, std::string& Password);

}  // namespace tendrion::remote
