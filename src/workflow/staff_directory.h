// The staff directory: the server's staff list, one entry per line, grouped by the staff
// member's field (software, hardware, other) and kind of device (desktop, mobile).
//
// Text is UTF-8 here, but lengths are counted in UTF-16 code units, as the window and the
// server count them: a character outside the BMP counts two.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tendrion {

// In the order of the tree on screen.
enum class DeviceGroup : std::uint8_t {
  SoftwareDesktop,
  SoftwareMobile,
  HardwareDesktop,
  HardwareMobile,
  OtherDesktop,
  OtherMobile,
};
enum class FieldGroup : std::uint8_t { Software, Hardware, Other };
enum class DeviceKind : std::uint8_t { Desktop, Mobile };

inline constexpr std::size_t kDeviceGroupCount = 6;
inline constexpr std::size_t kFieldGroupCount = 3;

inline constexpr std::array<DeviceGroup, kDeviceGroupCount> kDeviceGroups = {
    DeviceGroup::SoftwareDesktop, DeviceGroup::SoftwareMobile, DeviceGroup::HardwareDesktop,
    DeviceGroup::HardwareMobile,  DeviceGroup::OtherDesktop,   DeviceGroup::OtherMobile,
};
inline constexpr std::array<FieldGroup, kFieldGroupCount> kFieldGroups = {
    FieldGroup::Software, FieldGroup::Hardware, FieldGroup::Other};

// Longest name the directory keeps, in UTF-16 code units.
inline constexpr std::size_t kMaxStaffNameUnits = 255;

// "[SD]", "[SM]", "[HD]", "[HM]", "[OD]" or "[OM]".
[[nodiscard]] const char* CategoryTag(DeviceGroup group);

[[nodiscard]] constexpr FieldGroup FieldOf(DeviceGroup group) {
  return static_cast<FieldGroup>(static_cast<int>(group) / 2);
}
[[nodiscard]] constexpr DeviceKind KindOf(DeviceGroup group) {
  return static_cast<DeviceKind>(static_cast<int>(group) % 2);
}
[[nodiscard]] constexpr DeviceGroup GroupOfField(FieldGroup field, DeviceKind kind) {
  return static_cast<DeviceGroup>(static_cast<int>(field) * 2 + static_cast<int>(kind));
}
// The field's two device groups, desktop first.
[[nodiscard]] constexpr std::array<DeviceGroup, 2> DeviceGroupsOf(FieldGroup field) {
  return {GroupOfField(field, DeviceKind::Desktop), GroupOfField(field, DeviceKind::Mobile)};
}

// The lines of the list. A line ends at CR LF, a lone CR or a lone LF; a break at the very end
// adds no empty line, an empty line between two breaks is a line. The views point into list.
[[nodiscard]] std::vector<std::string_view> SplitStaffLines(std::string_view list);

struct StaffEntry {
  DeviceGroup group = DeviceGroup::OtherDesktop;
  std::string name;

  friend bool operator==(const StaffEntry&, const StaffEntry&) = default;
};

// One line: its first four UTF-16 units are the category tag (an unknown tag, or a line too
// short for one, means OtherDesktop), the rest is the name, cut to kMaxStaffNameUnits.
// The name is always valid UTF-8: a surrogate pair is never split (a pair that would straddle
// the end of the tag belongs to the tag; one that would straddle the length limit is dropped),
// and bytes that are no UTF-8 become U+FFFD.
[[nodiscard]] StaffEntry ParseStaffEntry(std::string_view line);

// The directory as the refreshed tree shows it. A device group without entries is pruned from
// the tree, and so is a field group whose two device groups are both pruned.
struct StaffDirectory {
  // Names per device group, indexed by DeviceGroup, in the server's order; duplicates kept.
  std::array<std::vector<std::string>, kDeviceGroupCount> names;

  [[nodiscard]] const std::vector<std::string>& NamesOf(DeviceGroup group) const {
    return names[static_cast<std::size_t>(group)];
  }
  [[nodiscard]] bool Remains(DeviceGroup group) const { return !NamesOf(group).empty(); }
  [[nodiscard]] bool Remains(FieldGroup field) const;
  [[nodiscard]] bool Empty() const;
  // The device group whose first entry is selected after the refresh: the first remaining one
  // in screen order. None when the directory is empty.
  [[nodiscard]] std::optional<DeviceGroup> SelectedGroup() const;
};

[[nodiscard]] StaffDirectory BuildStaffDirectory(std::string_view list);

}  // namespace tendrion
