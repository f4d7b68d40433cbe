/*
 * Builds the window caption by appending to the design caption a version suffix made from the two
 * packed version words, and a firm suffix.
 */
#include "settings/caption.h"

namespace tendrion {

std::string VersionSuffix(std::uint32_t fileVersionMS, std::uint32_t fileVersionLS) {
  // Example: MS 0x00020003 and LS 0x00040005 give " (2.3.4)", and the low word of LS is dropped.
  return " (" + std::to_string(fileVersionMS >> 16) + "." +
         std::to_string(fileVersionMS & 0xFFFFu) + "." + std::to_string(fileVersionLS >> 16) + ")";
}

std::string ComposeCaption(std::string base, std::optional<FileVersion> version,
                           std::string_view firmId) {
  if (version) base += VersionSuffix(version->first, version->second);
  if (!firmId.empty()) {
    base += " - ";
    base += firmId;
  }
  return base;
}

}  // namespace tendrion
