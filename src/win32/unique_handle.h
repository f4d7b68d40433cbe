// One move-only owner for every kind of Windows handle: a traits type names the handle type,
// its "no handle" value and the function that releases it.
#pragma once

#include <windows.h>

namespace tendrion::win32 {

template <typename Traits>
class UniqueHandle {
 public:
  using Type = typename Traits::Type;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(Type handle) noexcept : handle_(handle) {}
  ~UniqueHandle() { reset(); }

  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  [[nodiscard]] Type get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != Traits::Invalid(); }

  void reset(Type handle = Traits::Invalid()) noexcept {
    if (handle_ != Traits::Invalid()) Traits::Close(handle_);
    handle_ = handle;
  }
  [[nodiscard]] Type release() noexcept {
    Type handle = handle_;
    handle_ = Traits::Invalid();
    return handle;
  }
  // For functions that return a handle through an out parameter; drops the current one first.
  [[nodiscard]] Type* put() noexcept {
    reset();
    return &handle_;
  }

 private:
  Type handle_ = Traits::Invalid();
};

namespace detail {

template <typename T, T invalid, auto close>
struct HandleTraits {
  using Type = T;
  static Type Invalid() noexcept { return invalid; }
  static void Close(Type handle) noexcept { close(handle); }
};

// INVALID_HANDLE_VALUE is no constant expression, so file handles get their own traits.
struct FileHandleTraits {
  using Type = HANDLE;
  static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void Close(Type handle) noexcept { ::CloseHandle(handle); }
};

inline void DestroyWindowHandle(HWND window) noexcept {
  ::DestroyWindow(window);
}
inline void DeleteGdiObject(HGDIOBJ object) noexcept {
  ::DeleteObject(object);
}
inline void DestroyIconHandle(HICON icon) noexcept {
  ::DestroyIcon(icon);
}
inline void CloseKernelHandle(HANDLE handle) noexcept {
  ::CloseHandle(handle);
}
inline void CloseRegistryKey(HKEY key) noexcept {
  ::RegCloseKey(key);
}

}  // namespace detail

// A window this program created and must destroy (child controls die with their parent and
// need no owner of their own).
using UniqueWindow = UniqueHandle<detail::HandleTraits<HWND, nullptr, detail::DestroyWindowHandle>>;
using UniqueFont = UniqueHandle<detail::HandleTraits<HFONT, nullptr, detail::DeleteGdiObject>>;
using UniqueBitmap = UniqueHandle<detail::HandleTraits<HBITMAP, nullptr, detail::DeleteGdiObject>>;
using UniqueIcon = UniqueHandle<detail::HandleTraits<HICON, nullptr, detail::DestroyIconHandle>>;
// Kernel objects whose "no handle" value is NULL: processes, threads, mutexes, events.
using UniqueKernelHandle =
    UniqueHandle<detail::HandleTraits<HANDLE, nullptr, detail::CloseKernelHandle>>;
using UniqueFileHandle = UniqueHandle<detail::FileHandleTraits>;
using UniqueKey = UniqueHandle<detail::HandleTraits<HKEY, nullptr, detail::CloseRegistryKey>>;

}  // namespace tendrion::win32
