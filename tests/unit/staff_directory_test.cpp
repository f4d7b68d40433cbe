#include "workflow/staff_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "datasnap/utf.h"

namespace tendrion {

void PrintTo(const StaffEntry& entry, std::ostream* os) {
  *os << CategoryTag(entry.group) << testing::PrintToString(entry.name);
}

namespace {

using Lines = std::vector<std::string_view>;
using Names = std::vector<std::string>;

const std::string kEmoji = "\xF0\x9F\x98\x80";    // U+1F600: two UTF-16 units
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string kBadByte = "\xFF";              // starts no UTF-8 sequence

std::string Repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += s;
  return out;
}

std::size_t Utf16Units(const std::string& s) {
  return datasnap::Utf8ToUtf16(s).size();
}

// Valid UTF-8 survives a round trip through UTF-16; the input held no garbage to replace.
bool IsCleanUtf8(const std::string& s) {
  return datasnap::Utf16ToUtf8(datasnap::Utf8ToUtf16(s)) == s &&
         s.find(kReplacement) == std::string::npos;
}

TEST(StaffDirectory, GroupsAreArrangedByFieldAndDevice) {
  const struct {
    DeviceGroup group;
    const char* tag;
    FieldGroup field;
    DeviceKind kind;
  } cases[] = {
      {DeviceGroup::SoftwareDesktop, "[SD]", FieldGroup::Software, DeviceKind::Desktop},
      {DeviceGroup::SoftwareMobile, "[SM]", FieldGroup::Software, DeviceKind::Mobile},
      {DeviceGroup::HardwareDesktop, "[HD]", FieldGroup::Hardware, DeviceKind::Desktop},
      {DeviceGroup::HardwareMobile, "[HM]", FieldGroup::Hardware, DeviceKind::Mobile},
      {DeviceGroup::OtherDesktop, "[OD]", FieldGroup::Other, DeviceKind::Desktop},
      {DeviceGroup::OtherMobile, "[OM]", FieldGroup::Other, DeviceKind::Mobile},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(kDeviceGroups[i], c.group);  // screen order
    EXPECT_STREQ(CategoryTag(c.group), c.tag);
    EXPECT_EQ(FieldOf(c.group), c.field);
    EXPECT_EQ(KindOf(c.group), c.kind);
    EXPECT_EQ(GroupOfField(c.field, c.kind), c.group);
    EXPECT_EQ(DeviceGroupsOf(c.field)[static_cast<int>(c.kind)], c.group);
    // Every tag leads back to its own group.
    EXPECT_EQ(ParseStaffEntry(std::string(c.tag) + "x").group, c.group);
  }
}

TEST(StaffDirectory, SplitsLinesAtEveryKindOfBreak) {
  const struct {
    std::string_view list;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},  // the final break adds no line
      {"a\rb\r", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\r\n\r\nb", {"a", "", "b"}},  // an empty line between two breaks is a line
      {"a\n\rb", {"a", "", "b"}},      // LF CR is two breaks, not one
      {"a\r\r\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"\n\n", {"", ""}},
      {"a\r\n\r\n", {"a", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitStaffLines(c.list), c.lines) << testing::PrintToString(std::string(c.list));
  }
}

TEST(StaffDirectory, ParsesTagAndName) {
  const struct {
    std::string line;
    DeviceGroup group;
    std::string name;
  } cases[] = {
      {"[SD]Alfa", DeviceGroup::SoftwareDesktop, "Alfa"},
      {"[HM]Béta Gábor", DeviceGroup::HardwareMobile, "Béta Gábor"},
      {"[OM]", DeviceGroup::OtherMobile, ""},
      {"[XY]Alfa", DeviceGroup::OtherDesktop, "Alfa"},    // unknown tag
      {"[sd]Alfa", DeviceGroup::OtherDesktop, "Alfa"},    // tags are case-sensitive
      {" [SD]Alfa", DeviceGroup::OtherDesktop, "]Alfa"},  // the tag is at the very start
      {"Labor12", DeviceGroup::OtherDesktop, "r12"},      // the name starts at the fifth
      {"[SD", DeviceGroup::OtherDesktop, ""},
      {"", DeviceGroup::OtherDesktop, ""},
      {"[SD] ", DeviceGroup::SoftwareDesktop, " "},  // blanks are kept
      // Characters are UTF-16 units, not bytes: "Árví" is the tag, eight bytes long.
      {"Árvíz", DeviceGroup::OtherDesktop, "z"},
      {kEmoji + "ab" + "cd", DeviceGroup::OtherDesktop, "cd"},
      // A pair across the tag's end belongs to the tag rather than leave half a character.
      {"abc" + kEmoji + "de", DeviceGroup::OtherDesktop, "de"},
      {"[SD]" + kEmoji, DeviceGroup::SoftwareDesktop, kEmoji},
      // Bytes that are no UTF-8 count one unit each and come out as U+FFFD.
      {"[SD]a" + kBadByte + "b", DeviceGroup::SoftwareDesktop, "a" + kReplacement + "b"},
      {"\xC3[SD]ab", DeviceGroup::OtherDesktop, "]ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseStaffEntry(c.line), (StaffEntry{c.group, c.name}))
        << testing::PrintToString(c.line);
  }
}

TEST(StaffDirectory, CutsLongNamesWithoutSplittingCharacters) {
  const std::string a254(254, 'a');
  const struct {
    const char* what;
    std::string name;      // after the tag
    std::string expected;  // the kept name
  } cases[] = {
      {"300 characters", std::string(300, 'n'), std::string(255, 'n')},
      {"exactly 255", std::string(255, 'n'), std::string(255, 'n')},
      {"two-byte characters", Repeat("é", 300), Repeat("é", 255)},
      // The pair would take units 255 and 256: it goes whole, 254 units stay.
      {"pair at the cut", a254 + kEmoji + "zz", a254},
      {"pair ending at the cut", std::string(253, 'a') + kEmoji + "zz",
       std::string(253, 'a') + kEmoji},
      {"replacement at the cut", a254 + kBadByte + kBadByte, a254 + kReplacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StaffEntry entry = ParseStaffEntry("[HD]" + c.name);
    EXPECT_EQ(entry.name, c.expected);
    EXPECT_LE(Utf16Units(entry.name), kMaxStaffNameUnits);
  }
  // Unknown tags cut the same way: the line's fifth to 259th units.
  EXPECT_EQ(ParseStaffEntry("Labo" + std::string(300, 'n')).name, std::string(255, 'n'));
}

// What the window on Windows sees: the line in UTF-16, the tag's four units off (and the low half
// of a pair the tag ends in), then at most 255 units, 254 when the 255th is a pair's high half.
std::string NameSeenInUtf16(const std::string& line) {
  const auto isHigh = [](char16_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  const std::u16string units = datasnap::Utf8ToUtf16(line);
  std::size_t start = std::min<std::size_t>(4, units.size());
  if (start == 4 && isHigh(units[3])) ++start;
  const std::u16string rest = units.substr(start);
  std::size_t count = std::min(kMaxStaffNameUnits, rest.size());
  if (count == kMaxStaffNameUnits && isHigh(rest[count - 1])) --count;
  return datasnap::Utf16ToUtf8(rest.substr(0, count));
}

TEST(StaffDirectory, NamesAgreeWithTheUtf16View) {
  // Starting the line one byte later each time moves both the tag's end and the limit across
  // every position inside the multi-byte characters, garbage bytes at the start included.
  const std::string mixed = "é" + kEmoji + "€a";  // 1 + 2 + 1 + 1 units
  std::string line;
  while (Utf16Units(line) < 300)
    line += mixed;
  for (std::size_t skip = 0; skip < 2 * mixed.size(); ++skip) {
    const std::string name = ParseStaffEntry(line.substr(skip)).name;
    EXPECT_EQ(name, NameSeenInUtf16(line.substr(skip))) << skip;
    EXPECT_TRUE(IsCleanUtf8(name)) << skip;
  }
}

TEST(StaffDirectory, BuildsGroupsPrunesAndSelects) {
  using G = DeviceGroup;
  using F = FieldGroup;
  const struct {
    const char* what;
    std::string list;
    std::vector<std::pair<G, Names>> names;  // the groups that remain, in screen order
    std::vector<F> fields;                   // the field groups that remain
  } cases[] = {
      {"two entries",
       "[SD]Alfa\r\n[HM]Béta\r\n",
       {{G::SoftwareDesktop, {"Alfa"}}, {G::HardwareMobile, {"Béta"}}},
       {F::Software, F::Hardware}},
      {"empty list", "", {}, {}},
      {"only a break", "\r\n", {{G::OtherDesktop, {""}}}, {F::Other}},
      {"server order and duplicates kept",
       "[OM]Cecil\n[SM]Zoltán\n[OM]Cecil\n[OM]Aladár",
       {{G::SoftwareMobile, {"Zoltán"}}, {G::OtherMobile, {"Cecil", "Cecil", "Aladár"}}},
       {F::Software, F::Other}},
      {"empty and unknown lines go to other desktop",
       "[HD]Dénes\r\rLabor12\r[XY]Ede",
       {{G::HardwareDesktop, {"Dénes"}}, {G::OtherDesktop, {"", "r12", "Ede"}}},
       {F::Hardware, F::Other}},
      {"mobile only selects the mobile entry",
       "[HM]Feri\n[HM]Géza",
       {{G::HardwareMobile, {"Feri", "Géza"}}},
       {F::Hardware}},
      {"all six",
       "[OM]6\r[OD]5\r[HM]4\r[HD]3\r[SM]2\r[SD]1\r",
       {{G::SoftwareDesktop, {"1"}},
        {G::SoftwareMobile, {"2"}},
        {G::HardwareDesktop, {"3"}},
        {G::HardwareMobile, {"4"}},
        {G::OtherDesktop, {"5"}},
        {G::OtherMobile, {"6"}}},
       {F::Software, F::Hardware, F::Other}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StaffDirectory directory = BuildStaffDirectory(c.list);
    std::vector<std::pair<G, Names>> remaining;
    for (const G group : kDeviceGroups) {
      if (directory.Remains(group))
        remaining.emplace_back(group, directory.NamesOf(group));
      else
        EXPECT_TRUE(directory.NamesOf(group).empty());
    }
    EXPECT_EQ(remaining, c.names);
    std::vector<F> fields;
    for (const F field : kFieldGroups) {
      if (directory.Remains(field)) fields.push_back(field);
    }
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(directory.Empty(), c.names.empty());
    if (c.names.empty()) {
      EXPECT_EQ(directory.SelectedGroup(), std::nullopt);
    } else {
      EXPECT_EQ(directory.SelectedGroup(), c.names.front().first);
    }
  }
}

TEST(StaffDirectory, BuildAgreesWithLineByLineParsing) {
  std::string list;
  for (int i = 0; i < 10000; ++i) {
    list += CategoryTag(kDeviceGroups[static_cast<std::size_t>(i * 7 % 6)]);
    list += "Munkatárs " + std::to_string(i) + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\r" : "\n");
  }
  list += "Labor";  // a last line without a break
  const StaffDirectory directory = BuildStaffDirectory(list);
  StaffDirectory expected;
  for (const std::string_view line : SplitStaffLines(list)) {
    StaffEntry entry = ParseStaffEntry(line);
    expected.names[static_cast<std::size_t>(entry.group)].push_back(std::move(entry.name));
  }
  EXPECT_EQ(directory.names, expected.names);
  std::size_t total = 0;
  for (const auto& names : directory.names)
    total += names.size();
  EXPECT_EQ(total, 10001u);
  EXPECT_EQ(directory.NamesOf(DeviceGroup::OtherDesktop).back(), "r");
}

}  // namespace
}  // namespace tendrion
