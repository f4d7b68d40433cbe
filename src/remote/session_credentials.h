// The remote-control session: resolve a conflicting TeamViewer, find or provide and start the
// support module, and read the session's identifier and password from its window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// True when a running TeamViewer of major version 10 or later was found. Records where the
// TeamViewer found lives; stops nothing.
bool FindConflictingClient(ProcessApi& processes, ConflictState& state);
// Stops every TeamViewer process with the system's taskkill, then pauses.
void StopConflictingClient(ProcessApi& processes, Clock& clock);
// Both: true when a conflicting client was found, and then it has been stopped.
bool CheckConflictingClient(ProcessApi& processes, Clock& clock, ConflictState& state);

// The restart batch file's bytes, run with the module's folder as the current directory: runs
// the module, waits while the current user runs a TeamViewer.exe, starts the client again.
// nullopt when a path it needs cannot be named in the console code page.
[[nodiscard]] std::optional<std::string> RestartBatchFile(FileApi& files,
                                                          const std::string& systemFolder,
                                                          const std::string& clientExePath);

// What the batch file does once the module has ended, done by the program: waits while the
// current user runs a TeamViewer.exe, looking about once a second, then starts the client at
// clientExePath again, provided that path still names the client's executable.
void RestartClientWhenClientsEnded(ProcessApi& processes, Clock& clock,
                                   const std::string& clientExePath);

// The thumbprints of an ini value: SHA-256 hex digits separated by commas; blanks and colons
// inside a thumbprint are allowed, letter case is not significant. Entries that are not 64 hex
// digits are dropped. Lower-case hex out.
[[nodiscard]] std::vector<std::string> ParseSignerList(std::string_view text);

// The system's verdict on a signature (WinVerifyTrust's result) as a trust status.
[[nodiscard]] TrustStatus ClassifyTrustResult(std::int32_t result);

// True when the held file is the vendor's module: its digest is the pinned one, or it carries
// a valid signature (revocation unknown counts as valid, revoked does not) by a pinned signer.
[[nodiscard]] bool IsTrustedModule(HeldFile& file, const SessionSettings& settings);

// Fills ID (without spaces) and Password and returns true; or shows its error box and returns
// false. Failures of the download or of writing files are thrown (std::exception).
bool GetSessionCredentials(SessionServices& services, const SessionSettings& settings,
                           std::string& ID, std::string& Password);

}  // namespace tendrion::remote
