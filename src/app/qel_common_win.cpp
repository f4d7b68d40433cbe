#include "app/qel_common_win.h"

#include <windows.h>

#include "app/qel_common.h"
#include "datasnap/utf.h"

namespace tendrion {

namespace {

constexpr const wchar_t* kSection = L"TendrionHost";

// The value of a key, or nothing when the key is missing. GetPrivateProfileStringW cannot tell
// a missing key from an empty one by its result; a default that no real value has tells them
// apart.
bool ReadProfileString(const std::wstring& file, const wchar_t* key, std::wstring& value) {
  constexpr wchar_t kMissing[] = L"\x01\x02missing\x02\x01";
  std::wstring buffer(256, L'\0');
  for (;;) {
    const DWORD n = GetPrivateProfileStringW(kSection, key, kMissing, buffer.data(),
                                             static_cast<DWORD>(buffer.size()), file.c_str());
    if (n + 1 < buffer.size() || buffer.size() >= (1u << 20)) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);  // the value may have been cut off
  }
  if (buffer == kMissing) return false;
  value = std::move(buffer);
  return true;
}

std::string ToUtf8(const std::wstring& text) {
  return datasnap::Utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The transport key is 8-bit text: characters past U+00FF cannot be part of it.
bool ToLatin1(const std::wstring& text, std::string& bytes) {
  bytes.clear();
  for (wchar_t c : text) {
    if (static_cast<unsigned>(c) > 0xFF) return false;
    bytes += static_cast<char>(c);
  }
  return true;
}

}  // namespace

void ReadCommonSettings(const std::wstring& iniFileName) {
  // Follows a symbolic link to its target, like the existence test of the file functions.
  if (GetFileAttributesW(iniFileName.c_str()) == INVALID_FILE_ATTRIBUTES) return;

  if (std::wstring url; ReadProfileString(iniFileName, L"ServerURL", url)) {
    CommonServerURL = ToUtf8(url);
  }
  if (std::wstring port; ReadProfileString(iniFileName, L"ServerPort", port)) {
    CommonServerPort = ParseProfileInteger(ToUtf8(port), CommonServerPort);
  }
  if (std::wstring server;
      ReadProfileString(iniFileName, L"DownloadServer", server) && !server.empty()) {
    CommonDownloadServer = ToUtf8(server);
  }
  // An empty telephone line would show "[]": the built-in line stays instead.
  if (std::wstring line;
      ReadProfileString(iniFileName, L"SoftwareSupportLine", line) && !line.empty()) {
    SoftwareSupportLine = ToUtf8(line);
  }
  if (std::wstring line; ReadProfileString(iniFileName, L"CentralLine", line) && !line.empty()) {
    CentralLine = ToUtf8(line);
  }
  if (std::wstring hash; ReadProfileString(iniFileName, L"ModuleSHA256", hash)) {
    CommonModuleSha256 = ToUtf8(hash);
  }
  if (std::wstring signer; ReadProfileString(iniFileName, L"ModuleSigner", signer)) {
    CommonModuleSigner = ToUtf8(signer);
  }
  if (std::wstring tls; ReadProfileString(iniFileName, L"ServerTLS", tls)) {
    CommonServerTLS = ParseProfileInteger(ToUtf8(tls), CommonServerTLS ? 1 : 0) != 0;
  }
  if (std::wstring pins; ReadProfileString(iniFileName, L"ServerCertSHA256", pins)) {
    CommonServerCertSha256 = ToUtf8(pins);
  }
  if (std::wstring key; ReadProfileString(iniFileName, L"TransportKey", key) && !key.empty()) {
    if (std::string bytes; ToLatin1(key, bytes)) CommonTransportKey = std::move(bytes);
  }
}

std::wstring IniFileNameOfExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"TendrionHost.ini";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::size_t dot = path.find_last_of(L'.');
  if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) path.resize(dot);
  return path + L".ini";
}

}  // namespace tendrion
