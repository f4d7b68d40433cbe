// UTF-8 is the text form inside the program; UTF-16 appears at the Windows API and on the wire.
// Invalid input never throws: bad sequences become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace datasnap {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// Appends one code point (U+FFFD for surrogates and values past U+10FFFF).
void AppendUtf8(std::string& out, char32_t codePoint);
// Decodes the code point at pos and advances pos; U+FFFD (one byte consumed) on bad input.
char32_t NextCodePoint(std::string_view utf8, std::size_t& pos);
// 8-bit text: each character up to U+00FF becomes the byte of the same value. Returns the first
// character beyond U+00FF (U+FFFD for bad UTF-8) and leaves out unchanged, or 0 on success.
[[nodiscard]] char32_t Utf8ToLatin1(std::string_view utf8, std::string& out);
// Server text as users get to see it: control characters other than line breaks removed (a tab
// becomes a blank) and cut to 1,000 characters with "…".
[[nodiscard]] std::string ShownServerText(std::string_view utf8);

}  // namespace datasnap
