#include "workflow/staff_directory.h"

#include <algorithm>

#include "datasnap/utf.h"

namespace tendrion {

namespace {

constexpr std::size_t kTagUnits = 4;
// String literals: CategoryTag hands out their NUL-terminated data.
constexpr std::array<std::string_view, kDeviceGroupCount> kTags = {"[SD]", "[SM]", "[HD]",
                                                                   "[HM]", "[OD]", "[OM]"};

// Calls onLine for every line of text, without copying it. The breaks are found with memchr
// (string_view::find), each kind of break at most once per byte of text.
template <typename OnLine>
void ForEachLine(std::string_view text, OnLine&& onLine) {
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t nextCr = text.find('\r');
  std::size_t nextLf = text.find('\n');
  for (std::size_t start = 0; start < text.size();) {
    if (nextCr < start) nextCr = text.find('\r', start);
    if (nextLf < start) nextLf = text.find('\n', start);
    const std::size_t end = std::min(nextCr, nextLf);
    if (end == kNone) {
      onLine(text.substr(start));
      return;
    }
    onLine(text.substr(start, end - start));
    const bool crLf = end == nextCr && end + 1 == nextLf;
    start = end + (crLf ? 2 : 1);
  }
}

// One character of UTF-8 text: its length in bytes and in UTF-16 units. A byte that starts no
// valid sequence is a character of its own that stands for U+FFFD.
struct Character {
  std::size_t bytes;
  std::size_t units;
  bool valid;
};

Character CharacterAt(std::string_view text, std::size_t pos) {
  if (static_cast<unsigned char>(text[pos]) < 0x80) return {1, 1, true};
  std::size_t next = pos;
  const char32_t c = datasnap::NextCodePoint(text, next);
  const std::size_t bytes = next - pos;
  // A valid sequence is at least two bytes long; a lone byte means U+FFFD in place of garbage.
  return {bytes, c >= 0x10000 ? 2u : 1u, bytes > 1};
}

// Byte offset of the name: after the fourth UTF-16 unit, or after the character holding it.
std::size_t NameStart(std::string_view line) {
  std::size_t pos = 0;
  for (std::size_t units = 0; units < kTagUnits && pos < line.size();) {
    const Character ch = CharacterAt(line, pos);
    pos += ch.bytes;
    units += ch.units;
  }
  return pos;
}

std::string TakeName(std::string_view rest) {
  // Most names are short plain ASCII: one byte, one unit, nothing to check.
  std::size_t pos = 0;
  const std::size_t asciiEnd = std::min(rest.size(), kMaxStaffNameUnits);
  while (pos < asciiEnd && static_cast<unsigned char>(rest[pos]) < 0x80)
    ++pos;
  std::size_t units = pos;
  bool valid = true;
  while (pos < rest.size()) {
    const Character ch = CharacterAt(rest, pos);
    if (units + ch.units > kMaxStaffNameUnits) break;
    pos += ch.bytes;
    units += ch.units;
    valid = valid && ch.valid;
  }
  rest = rest.substr(0, pos);
  if (valid) return std::string(rest);

  std::string name;
  name.reserve(rest.size() + 8);
  for (std::size_t i = 0; i < rest.size();) {
    datasnap::AppendUtf8(name, datasnap::NextCodePoint(rest, i));
  }
  return name;
}

// The group of a line's tag, when the line starts with one of the six.
std::optional<DeviceGroup> TaggedGroup(std::string_view line) {
  // The tags are ASCII, so four matching bytes are exactly four matching UTF-16 units.
  if (line.size() < kTagUnits || line[0] != '[' || line[3] != ']') return std::nullopt;
  for (std::size_t i = 0; i < kDeviceGroupCount; ++i) {
    if (line[1] == kTags[i][1] && line[2] == kTags[i][2]) return static_cast<DeviceGroup>(i);
  }
  return std::nullopt;
}

}  // namespace

const char* CategoryTag(DeviceGroup group) {
  return kTags[static_cast<std::size_t>(group)].data();
}

std::vector<std::string_view> SplitStaffLines(std::string_view list) {
  std::vector<std::string_view> lines;
  ForEachLine(list, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

StaffEntry ParseStaffEntry(std::string_view line) {
  StaffEntry entry;
  const std::optional<DeviceGroup> tagged = TaggedGroup(line);
  if (tagged) entry.group = *tagged;
  entry.name = TakeName(line.substr(tagged ? kTagUnits : NameStart(line)));
  return entry;
}

bool StaffDirectory::Remains(FieldGroup field) const {
  const auto groups = DeviceGroupsOf(field);
  return Remains(groups[0]) || Remains(groups[1]);
}

bool StaffDirectory::Empty() const {
  return !SelectedGroup().has_value();
}

std::optional<DeviceGroup> StaffDirectory::SelectedGroup() const {
  for (const DeviceGroup group : kDeviceGroups) {
    if (Remains(group)) return group;
  }
  return std::nullopt;
}

StaffDirectory BuildStaffDirectory(std::string_view list) {
  StaffDirectory directory;
  ForEachLine(list, [&](std::string_view line) {
    StaffEntry entry = ParseStaffEntry(line);
    directory.names[static_cast<std::size_t>(entry.group)].push_back(std::move(entry.name));
  });
  return directory;
}

}  // namespace tendrion
