/*
 * CreateKey and OpenKey copy the path into a NUL-terminated string and return an empty key on any
 * failure. ReadStringValue first asks for the value's type and size, then reads into a zero-filled
 * buffer, repeating when the value grew in between. A missing value yields an empty string, and a
 * non-string value throws.
 */
#include "win32/registry.h"

#include <stdexcept>
#include <vector>

#include "win32/text.h"

namespace tendrion::win32 {

UniqueKey CreateKey(HKEY parent, std::wstring_view path, REGSAM access) {
  const std::wstring terminated(path);
  UniqueKey key;
  if (::RegCreateKeyExW(parent, terminated.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                        nullptr, key.put(), nullptr) != ERROR_SUCCESS) {
    return {};
  }
  return key;
}

UniqueKey OpenKey(HKEY parent, std::wstring_view path, REGSAM access) {
  // A null parent gives an empty key without calling the registry.
  if (parent == nullptr) return {};
  const std::wstring terminated(path);
  UniqueKey key;
  if (::RegOpenKeyExW(parent, terminated.c_str(), 0, access, key.put()) != ERROR_SUCCESS) {
    return {};
  }
  return key;
}

std::wstring ReadStringValue(HKEY key, std::wstring_view name) {
  if (key == nullptr) return {};
  const std::wstring valueName(name);
  for (;;) {
    DWORD type = 0;
    DWORD size = 0;
    // A missing value, or one of zero bytes, reads as an empty string.
    if (::RegQueryValueExW(key, valueName.c_str(), nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS ||
        size == 0) {
      return {};
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      throw std::runtime_error("Invalid data type for '" + Narrow(valueName) + "'");
    }
    // One spare unit: the stored data need not end with a NUL.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
    DWORD read = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
    const LSTATUS status = ::RegQueryValueExW(key, valueName.c_str(), nullptr, &type,
                                              reinterpret_cast<BYTE*>(data.data()), &read);
    if (status == ERROR_MORE_DATA) continue;  // the value grew in between: ask again
    if (status != ERROR_SUCCESS) return {};
    // The type is checked again, since the value may have been rewritten between the two queries.
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      throw std::runtime_error("Invalid data type for '" + Narrow(valueName) + "'");
    }
    // The string ends at the first NUL, so embedded NULs cut it short.
    return std::wstring(data.data());
  }
}

}  // namespace tendrion::win32
