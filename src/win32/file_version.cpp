/*
 * ModuleFileName grows its buffer until the path fits. ReadFileVersion loads a file's whole
 * version block into a vector and copies the two fixed file-version words out of its root record.
 */
#include "win32/file_version.h"

#include <vector>

namespace tendrion::win32 {

std::wstring ModuleFileName(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A result equal to the buffer size means truncation; for example, 260 characters into a
    // 260-unit buffer doubles it to 520 and asks again.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);  // truncated: long paths go beyond MAX_PATH
  }
}

std::optional<FixedFileVersion> ReadFileVersion(const std::wstring& path) {
  DWORD handle = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> block(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT infoLength = 0;
  // The root query "\\" yields the fixed record; info points into block, so its fields are copied
  // out before the vector goes.
  if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &infoLength) ||
      info == nullptr || infoLength < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  return FixedFileVersion{info->dwFileVersionMS, info->dwFileVersionLS};
}

}  // namespace tendrion::win32
