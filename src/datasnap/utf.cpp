/*
 * Converts between UTF-8, UTF-16 and 8-bit text without ever failing: every malformed or
 * out-of-range sequence becomes U+FFFD. NextCodePoint and AppendUtf8 are the single-character
 * steps the string conversions are built on, and ShownServerText cleans and shortens text for
 * display through the UTF-16 form.
 */
#include "utf.h"

namespace datasnap {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
bool IsSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}
}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF cannot be encoded. Example: U+00E9 takes two bytes, 0xC0 |
  // (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F) = 0xA9.
  if (IsSurrogate(c) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t NextCodePoint(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  int extra;
  char32_t c;
  char32_t min;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  // The sequence needs extra bytes after the lead byte; with fewer left, only the lead byte is
  // consumed.
  if (s.size() - pos <= static_cast<std::size_t>(extra)) {
    ++pos;
    return kReplacement;
  }
  for (int i = 1; i <= extra; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms fail the minimum for their length: C0 80 gives 0, below 0x80, so C0 becomes
  // U+FFFD and the stray 80 a second one.
  if (c < min || c > 0x10FFFF || IsSurrogate(c)) {
    ++pos;
    return kReplacement;
  }
  pos += extra + 1;
  return c;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t c = NextCodePoint(utf8, pos);
    // Code points past U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, giving 0xD800 + 0x3D
    // = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    // Only a high surrogate directly followed by a low one is combined; any other surrogate
    // reaches AppendUtf8 alone.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

char32_t Utf8ToLatin1(std::string_view utf8, std::string& out) {
  std::string bytes;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t c = NextCodePoint(utf8, pos);
    // Bad UTF-8 decodes to U+FFFD, which is above 0xFF, so it is returned like any other character
    // out of range.
    if (c > 0xFF) return c;
    bytes += static_cast<char>(static_cast<unsigned char>(c));
  }
  out = std::move(bytes);
  return 0;
}

constexpr std::size_t kMaxShownCharacters = 1000;

std::string ShownServerText(std::string_view utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  std::u16string shown;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'\t') c = u' ';
    if ((c < 0x20 && c != u'\r' && c != u'\n') || (c >= 0x7F && c < 0xA0)) continue;
    // The ellipsis is added only when a character beyond the 1,000th remains, so text of exactly
    // 1,000 characters is not marked as cut.
    if (characters == kMaxShownCharacters) {
      shown += u'\u2026';
      break;
    }
    shown += c;
    // A surrogate pair is one character.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) shown += text[++i];
    ++characters;
  }
  return Utf16ToUtf8(shown);
}

}  // namespace datasnap
