// The running executable's path and the version in a file's version resource.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace tendrion::win32 {

// The full path of a module of this process; nullptr means the executable.
[[nodiscard]] std::wstring ModuleFileName(HMODULE module = nullptr);

struct FixedFileVersion {
  DWORD fileVersionMS;
  DWORD fileVersionLS;
};

// The file version of the file's fixed version information. Nothing when the file has no
// version resource or the resource holds no fixed record.
[[nodiscard]] std::optional<FixedFileVersion> ReadFileVersion(const std::wstring& path);

}  // namespace tendrion::win32
