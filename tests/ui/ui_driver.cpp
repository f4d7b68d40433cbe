// The program's windows seen from another process.
#include "ui/ui_driver.h"

#include <stdexcept>
#include <thread>

namespace uitest {
namespace {

// WaitUntil sleeps this long between checks, so a wait ends about one interval after its condition
// turns true.
constexpr Millis kPollInterval = 25ms;

// Memory in another process, freed with it.
class RemoteBuffer {
 public:
  // Commits read-write memory in the target process and throws when that fails, so Address never
  // hands out null.
  RemoteBuffer(HANDLE process, SIZE_T size) : process_(process) {
    address_ = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (address_ == nullptr) throw std::runtime_error("VirtualAllocEx failed in the program");
  }
  // MEM_RELEASE needs size 0 and frees the whole allocation in the other process.
  ~RemoteBuffer() { VirtualFreeEx(process_, address_, 0, MEM_RELEASE); }
  RemoteBuffer(const RemoteBuffer&) = delete;
  RemoteBuffer& operator=(const RemoteBuffer&) = delete;

  // The address is valid only in the other process. It may travel in messages to that process's
  // windows, but it must never be dereferenced here.
  BYTE* Address() const { return static_cast<BYTE*>(address_); }
  void Write(SIZE_T offset, const void* data, SIZE_T size) const {
    if (!WriteProcessMemory(process_, Address() + offset, data, size, nullptr)) {
      throw std::runtime_error("WriteProcessMemory failed");
    }
  }
  void Read(SIZE_T offset, void* data, SIZE_T size) const {
    if (!ReadProcessMemory(process_, Address() + offset, data, size, nullptr)) {
      throw std::runtime_error("ReadProcessMemory failed");
    }
  }

 private:
  HANDLE process_;
  void* address_ = nullptr;
};

// SMTO_ABORTIFHUNG makes the send fail when the program's thread is hung, and 10 s bounds any
// other wait. Either failure throws instead of returning a 0 that could be mistaken for an answer.
LRESULT SendWithTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(hwnd, message, wParam, lParam, SMTO_ABORTIFHUNG, 10000, &result)) {
    throw std::runtime_error("the program's window did not answer within 10 s");
  }
  return static_cast<LRESULT>(result);
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // At the deadline the condition gets one last check, so a state reached during the final sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

std::string Describe(const std::vector<TreeItem>& items) {
  std::string out;
  for (const auto& item : items) {
    // Each level adds two spaces: an item at level 2 is written as "    Delta <selected>".
    out += std::string(static_cast<std::size_t>(item.level) * 2, ' ');
    if (item.hasChildren) out += item.expanded ? "[-] " : "[+] ";
    out += Narrow(item.text);
    if (item.selected) out += " <selected>";
    out += "\n";
  }
  return out;
}

std::wstring Box::AllText() const {
  std::wstring all;
  for (const auto& text : texts) {
    if (text.empty()) continue;
    if (!all.empty()) all += L"\n";
    all += text;
  }
  return all;
}

HostProcess::HostProcess(const std::filesystem::path& exe) {
  // The path is quoted so that a folder with spaces stays one argument. The string is not const
  // because CreateProcessW may write into its buffer.
  std::wstring commandLine = L"\"" + exe.wstring() + L"\"";
  const std::wstring folder = exe.parent_path().wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The process starts with its own folder as the working directory.
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.c_str(), &startup, &info)) {
    throw std::runtime_error("cannot start " + Narrow(exe.wstring()) + ", error " +
                             std::to_string(GetLastError()));
  }
  // Only the process handle is kept, for waits and termination; the thread handle is closed right
  // away.
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
}

HostProcess::~HostProcess() {
  Kill();
  CloseHandle(process_);
}

