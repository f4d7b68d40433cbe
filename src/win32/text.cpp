/*
 * Converts between the program's UTF-8 and the UTF-16 of the W functions, fetches string-table and
 * window texts, and implements Format. Format walks the format once, copying plain characters and
 * turning each specifier into one argument's text. ReadNumber, Pad and FormatInteger serve it, and
 * FormatString feeds it a string-table text. Any mismatch between a specifier and its argument
 * throws FormatError, which carries the whole format in UTF-8.
 */
#include "win32/text.h"

#include <algorithm>
#include <cwctype>

#include "datasnap/utf.h"

namespace tendrion::win32 {

// The element-wise copy in Widen and the pointer cast in Narrow both depend on the two character
// types having the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

std::wstring Widen(std::string_view utf8) {
  const std::u16string wide = datasnap::Utf8ToUtf16(utf8);
  return {wide.begin(), wide.end()};
}

std::string Narrow(std::wstring_view utf16) {
  return datasnap::Utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

std::wstring LoadStringW(UINT id) {
  // With a zero buffer size the function hands out a pointer into the resource itself, which
  // avoids guessing a length; the text there is not terminated.
  const wchar_t* text = nullptr;
  const int length =
      ::LoadStringW(::GetModuleHandleW(nullptr), id, reinterpret_cast<wchar_t*>(&text), 0);
  if (length <= 0 || text == nullptr) return {};
  return std::wstring(text, static_cast<std::size_t>(length));
}

std::wstring WindowText(HWND window) {
  const int length = ::GetWindowTextLengthW(window);
  if (length <= 0) return {};
  // One extra unit leaves room for the NUL that GetWindowTextW writes. The resize below drops that
  // NUL, and it also shortens the text when fewer units were copied, or empties it on failure.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = ::GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return text;
}

void SetText(HWND window, std::wstring_view text) {
  const std::wstring terminated(text);
  ::SetWindowTextW(window, terminated.c_str());
}

namespace {

[[noreturn]] void ThrowBadFormat(std::wstring_view format) {
  throw FormatError("Format '" + Narrow(format) + "' invalid or incompatible with argument");
}

// Reads a run of decimal digits at pos; -1 when there is none.
int ReadNumber(std::wstring_view format, std::size_t& pos) {
  if (pos >= format.size() || !std::iswdigit(format[pos])) return -1;
  int value = 0;
  while (pos < format.size() && std::iswdigit(format[pos])) {
    // The value is clamped at 2^20 so a long run of digits cannot overflow int; a width written as
    // 99999999 is read as 1048576.
    value = std::min(value * 10 + (format[pos] - L'0'), 1 << 20);
    ++pos;
  }
  return value;
}

std::wstring Pad(std::wstring text, int width, bool leftAlign) {
  if (width > 0 && text.size() < static_cast<std::size_t>(width)) {
    const std::size_t fill = static_cast<std::size_t>(width) - text.size();
    // Left alignment puts the spaces after the text, otherwise before it: "ab" at width 4 becomes
    // "ab  " or "  ab".
    text.insert(leftAlign ? text.size() : 0, fill, L' ');
  }
  return text;
}

std::wstring FormatInteger(std::int64_t value, int precision) {
  std::wstring digits;
  // Negating the smallest value overflows, so the digits are taken from the unsigned form.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    digits.insert(digits.begin(), static_cast<wchar_t>(L'0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  // For integers the precision is a minimum digit count, and the zeros go in before the sign: -42
  // with precision 4 gives "-0042".
  if (precision > 0 && digits.size() < static_cast<std::size_t>(precision)) {
    digits.insert(0, static_cast<std::size_t>(precision) - digits.size(), L'0');
  }
  if (value < 0) digits.insert(digits.begin(), L'-');
  return digits;
}

}  // namespace

std::wstring Format(std::wstring_view format, std::span<const FormatArg> args) {
  std::wstring out;
  std::size_t nextArg = 0;
  std::size_t pos = 0;
  while (pos < format.size()) {
    const wchar_t c = format[pos++];
    if (c != L'%') {
      out.push_back(c);
      continue;
    }
    if (pos < format.size() && format[pos] == L'%') {
      out.push_back(L'%');
      ++pos;
      continue;
    }
    int number = ReadNumber(format, pos);
    // A number followed by ':' is an index rather than a width. Without an index, the number
    // already read is the width, and '-' is looked for only when no digits came first. So "%-5d"
    // left-aligns, while "%5-d" takes '-' as its type and throws.
    if (number >= 0 && pos < format.size() && format[pos] == L':') {
      nextArg = static_cast<std::size_t>(number);
      ++pos;
      number = -1;
    }
    bool leftAlign = false;
    if (number < 0 && pos < format.size() && format[pos] == L'-') {
      leftAlign = true;
      ++pos;
    }
    const int width = number >= 0 ? number : ReadNumber(format, pos);
    int precision = -1;
    if (pos < format.size() && format[pos] == L'.') {
      ++pos;
      precision = ReadNumber(format, pos);
      if (precision < 0) ThrowBadFormat(format);
    }
    // An index can point past the list, so both the end of the format and the argument count are
    // checked before anything is read.
    if (pos >= format.size() || nextArg >= args.size()) ThrowBadFormat(format);
    const wchar_t type = static_cast<wchar_t>(std::towlower(format[pos++]));
    const auto& value = args[nextArg++].Value();
    if (type == L'd' && std::holds_alternative<std::int64_t>(value)) {
      out += Pad(FormatInteger(std::get<std::int64_t>(value), precision), width, leftAlign);
    } else if (type == L's' && std::holds_alternative<std::wstring>(value)) {
      std::wstring text = std::get<std::wstring>(value);
      // For texts the precision is a maximum length: "%.3s" of "abcdef" gives "abc", which is then
      // padded to the width.
      if (precision >= 0 && text.size() > static_cast<std::size_t>(precision)) {
        text.resize(static_cast<std::size_t>(precision));
      }
      out += Pad(std::move(text), width, leftAlign);
    } else {
      ThrowBadFormat(format);
    }
  }
  return out;
}

std::wstring FormatString(UINT id, std::initializer_list<FormatArg> args) {
  return Format(LoadStringW(id), args);
}

}  // namespace tendrion::win32
