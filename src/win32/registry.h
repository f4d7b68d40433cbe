// Reading the registry the way the program's settings need it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "win32/unique_handle.h"

namespace tendrion::win32 {

// Opens the key, creating it when it does not exist. Empty when neither is possible.
[[nodiscard]] UniqueKey CreateKey(HKEY parent, std::wstring_view path, REGSAM access);
// Opens an existing key, never creates one. Empty when it does not exist or cannot be opened.
[[nodiscard]] UniqueKey OpenKey(HKEY parent, std::wstring_view path, REGSAM access);

// The text of a REG_SZ or REG_EXPAND_SZ value, unexpanded and cut at its first NUL. Empty when
// the value is missing or holds no data. A value of any other type with data throws
// std::runtime_error "Invalid data type for '<name>'".
[[nodiscard]] std::wstring ReadStringValue(HKEY key, std::wstring_view name);

}  // namespace tendrion::win32
