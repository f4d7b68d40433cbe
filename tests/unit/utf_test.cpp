#include "datasnap/utf.h"

#include <gtest/gtest.h>

namespace datasnap {
namespace {

TEST(Utf, RoundTripsThroughUtf16) {
  for (const std::string s : {"", "abc", "Távsegítség kérése", "€", "\xF0\x9F\x98\x80 x"}) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
  }
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(Utf, BadInputBecomesReplacementCharacter) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xFF", kReplacement},                                        // never valid
      {"a\xC3", "a" + kReplacement},                                 // truncated sequence
      {"\xC0\xAF", kReplacement + kReplacement},                     // overlong
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // encoded surrogate
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.in)), c.out) << c.in;
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), kReplacement + "x");  // lone surrogate
}

}  // namespace
}  // namespace datasnap
