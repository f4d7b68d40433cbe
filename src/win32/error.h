// The one place where Windows error codes become text, and the failure that carries them.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace tendrion::win32 {

// The system's own description of a Win32 error code in the user's language, without the
// trailing full stop and line break; "Error N" when the system has none.
[[nodiscard]] std::string SystemErrorText(DWORD code);

class Win32Error : public std::runtime_error {
 public:
  Win32Error(std::string_view operation, DWORD code);
  [[nodiscard]] DWORD Code() const noexcept { return code_; }

 private:
  DWORD code_;
};

// Throws Win32Error for GetLastError(); operation names what failed, as in "CreateWindowExW".
[[noreturn]] void ThrowLastError(std::string_view operation);

}  // namespace tendrion::win32
