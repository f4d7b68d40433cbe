// The test's surroundings: text and paths, folders and files, the registry, sockets, the file
// version and the screen.
#include "ui/ui_driver.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "wine/remove_tree.h"

namespace uitest {
namespace {

using tendrion::test::RemoveTree;

// The registry key and value under HKEY_CURRENT_USER that FirmIdGuard saves, removes and restores,
// and that SetFirmValue writes.
constexpr const wchar_t* kFirmKey = L"Qel\\TendrionHost";
constexpr const wchar_t* kFirmValue = L"FirmID";

// Starts Winsock 2.2 for as long as it lives; each socket helper below holds one across its whole
// body.
struct WinsockUser {
  WinsockUser() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockUser() { WSACleanup(); }
};

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// For example "/opt/b/host.exe" becomes "\opt\b\host.exe" and then "Z:\opt\b\host.exe"; a relative
// path only has its slashes turned.
std::filesystem::path WindowsPath(std::string_view buildPath) {
  std::wstring path = Widen(buildPath);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  // A Linux absolute path from the cross build: Wine maps the Linux root to drive Z:.
  if (!path.empty() && path.front() == L'\\') path = L"Z:" + path;
  return path;
}

TempFolder::TempFolder() {
  // Shared by all instances, so together with the process ID each folder gets its own name, e.g.
  // tendrion-ui-4312-0, then tendrion-ui-4312-1.
  static std::atomic<int> counter{0};
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  path_ = std::filesystem::path(temp) / (L"tendrion-ui-" + std::to_wstring(GetCurrentProcessId()) +
                                         L"-" + std::to_wstring(counter++));
  // Clears what an earlier process with the same ID may have left, so the folder starts empty.
  RemoveTree(path_);
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  RemoveTree(path_);
}

// The ini file sits beside the executable with the same stem. Binary mode keeps the CR LF line
// ends as written, and a failed open or write throws.
void WriteIni(const std::filesystem::path& exe, const std::vector<std::string>& lines) {
  std::filesystem::path ini = exe;
  ini.replace_extension(L".ini");
  std::ofstream out(ini, std::ios::binary);
  out << "[TendrionHost]\r\n";
  for (const auto& line : lines)
    out << line << "\r\n";
  if (!out) throw std::runtime_error("cannot write " + Narrow(ini.wstring()));
}

// Gives major.minor.build of the fixed file version, e.g. dwFileVersionMS 0x00020005 with an LS
// high word of 7 gives "2.5.7". Any failing step gives an empty string.
std::wstring FileVersionTriple(const std::filesystem::path& file) {
  // Read here on its own rather than through the program's helper, so that the caption test
  // compares against an independent reading.
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return {};
  VS_FIXEDFILEINFO* info = nullptr;
  UINT infoSize = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &infoSize) ||
      infoSize < sizeof(VS_FIXEDFILEINFO)) {
    return {};
  }
  return std::to_wstring(HIWORD(info->dwFileVersionMS)) + L"." +
         std::to_wstring(LOWORD(info->dwFileVersionMS)) + L"." +
         std::to_wstring(HIWORD(info->dwFileVersionLS));
}

// Saves the type and bytes with two queries, size first and then data; existed_ is set only if
// both succeed. Deleting the value afterwards lets each test start without it.
FirmIdGuard::FirmIdGuard() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kFirmKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD size = 0;
    if (RegQueryValueExW(key, kFirmValue, nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      data_.resize(size);
      existed_ =
          RegQueryValueExW(key, kFirmValue, nullptr, &type_, data_.data(), &size) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
  }
  Remove();
}

// Deletes whatever the test set, then restores the saved type and bytes only if the value existed
// before the test.
FirmIdGuard::~FirmIdGuard() {
  Remove();
  if (!existed_) return;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kFirmKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) == ERROR_SUCCESS) {
    RegSetValueExW(key, kFirmValue, 0, type_, data_.data(), static_cast<DWORD>(data_.size()));
    RegCloseKey(key);
  }
}

namespace {
// The key is closed before the status is checked, so a throw leaves no handle open.
void SetFirmValue(DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kFirmKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot create HKCU\\Qel\\TendrionHost");
  }
  const LSTATUS status =
      RegSetValueExW(key, kFirmValue, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) throw std::runtime_error("cannot set FirmID");
}
}  // namespace

// The size counts the terminating null that the wstring copy supplies: "ACME" gives (4 + 1) * 2 =
// 10 bytes.
void FirmIdGuard::SetString(std::wstring_view value, DWORD type) {
  const std::wstring terminated(value);
  SetFirmValue(type, terminated.c_str(),
               static_cast<DWORD>((terminated.size() + 1) * sizeof(wchar_t)));
}

void FirmIdGuard::SetDword(DWORD value) {
  SetFirmValue(REG_DWORD, &value, sizeof value);
}

// A missing key or value is not an error, so this runs both before and after a test.
void FirmIdGuard::Remove() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kFirmKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, kFirmValue);
    RegCloseKey(key);
  }
}

// Lets the system pick a free port, reads it back and closes the socket, so nothing listens on the
// port when it is returned.
std::uint16_t ClosedLoopbackPort() {
  WinsockUser winsock;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = Loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(s);
  return ntohs(address.sin_port);
}

bool SomethingListensOn(std::uint16_t port) {
  WinsockUser winsock;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = Loopback(port);
  const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  closesocket(s);
  return connected;
}

// Writes the primary screen as a 24-bit BMP: file header, info header, then the rows. Returns
// false if the DIB section cannot be made or the stream failed.
bool SaveScreenshot(const std::filesystem::path& file) {
  const int width = GetSystemMetrics(SM_CXSCREEN);
  const int height = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;  // bottom-up, as BMP files store it
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  bool saved = false;
  if (bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    // Makes sure the BitBlt has reached the bits before they are read directly below.
    GdiFlush();
    // Rows are padded to a multiple of 4 bytes: a width of 1366 gives 4098 bytes, rounded up to
    // 4100.
    const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) / 4) * 4;
    const DWORD imageSize = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER fileHeader{};
    fileHeader.bfType = 0x4D42;  // "BM"
    fileHeader.bfOffBits = sizeof fileHeader + sizeof header;
    fileHeader.bfSize = fileHeader.bfOffBits + imageSize;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&fileHeader), sizeof fileHeader);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(static_cast<const char*>(bits), imageSize);
    saved = static_cast<bool>(out);
    // Deselected before deletion, since a bitmap that is selected into a DC cannot be deleted.
    SelectObject(memory, old);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return saved;
}
}  // namespace uitest
