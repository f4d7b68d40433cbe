#include "remote/win/file_api.h"

// The trust and hash headers need windows.h, which the header brought in.
#include <aclapi.h>
#include <bcrypt.h>
#include <softpub.h>
#include <wintrust.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "remote/session_credentials.h"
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

namespace {

// The SID of the user this process runs as.
std::vector<std::uint8_t> CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  const win32::UniqueKernelHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

// True when the folder's owner is the current user (or the folder cannot be asked: the system
// then keeps the files to their owner anyway).
bool OwnedByCurrentUser(const std::wstring& folder) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  std::vector<std::uint8_t> user = CurrentUserSid();
  const bool same = owner != nullptr && !user.empty() && ::IsValidSid(owner) &&
                    ::EqualSid(owner, reinterpret_cast<PSID>(user.data()));
  ::LocalFree(descriptor);
  return same;
}

// Empties and removes a folder that somebody else made; what cannot be removed stays.
void RemoveFolder(const std::wstring& folder) {
  WIN32_FIND_DATAW entry{};
  HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveFolder(path);
      } else {
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(folder.c_str());
}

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
  // A folder that another user made in a shared temporary folder could hold anything of
  // theirs: it is replaced by one of our own.
  if (IsDirectory(folder) && !OwnedByCurrentUser(folder)) {
    RemoveFolder(folder);
    CreateFolders(folder);
    if (!OwnedByCurrentUser(folder)) {
      throw std::runtime_error("The folder " + Narrow(folder) +
                               " belongs to another user and cannot be replaced.");
    }
  }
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

namespace {

// SHA-256 of bytes in memory or read from a handle, through one BCrypt hash.
class Sha256Hasher {
 public:
  Sha256Hasher() {
    if (BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(algorithm_.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      ok_ = BCRYPT_SUCCESS(
          ::BCryptCreateHash(algorithm_.get(), hash_.put(), nullptr, 0, nullptr, 0, 0));
    }
  }
  void Add(const std::uint8_t* data, DWORD size) {
    ok_ = ok_ && BCRYPT_SUCCESS(::BCryptHashData(hash_.get(), const_cast<PUCHAR>(data), size, 0));
  }
  std::optional<std::string> Finish() {
    std::array<std::uint8_t, 32> digest{};
    if (!ok_ || !BCRYPT_SUCCESS(::BCryptFinishHash(hash_.get(), digest.data(),
                                                   static_cast<ULONG>(digest.size()), 0))) {
      return std::nullopt;
    }
    return ToHex(digest.data(), digest.size());
  }

 private:
  UniqueAlgorithm algorithm_;
  UniqueHash hash_;
  bool ok_ = false;
};

// WinVerifyTrust on an open file; the state is kept until Close so that the signer's
// certificate can be read from it.
class TrustCheck {
 public:
  TrustCheck(const std::wstring& path, HANDLE file, DWORD revocation) {
    fileInfo_.cbStruct = sizeof fileInfo_;
    fileInfo_.pcwszFilePath = path.c_str();
    fileInfo_.hFile = file;
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = revocation;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &fileInfo_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    data_.dwProvFlags =
        revocation == WTD_REVOKE_NONE ? WTD_REVOCATION_CHECK_NONE : WTD_REVOCATION_CHECK_CHAIN;
    // INVALID_HANDLE_VALUE: no interactive user, so the check never asks anything.
    result_ = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }
  ~TrustCheck() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }
  TrustCheck(const TrustCheck&) = delete;
  TrustCheck& operator=(const TrustCheck&) = delete;

  [[nodiscard]] LONG Result() const { return result_; }

  // SHA-256 of the signer's certificate as the trust provider found it; empty when none.
  [[nodiscard]] std::string SignerSha256() const {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data_.hWVTStateData);
    if (provider == nullptr) return {};
    CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr ||
        signer->pasCertChain[0].pCert == nullptr) {
      return {};
    }
    const CERT_CONTEXT* certificate = signer->pasCertChain[0].pCert;
    Sha256Hasher hasher;
    hasher.Add(certificate->pbCertEncoded, certificate->cbCertEncoded);
    return hasher.Finish().value_or("");
  }

 private:
  GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO fileInfo_{};
  WINTRUST_DATA data_{};
  LONG result_ = 0;
};

class Win32HeldFile final : public HeldFile {
 public:
  Win32HeldFile(std::wstring path, UniqueFileHandle file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::optional<std::string> Sha256() override {
    if (!Rewind()) return std::nullopt;
    Sha256Hasher hasher;
    std::vector<std::uint8_t> chunk(kChunkSize);
    for (;;) {
      DWORD read = 0;
      if (!::ReadFile(file_.get(), chunk.data(), kChunkSize, &read, nullptr)) return std::nullopt;
      if (read == 0) break;
      hasher.Add(chunk.data(), read);
    }
    return hasher.Finish();
  }

  SignatureCheck CheckSignature() override {
    if (!Rewind()) return {};
    // The whole chain is checked for revocation. A revocation server that cannot be asked
    // gives no verdict; then everything else must still hold.
    SignatureCheck check;
    {
      const TrustCheck withRevocation(path_, file_.get(), WTD_REVOKE_WHOLECHAIN);
      check.status = ClassifyTrustResult(withRevocation.Result());
      check.signerSha256 = withRevocation.SignerSha256();
    }
    if (check.status == TrustStatus::kRevocationUnknown && Rewind()) {
      const TrustCheck withoutRevocation(path_, file_.get(), WTD_REVOKE_NONE);
      if (withoutRevocation.Result() != ERROR_SUCCESS) check.status = TrustStatus::kRefused;
    }
    return check;
  }

 private:
  bool Rewind() { return ::SetFilePointer(file_.get(), 0, nullptr, FILE_BEGIN) == 0; }

  std::wstring path_;
  UniqueFileHandle file_;
};

}  // namespace

std::unique_ptr<HeldFile> Win32FileApi::Hold(const std::string& path) {
  std::wstring widePath = Widen(path);
  // Others may read and run it, never write, rename or delete it while it is held.
  UniqueFileHandle file(::CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return nullptr;
  return std::make_unique<Win32HeldFile>(std::move(widePath), std::move(file));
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
