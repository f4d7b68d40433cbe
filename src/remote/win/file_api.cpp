#include "remote/win/file_api.h"

// The trust and hash headers need windows.h, which the header brought in.
#include <bcrypt.h>
#include <softpub.h>
#include <wintrust.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "win32/error.h"
#include "win32/text.h"
#include "win32/unique_handle.h"

namespace tendrion::remote {
namespace {

using win32::Narrow;
using win32::SystemErrorText;
using win32::UniqueFileHandle;
using win32::Widen;

constexpr DWORD kChunkSize = 64 * 1024;

[[noreturn]] void ThrowFileError(const std::string& what, DWORD code) {
  throw std::runtime_error(what + " failed: " + SystemErrorText(code));
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates the folder and every missing folder above it. Failures are left to whoever creates a
// file there: that error names the file, which says more than a folder's would.
void CreateFolders(const std::wstring& folder) {
  if (IsDirectory(folder)) return;
  // Prefixes that are no folders ("C:", "\\server") simply fail to be created.
  for (std::size_t separator = folder.find_first_of(L"\\/", 1); separator != std::wstring::npos;
       separator = folder.find_first_of(L"\\/", separator + 1)) {
    ::CreateDirectoryW(folder.substr(0, separator).c_str(), nullptr);
  }
  ::CreateDirectoryW(folder.c_str(), nullptr);
}

std::string ToHex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

// Owners of the hash provider and of one hash computation.
struct AlgorithmTraits {
  using Type = BCRYPT_ALG_HANDLE;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type handle) noexcept { ::BCryptCloseAlgorithmProvider(handle, 0); }
};
struct HashTraits {
  using Type = BCRYPT_HASH_HANDLE;
  static Type Invalid() noexcept { return nullptr; }
  static void Close(Type handle) noexcept { ::BCryptDestroyHash(handle); }
};
using UniqueAlgorithm = win32::UniqueHandle<AlgorithmTraits>;
using UniqueHash = win32::UniqueHandle<HashTraits>;

}  // namespace

std::string Win32FileApi::GetTempFolder(bool withBackslash) {
  std::wstring temp(MAX_PATH + 1, L'\0');
  DWORD length = ::GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
  if (length > temp.size()) {  // too small: the answer is the size needed
    temp.resize(length);
    length = ::GetTempPathW(static_cast<DWORD>(temp.size()), temp.data());
  }
  temp.resize(length < temp.size() ? length : 0);
  if (!temp.empty() && temp.back() != L'\\') temp += L'\\';
  const std::wstring folder = temp + L"Qel";
  CreateFolders(folder);
  return Narrow(withBackslash ? folder + L"\\" : folder);
}

bool Win32FileApi::FileExists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void Win32FileApi::WriteFile(const std::string& path, const std::string& bytes) {
  const UniqueFileHandle file(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) ThrowFileError("Creating " + path, ::GetLastError());
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - offset, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data() + offset, chunk, &written, nullptr)) {
      ThrowFileError("Writing " + path, ::GetLastError());
    }
    offset += written;
  }
}

void Win32FileApi::MoveOver(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
    ThrowFileError("Moving " + from + " to " + to, ::GetLastError());
  }
}

void Win32FileApi::RemoveFile(const std::string& path) noexcept {
  try {
    ::DeleteFileW(Widen(path).c_str());
  } catch (...) {  // only the conversion's allocation can throw; removal is best effort
  }
}

std::optional<std::string> Win32FileApi::Sha256(const std::string& path) {
  const UniqueFileHandle file(::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                            nullptr));
  if (!file) return std::nullopt;
  UniqueAlgorithm algorithm;
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return std::nullopt;
  }
  UniqueHash hash;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0))) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> chunk(kChunkSize);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), chunk.data(), kChunkSize, &read, nullptr)) return std::nullopt;
    if (read == 0) break;
    if (!BCRYPT_SUCCESS(::BCryptHashData(hash.get(), chunk.data(), read, 0))) return std::nullopt;
  }
  std::array<std::uint8_t, 32> digest{};
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash.get(), digest.data(), digest.size(), 0))) {
    return std::nullopt;
  }
  return ToHex(digest.data(), digest.size());
}

bool Win32FileApi::HasValidSignature(const std::string& path) {
  const std::wstring widePath = Widen(path);
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = widePath.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation lists would need the network and could stall the session on a slow line.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE: no interactive user, so the check never asks anything.
  const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return status == ERROR_SUCCESS;
}

std::optional<std::string> Win32FileApi::ToConsoleCodePage(const std::string& text) {
  const std::wstring wide = Widen(text);
  if (wide.empty()) return std::string();
  const UINT codePage = ::GetOEMCP();
  // A UTF-8 console reads every character; the conversion refuses the checks below for it.
  if (codePage == CP_UTF8) return Narrow(wide);
  // Without best-fit a character missing from the code page becomes the default character and
  // is reported, instead of turning silently into a look-alike that names another file.
  BOOL usedDefault = FALSE;
  const int size =
      ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(),
                            static_cast<int>(wide.size()), nullptr, 0, nullptr, &usedDefault);
  if (size <= 0 || usedDefault) return std::nullopt;
  std::string converted(static_cast<std::size_t>(size), '\0');
  if (::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(),
                            static_cast<int>(wide.size()), converted.data(), size, nullptr,
                            &usedDefault) != size ||
      usedDefault) {
    return std::nullopt;
  }
  return converted;
}

std::string Win32FileApi::ShortPathName(const std::string& path) {
  const std::wstring widePath = Widen(path);
  const DWORD needed = ::GetShortPathNameW(widePath.c_str(), nullptr, 0);
  if (needed == 0) return {};
  std::wstring shortPath(needed, L'\0');
  const DWORD length = ::GetShortPathNameW(widePath.c_str(), shortPath.data(), needed);
  if (length == 0 || length >= needed) return {};
  shortPath.resize(length);
  return Narrow(shortPath);
}

}  // namespace tendrion::remote