bool HostProcess::Running() const {
  // A zero time-out only tests the state: WAIT_TIMEOUT means the process object is not yet
  // signalled.
  return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

std::optional<DWORD> HostProcess::WaitForExit(Millis timeout) const {
  // Both a time-out and a failed wait yield nullopt.
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

void HostProcess::Kill() {
  if (!Running()) return;
  TerminateProcess(process_, 0xDEAD);
  // The wait of up to 10 s lets the termination finish before the destructor closes the handle.
  WaitForSingleObject(process_, 10000);
}

std::vector<HWND> HostProcess::Windows(const wchar_t* className) const {
  struct Search {
    DWORD pid;
    const wchar_t* className;
    std::vector<HWND> found;
  } search{pid_, className, {}};
  // EnumWindows visits top-level windows only. The callback keeps this pid's windows of the
  // matching class and always returns TRUE, so it sees all of them.
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid == s.pid && ClassName(hwnd) == s.className) s.found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND HostProcess::FindWindowOfClass(const wchar_t* className, bool visibleOnly) const {
  for (HWND hwnd : Windows(className)) {
    // Returns the first match in enumeration order. When visibleOnly is false, a hidden window
    // qualifies as well.
    if (!visibleOnly || IsWindowVisible(hwnd)) return hwnd;
  }
  return nullptr;
}

HWND HostProcess::WaitForWindow(const wchar_t* className, Millis timeout) const {
  HWND found = nullptr;
  WaitUntil(
      [&] {
        found = FindWindowOfClass(className, true);
        // The wait also ends when the process exits, and found is then nullptr.
        return found != nullptr || !Running();
      },
      timeout);
  return found;
}

std::vector<Box> HostProcess::Boxes() const {
  std::vector<Box> boxes;
  for (HWND hwnd : Windows(L"#32770")) {
    Box box;
    box.hwnd = hwnd;
    box.title = WindowText(hwnd);
    // Class names are compared case-insensitively. Buttons and statics are collected in
    // enumeration order, and other child classes are ignored.
    EnumChildWindows(
        hwnd,
        [](HWND child, LPARAM param) -> BOOL {
          auto& b = *reinterpret_cast<Box*>(param);
          const std::wstring cls = ClassName(child);
          if (_wcsicmp(cls.c_str(), L"Button") == 0) {
            b.buttons.push_back(WindowText(child));
          } else if (_wcsicmp(cls.c_str(), L"Static") == 0) {
            b.texts.push_back(WindowText(child));
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&box));
    boxes.push_back(std::move(box));
  }
  return boxes;
}

std::optional<Box> HostProcess::WaitForBox(std::wstring_view title, Millis timeout) const {
  std::optional<Box> found;
  WaitUntil(
      [&] {
        for (auto& box : Boxes()) {
          // A box counts once its buttons exist: the dialog is then built and in its loop.
          if (box.title == title && IsWindowVisible(box.hwnd) && !box.buttons.empty()) {
            found = std::move(box);
            return true;
          }
        }
        // A finished process ends the wait, and found stays empty.
        return !Running();
      },
      timeout);
  return found;
}

std::vector<TreeItem> HostProcess::ReadTree(HWND tree) const {
  constexpr int kTextChars = 1024;
  // One remote block holds the TVITEMW followed by its text buffer, because TVM_GETITEMW writes
  // through pointers that must be valid in the program's process.
  RemoteBuffer remote(process_, sizeof(TVITEMW) + kTextChars * sizeof(wchar_t));
  auto* remoteText = reinterpret_cast<wchar_t*>(remote.Address() + sizeof(TVITEMW));
  // The selection is read once, and each item is later compared with it by handle.
  const auto selection = static_cast<LPARAM>(SendWithTimeout(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));

  std::vector<TreeItem> items;
  // Depth-first walk: each item is recorded and its children follow at level + 1 before the next
  // sibling, which matches display order.
  std::function<void(LPARAM, int)> visit = [&](LPARAM first, int level) {
    for (LPARAM item = first; item != 0;
         item = static_cast<LPARAM>(SendWithTimeout(tree, TVM_GETNEXTITEM, TVGN_NEXT, item))) {
      TVITEMW query{};
      query.mask = TVIF_HANDLE | TVIF_TEXT | TVIF_STATE;
      query.hItem = reinterpret_cast<HTREEITEM>(item);
      query.stateMask = TVIS_EXPANDED | TVIS_SELECTED;
      query.pszText = remoteText;
      query.cchTextMax = kTextChars;
      remote.Write(0, &query, sizeof query);
      const wchar_t nothing = L'\0';
      // The remote text is reset to an empty string first, so an item whose text is not filled
      // reads as "" and not as the previous item's text.
      remote.Write(sizeof(TVITEMW), &nothing, sizeof nothing);
      if (!SendWithTimeout(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(remote.Address()))) {
        throw std::runtime_error("TVM_GETITEMW failed");
      }
      TVITEMW answer{};
      remote.Read(0, &answer, sizeof answer);
      std::vector<wchar_t> text(kTextChars);
      remote.Read(sizeof(TVITEMW), text.data(), text.size() * sizeof(wchar_t));
      // Guarantees termination even when all 1024 characters came back filled.
      text.back() = L'\0';

      const auto child =
          static_cast<LPARAM>(SendWithTimeout(tree, TVM_GETNEXTITEM, TVGN_CHILD, item));
      TreeItem read;
      read.level = level;
      read.text = text.data();
      // Whether an item has children is taken from an actual child handle.
      read.hasChildren = child != 0;
      read.expanded = (answer.state & TVIS_EXPANDED) != 0;
      read.selected = item == selection;
      read.handle = reinterpret_cast<HTREEITEM>(item);
      items.push_back(std::move(read));
      visit(child, level + 1);
    }
  };
  // TVGN_ROOT gives the first top-level item; an empty tree gives 0, and the result is then empty.
  visit(static_cast<LPARAM>(SendWithTimeout(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0)), 0);
  return items;
}

bool Sync(HWND hwnd, Millis timeout) {
  DWORD_PTR ignored = 0;
  // The send returns only after the window's thread has handled the WM_NULL. A true result
  // therefore means the thread processed messages within the time-out.
  return SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, static_cast<UINT>(timeout.count()),
                             &ignored) != 0;
}

std::wstring WindowText(HWND hwnd) {
  wchar_t text[4096];
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text),
                           SMTO_ABORTIFHUNG, 5000, &length)) {
    // A hung or slow window yields empty text instead of an exception.
    return {};
  }
  // The length is clamped to 4095 characters, so a reply cannot reach past the buffer.
  return std::wstring(text, std::min<std::size_t>(length, std::size(text) - 1));
}

