// The main window's caption from the design caption, the executable's version and the firm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tendrion {

// dwFileVersionMS and dwFileVersionLS of an executable's fixed file information.
using FileVersion = std::pair<std::uint32_t, std::uint32_t>;

// " (major.minor.release)"; the build number is not shown.
[[nodiscard]] std::string VersionSuffix(std::uint32_t fileVersionMS, std::uint32_t fileVersionLS);

// The main window's caption: the design caption, then the version suffix when the executable
// has a version, then " - " and the firm id when there is one.
[[nodiscard]] std::string ComposeCaption(std::string base, std::optional<FileVersion> version,
                                         std::string_view firmId);

}  // namespace tendrion
