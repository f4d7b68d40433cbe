/*
 * SystemErrorText asks the system for an error's text in a buffer the system allocates, trims the
 * trailing punctuation and converts it to UTF-8. Win32Error puts the operation and that text into
 * what() and keeps the code. ThrowLastError builds one from GetLastError.
 */
#include "win32/error.h"

#include "win32/text.h"

namespace tendrion::win32 {

std::string SystemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // A length of 0 means the system has no text for this code.
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
  if (buffer != nullptr) ::LocalFree(buffer);
  // The callers append their own punctuation; the system ends its texts with ".\r\n".
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  // For example, a code without system text becomes "Error 1234" for code 1234.
  if (text.empty()) return "Error " + std::to_string(code);
  return Narrow(text);
}

Win32Error::Win32Error(std::string_view operation, DWORD code)
    : std::runtime_error(std::string(operation) + " failed: " + SystemErrorText(code)),
      code_(code) {}

void ThrowLastError(std::string_view operation) {
  // GetLastError is read before the exception is built, so nothing in between can overwrite the
  // code.
  throw Win32Error(operation, ::GetLastError());
}

}  // namespace tendrion::win32
