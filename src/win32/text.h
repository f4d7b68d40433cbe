// Text at the Windows API edge: UTF-8 inside the program, UTF-16 for the W functions; texts of
// the program's string table; the platform's Format with its %s, %d, %% and %0:d forms.
#pragma once

#include <windows.h>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace tendrion::win32 {

[[nodiscard]] std::wstring Widen(std::string_view utf8);
[[nodiscard]] std::string Narrow(std::wstring_view utf16);

// A text of the running executable's string table; empty when the id has none.
[[nodiscard]] std::wstring LoadStringW(UINT id);

// A window's text, and setting it.
[[nodiscard]] std::wstring WindowText(HWND window);
void SetText(HWND window, std::wstring_view text);

// One argument of Format: an integer for %d, a text for %s (UTF-8 texts are widened).
class FormatArg {
 public:
  template <std::integral T>
  FormatArg(T value) : value_(static_cast<std::int64_t>(value)) {}   // NOLINT: implicit by design
  FormatArg(std::wstring_view text) : value_(std::wstring(text)) {}  // NOLINT
  FormatArg(const wchar_t* text) : value_(std::wstring(text)) {}     // NOLINT
  FormatArg(std::string_view utf8) : value_(Widen(utf8)) {}          // NOLINT
  FormatArg(const char* utf8) : value_(Widen(utf8)) {}               // NOLINT
  FormatArg(const std::string& utf8) : value_(Widen(utf8)) {}        // NOLINT
  FormatArg(const std::wstring& text) : value_(text) {}              // NOLINT

  const std::variant<std::int64_t, std::wstring>& Value() const { return value_; }

 private:
  std::variant<std::int64_t, std::wstring> value_;
};

// A format that does not fit its arguments: an unknown conversion, a missing argument, or an
// integer where a text is wanted and the other way round.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Specifiers: "%" [index ":"] ["-"] [width] ["." precision] ("d" | "s"), and "%%". An index
// picks the argument; the next specifier without one takes the argument after it.
[[nodiscard]] std::wstring Format(std::wstring_view format, std::span<const FormatArg> args);
[[nodiscard]] inline std::wstring Format(std::wstring_view format,
                                         std::initializer_list<FormatArg> args) {
  return Format(format, std::span<const FormatArg>(args.begin(), args.size()));
}

// A string-table text formatted with the arguments.
[[nodiscard]] std::wstring FormatString(UINT id, std::initializer_list<FormatArg> args);

}  // namespace tendrion::win32
