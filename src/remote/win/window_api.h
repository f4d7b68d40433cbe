// Other programs' windows over the Win32 API; a WindowId is the window's HWND.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "remote/session_os.h"

namespace tendrion::remote {

class Win32WindowApi final : public WindowApi {
 public:
  [[nodiscard]] std::vector<WindowId> FindTopLevelWindows(const std::string& title) override;
  [[nodiscard]] bool IsOwnedByProgram(WindowId window, const std::string& path) override;
  [[nodiscard]] WindowId FirstChild(WindowId window) override;
  [[nodiscard]] WindowId NextSibling(WindowId window) override;
  [[nodiscard]] std::string ClassName(WindowId window) override;
  // A window that does not answer within a second gives nullopt.
  [[nodiscard]] std::optional<std::string> WindowText(WindowId window) override;
};

}  // namespace tendrion::remote