std::wstring StoredText(HWND hwnd) {
  wchar_t text[1024];
  // Texts longer than 1023 characters come back cut short.
  const int length = InternalGetWindowText(hwnd, text, static_cast<int>(std::size(text)));
  return std::wstring(text, static_cast<std::size_t>(length > 0 ? length : 0));
}

std::wstring ClassName(HWND hwnd) {
  wchar_t name[256];
  const int length = GetClassNameW(hwnd, name, static_cast<int>(std::size(name)));
  return std::wstring(name, static_cast<std::size_t>(length > 0 ? length : 0));
}

HWND FindControl(HWND parent, int id) {
  struct Search {
    int id;
    HWND found;
  } search{id, nullptr};
  // All descendants: a control may sit inside a panel rather than on the window itself.
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        // Returning FALSE stops the enumeration at the first descendant in enumeration order that
        // has the id.
        if (GetDlgCtrlID(child) != s.id) return TRUE;
        s.found = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool ControlEnabled(HWND parent, int id) {
  HWND control = FindControl(parent, id);
  return control != nullptr && IsWindowEnabled(control);
}

bool PressButton(HWND parent, std::wstring_view text) {
  struct Search {
    std::wstring_view text;
    HWND found;
  } search{text, nullptr};
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        // The text must match exactly, including any '&' mnemonic, as in "&Igen".
        if (_wcsicmp(ClassName(child).c_str(), L"Button") == 0 && WindowText(child) == s.text) {
          s.found = child;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return false;
  const int id = GetDlgCtrlID(search.found);
  // The click goes to the button's parent as the button's own notification would. Posting returns
  // at once, so the caller must wait for its effect.
  return PostMessageW(GetParent(search.found), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                      reinterpret_cast<LPARAM>(search.found)) != 0;
}

bool PressControl(HWND parent, int id) {
  HWND control = FindControl(parent, id);
  if (control == nullptr) return false;
  return PostMessageW(GetParent(control), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                      reinterpret_cast<LPARAM>(control)) != 0;
}

}  // namespace uitest
