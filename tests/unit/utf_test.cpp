/*
 * Checks the UTF-8/UTF-16 conversions, the Latin-1 narrowing of keys and the cleanup of server
 * text. Valid text survives a round trip, malformed input turns into U+FFFD, and ShownServerText
 * drops control characters and cuts long text with an ellipsis.
 */
#include "datasnap/utf.h"

#include <gtest/gtest.h>

namespace datasnap {
namespace {

TEST(Utf, RoundTripsThroughUtf16) {
  // The list includes the empty string and a four-byte sequence, which must become two UTF-16
  // units.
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
  // Overlong and surrogate encodings yield one U+FFFD per byte, while a lead byte cut off at the
  // end yields a single one.
  for (const auto& c : cases)
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.in)), c.out) << c.in;
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), kReplacement + "x");  // lone surrogate
}

TEST(Utf, KeysAreEightBitText) {
  struct Case {
    std::string in;
    char32_t bad;
    std::string out;
  } cases[] = {
      {"abc", 0, "abc"},
      {"kulcsdé", 0, "kulcsd\xE9"},
      {"\xC3\xBF", 0, "\xFF"},  // U+00FF, the last that fits
      {"ab\xC5\x91", 0x151, "unchanged"},
      {"\xE2\x82\xAC", 0x20AC, "unchanged"},
  };
  // On success Utf8ToLatin1 returns 0 and fills out; at the first code point above U+00FF it
  // returns that point and leaves out as it was, which the "unchanged" sentinel detects.
  for (const auto& c : cases) {
    std::string out = "unchanged";
    EXPECT_EQ(Utf8ToLatin1(c.in, out), c.bad) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Utf, ServerTextIsShownCleanAndShort) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string smile = "\xF0\x9F\x98\x80";
  std::string smiles;
  for (int i = 0; i < 1001; ++i)
    smiles += smile;
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"line breaks stay", "a\r\nb\nc", "a\r\nb\nc"},
      {"tab becomes a blank", "a\tb", "a b"},
      {"escape, bell, delete and C1 go", "a\x1B[2J\x07\x7F\xC2\x85z", "a[2Jz"},
      {"1,000 characters stay whole", std::string(1000, 'x'), std::string(1000, 'x')},
      {"the 1,001st is cut", std::string(1001, 'x'), std::string(1000, 'x') + ellipsis},
      {"a pair is one character", smiles, smiles.substr(0, 4000) + ellipsis},
  };
  // The limit counts code points, not bytes: 1,001 four-byte characters are cut to their first
  // 1,000, that is 4,000 bytes, plus the ellipsis.
  for (const auto& c : cases)
    EXPECT_EQ(ShownServerText(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace datasnap
