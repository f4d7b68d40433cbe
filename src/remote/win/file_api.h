// The session's files over the wide Win32 API, so every path works whatever characters it holds.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <windows.h>

#include "remote/session_os.h"

namespace tendrion::remote {

class Win32FileApi final : public FileApi {
 public:
  [[nodiscard]] std::string GetTempFolder(bool withBackslash) override;
  [[nodiscard]] bool FileExists(const std::string& path) override;
  void WriteFile(const std::string& path, const std::string& bytes) override;
  void MoveOver(const std::string& from, const std::string& to) override;
  void RemoveFile(const std::string& path) noexcept override;
  [[nodiscard]] std::unique_ptr<HeldFile> Hold(const std::string& path) override;
  [[nodiscard]] std::optional<std::string> ToConsoleCodePage(const std::string& text) override;
  [[nodiscard]] std::string ShortPathName(const std::string& path) override;
};

}  // namespace tendrion::remote
