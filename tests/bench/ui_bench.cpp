// Prints what the user waits for and what TendrionHost.exe costs: the start-up to the first
// painted main window against a minimal Win32 window program, the refresh of a 10,000-entry staff
// list against filling a bare tree view with the same items, the executable's size and its peak
// working set, and the longest time the main window took to answer a message while a task ran
// (a refresh, a held-back reply, a held-back download).
// Figures only; nothing here passes or fails. An optional first argument names another build of
// the program to measure (for a before/after comparison).
#include "ui/ui_driver.h"  // windows.h first, for psapi.h

#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "datasnap/cipher_filters.h"
#include "datasnap/sql_connection.h"
#include "remote/http_test_server.h"
#include "server/connection_settings.h"
#include "server/tendrion_server_unit.h"
#include "support_server/test_support_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using uitest::HostProcess;

constexpr int kStartRuns = 7;
constexpr int kRefreshRuns = 5;
constexpr int kEntries = 10000;
constexpr int kGroups = 9;  // three fields with two device groups each, all used by the list
constexpr const wchar_t* kMainClass = L"TFormQelTendrionHost";
constexpr const wchar_t* kProgressClass = L"TFormQelTendrionHostProgress";
constexpr int kTreeId = 1001;
constexpr int kIdId = 1004;
constexpr const char* kTags[] = {"[SD]", "[SM]", "[HD]", "[HM]", "[OD]", "[OM]"};

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double MiB(SIZE_T bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

std::string StaffList() {
  std::string list;
  for (int i = 0; i < kEntries; ++i) {
    list += kTags[i % 6] + std::string("Munkatárs Árvíztűrő ") + std::to_string(i) + "\r\n";
  }
  return list;
}

// The window of the class is visible and its thread is back in its message loop, so the first
// paint is either done or the next thing it does. Polls every millisecond.
HWND WaitForPaintedWindow(const HostProcess& process, const wchar_t* className) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && process.Running()) {
    if (HWND hwnd = process.FindWindowOfClass(className, true)) {
      if (uitest::Sync(hwnd, std::chrono::seconds(30))) return hwnd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

void Close(HostProcess& process, HWND hwnd) {
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  if (!process.WaitForExit(std::chrono::seconds(20))) process.Kill();
}

SIZE_T PeakWorkingSet(const HostProcess& process) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  return GetProcessMemoryInfo(process.Handle(), &counters, sizeof counters)
             ? counters.PeakWorkingSetSize
             : 0;
}

// A copy of the program in a folder of its own, with an ini file that points at `port`.
struct HostCopy {
  uitest::TempFolder folder;
  std::filesystem::path exe;

  HostCopy(const std::filesystem::path& built, std::uint16_t port) {
    exe = folder.Path() / built.filename();
    std::filesystem::copy_file(built, exe);
    uitest::WriteIni(exe, {"ServerURL=127.0.0.1", "ServerPort=" + std::to_string(port)});
  }
};

struct StartFigures {
  double medianMs = 0;
  SIZE_T peakWorkingSet = 0;
};

StartFigures MeasureStart(const std::filesystem::path& exe, const wchar_t* className) {
  std::vector<double> times;
  StartFigures figures;
  for (int run = 0; run < kStartRuns; ++run) {
    const auto start = Clock::now();
    HostProcess process(exe);
    HWND hwnd = WaitForPaintedWindow(process, className);
    if (hwnd == nullptr) {
      std::printf("  no window from %s\n", uitest::Narrow(exe.wstring()).c_str());
      return figures;
    }
    times.push_back(Millis(Clock::now() - start));
    figures.peakWorkingSet = std::max(figures.peakWorkingSet, PeakWorkingSet(process));
    Close(process, hwnd);
  }
  figures.medianMs = Median(times);
  return figures;
}

struct RefreshFigures {
  double medianMs = 0;
  SIZE_T peakWorkingSet = 0;
};

// From the painted main window (the after-show refresh starts right then) to a tree holding every
// entry with the progress window gone.
RefreshFigures MeasureProgramRefresh(const std::filesystem::path& exe) {
  std::vector<double> times;
  RefreshFigures figures;
  for (int run = 0; run < kRefreshRuns; ++run) {
    HostProcess process(exe);
    HWND main = WaitForPaintedWindow(process, kMainClass);
    if (main == nullptr) return figures;
    const auto shown = Clock::now();
    HWND tree = uitest::FindControl(main, kTreeId);
    const auto deadline = shown + std::chrono::seconds(120);
    bool filled = false;
    while (!filled && Clock::now() < deadline) {
      DWORD_PTR count = 0;
      SendMessageTimeoutW(tree, TVM_GETCOUNT, 0, 0, SMTO_NORMAL, 120000, &count);
      filled = count >= kEntries + kGroups &&
               process.FindWindowOfClass(kProgressClass, false) == nullptr;
      if (!filled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!filled) {
      std::printf("  the tree never held %d items\n", kEntries + kGroups);
      return figures;
    }
    times.push_back(Millis(Clock::now() - shown));
    figures.peakWorkingSet = std::max(figures.peakWorkingSet, PeakWorkingSet(process));
    Close(process, main);
  }
  figures.medianMs = Median(times);
  return figures;
}

double MeasureFetch(std::uint16_t port) {
  datasnap::TSQLConnection connection;
  tendrion::InitSupportServerConnection(connection);
  tendrion::SetSupportServer(connection, "127.0.0.1", port);
  std::vector<double> times;
  for (int run = 0; run < kRefreshRuns; ++run) {
    const auto start = Clock::now();
    connection.Open();
    {
      tendrion::TServerMethodsClient proxy(connection.DBXConnection());
      (void)proxy.GetClientNameList();
    }
    connection.Close();
    times.push_back(Millis(Clock::now() - start));
  }
  return Median(times);
}

HTREEITEM Insert(HWND tree, HTREEITEM parent, const std::wstring& text) {
  TVINSERTSTRUCTW insert{};
  insert.hParent = parent;
  insert.hInsertAfter = TVI_LAST;
  insert.item.mask = TVIF_TEXT;
  insert.item.pszText = const_cast<wchar_t*>(text.c_str());
  return reinterpret_cast<HTREEITEM>(
      SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
}

void PumpPending() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// The same tree built the plain way in a visible window of this process: groups, entries under
// their device group, everything expanded, the first entry selected, then painted.
double MeasureBareTree() {
  std::vector<std::wstring> names;
  for (int i = 0; i < kEntries; ++i) {
    names.push_back(uitest::Widen("Munkatárs Árvíztűrő " + std::to_string(i)));
  }
  std::vector<double> times;
  for (int run = 0; run < kRefreshRuns; ++run) {
    HWND frame = CreateWindowExW(0, L"STATIC", L"bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                 409, 449, nullptr, nullptr, nullptr, nullptr);
    HWND tree = CreateWindowExW(
        WS_EX_CLIENTEDGE, WC_TREEVIEWW, L"",
        WS_CHILD | WS_VISIBLE | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_SHOWSELALWAYS,
        18, 16, 357, 329, frame, nullptr, nullptr, nullptr);
    PumpPending();
    const auto start = Clock::now();
    HTREEITEM fields[3];
    HTREEITEM devices[6];
    for (int f = 0; f < 3; ++f) {
      fields[f] = Insert(tree, TVI_ROOT, L"Munkatársak " + std::to_wstring(f));
      devices[2 * f] = Insert(tree, fields[f], L"Asztali számítógépek");
      devices[2 * f + 1] = Insert(tree, fields[f], L"Hordozható eszközök");
    }
    for (int i = 0; i < kEntries; ++i)
      Insert(tree, devices[i % 6], names[i]);
    for (int f = 0; f < 3; ++f) {
      SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(fields[f]));
      SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(devices[2 * f]));
      SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(devices[2 * f + 1]));
    }
    const auto first =
        SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(devices[0]));
    SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, first);
    UpdateWindow(frame);
    PumpPending();
    times.push_back(Millis(Clock::now() - start));
    DestroyWindow(frame);
    PumpPending();
  }
  return Median(times);
}

}  // namespace

// The main window's longest answer to a message (WM_NULL, then the tree's item count) from now
// until done() or the period ends. A window that does not answer within the cap counts as the
// cap.
double LongestAnswerMs(HWND main, const std::function<bool()>& done, Clock::duration period,
                       UINT capMs) {
  double longest = 0;
  const auto end = Clock::now() + period;
  for (;;) {
    // done() asks the window too; its answer time counts as well.
    const auto asked = Clock::now();
    const bool finished = done();
    longest = std::max(longest, Millis(Clock::now() - asked));
    if (finished || Clock::now() >= end) break;
    const auto start = Clock::now();
    DWORD_PTR result = 0;
    SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_NORMAL, capMs, &result);
    longest = std::max(longest, Millis(Clock::now() - start));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return longest;
}

struct AnswerFigures {
  double refreshMs = 0;
  double heldBackMs = 0;
};

// Sets TMP and TEMP of this process (and so of the programs it starts) for its life time.
class ScopedTemp {
 public:
  explicit ScopedTemp(const std::filesystem::path& folder) {
    for (const wchar_t* name : {L"TMP", L"TEMP"}) {
      wchar_t old[MAX_PATH + 1] = {};
      const DWORD length = GetEnvironmentVariableW(name, old, MAX_PATH + 1);
      old_.emplace_back(name, length > 0 && length <= MAX_PATH ? std::wstring(old, length) : L"");
      SetEnvironmentVariableW(name, folder.c_str());
    }
  }
  ~ScopedTemp() {
    for (const auto& [name, value] : old_)
      SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
  }
  ScopedTemp(const ScopedTemp&) = delete;
  ScopedTemp& operator=(const ScopedTemp&) = delete;

 private:
  std::vector<std::pair<const wchar_t*, std::wstring>> old_;
};

// "Azonosító" with no module in the (fresh) temporary folder: the module's download, whose
// server sends half of it and then holds the rest back. The main window's longest answer from the
// download's request on, for five seconds.
double MeasureDownloadAnswer(const std::filesystem::path& built,
                             const support_server::TestSupportServer& server) {
  const std::uint16_t port = server.Port();
  const std::string body(4 << 20, 'M');
  tendrion::test::HttpTestServer download(body, tendrion::test::HttpReply::kHold);
  uitest::TempFolder temp;
  const ScopedTemp scopedTemp(temp.Path());
  HostCopy copy(built, port);
  uitest::WriteIni(copy.exe, {"ServerURL=127.0.0.1", "ServerPort=" + std::to_string(port),
                              "DownloadServer=127.0.0.1:" + std::to_string(download.Port()),
                              "ModuleSHA256=" + std::string(64, '0')});
  const int connections = server.Connections();
  HostProcess process(copy.exe);
  HWND main = WaitForPaintedWindow(process, kMainClass);
  if (main == nullptr) return 0;
  // Once the first refresh is over, the button takes the click.
  HWND button = uitest::FindControl(main, kIdId);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline &&
         (server.Connections() == connections || server.OpenConnections() > 0 ||
          process.FindWindowOfClass(kProgressClass, false) != nullptr ||
          !IsWindowEnabled(button))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  PostMessageW(main, WM_COMMAND, MAKEWPARAM(kIdId, BN_CLICKED), reinterpret_cast<LPARAM>(button));
  while (Clock::now() < deadline && download.Requests().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double longest = 0;
  if (download.Requests().empty()) {
    std::printf("  the download never started\n");
  } else {
    longest = LongestAnswerMs(
        main, [] { return false; }, std::chrono::seconds(5), 10000);
  }
  Close(process, main);
  return longest;
}

AnswerFigures MeasureAnswers(const std::filesystem::path& refreshExe,
                             const std::filesystem::path& silentExe) {
  AnswerFigures figures;
  {
    HostProcess process(refreshExe);
    HWND main = WaitForPaintedWindow(process, kMainClass);
    if (main == nullptr) return figures;
    HWND tree = uitest::FindControl(main, kTreeId);
    auto filled = [&] {
      DWORD_PTR count = 0;
      SendMessageTimeoutW(tree, TVM_GETCOUNT, 0, 0, SMTO_NORMAL, 120000, &count);
      return count >= kEntries + kGroups &&
             process.FindWindowOfClass(kProgressClass, false) == nullptr;
    };
    figures.refreshMs = LongestAnswerMs(main, filled, std::chrono::seconds(120), 120000);
    Close(process, main);
  }
  {
    HostProcess process(silentExe);
    HWND main = WaitForPaintedWindow(process, kMainClass);
    if (main == nullptr) return figures;
    // Five seconds into the held-back reply (the server answers nothing for a minute).
    figures.heldBackMs = LongestAnswerMs(
        main, [] { return false; }, std::chrono::seconds(5), 10000);
    Close(process, main);
  }
  return figures;
}

int main(int argc, char** argv) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TREEVIEW_CLASSES};
  InitCommonControlsEx(&controls);
  datasnap::CipherFilters::RegisterCipherFilters();
  datasnap::CipherFilters::SetKey(datasnap::CipherFilters::kBlowfish,
                                  tendrion::kDefaultTransportKey);

  const auto host =
      argc > 1 ? std::filesystem::path(argv[1]) : uitest::WindowsPath(TENDRION_HOST_EXE);
  const auto minimal = uitest::WindowsPath(BENCH_MINIMAL_EXE);
  std::printf("%s\n", uitest::Narrow(host.wstring()).c_str());

  support_server::ServerConfig emptyConfig;
  support_server::TestSupportServer emptyServer(emptyConfig);
  const HostCopy emptyCopy(host, emptyServer.Port());
  const StartFigures hostStart = MeasureStart(emptyCopy.exe, kMainClass);
  const StartFigures minimalStart = MeasureStart(minimal, L"BenchMinimalWindow");
  std::printf("\n(a) start-up to the first painted window, median of %d runs\n", kStartRuns);
  std::printf("  TendrionHost.exe (empty staff list)  %8.1f ms\n", hostStart.medianMs);
  std::printf("  minimal Win32 window program         %8.1f ms\n", minimalStart.medianMs);
  if (minimalStart.medianMs > 0) {
    std::printf("  ratio                                %8.2f\n",
                hostStart.medianMs / minimalStart.medianMs);
  }

  support_server::ServerConfig fullConfig;
  fullConfig.staffList = StaffList();
  support_server::TestSupportServer fullServer(fullConfig);
  const HostCopy fullCopy(host, fullServer.Port());
  const RefreshFigures refresh = MeasureProgramRefresh(fullCopy.exe);
  const double fetch = MeasureFetch(fullServer.Port());
  const double bare = MeasureBareTree();
  std::printf("\n(b) refresh of %d entries (%d tree items), median of %d runs\n", kEntries,
              kEntries + kGroups, kRefreshRuns);
  std::printf("  TendrionHost: painted window to filled tree %8.1f ms\n", refresh.medianMs);
  std::printf("    of it, the list fetch (same server)       %8.1f ms\n", fetch);
  std::printf("  bare tree view filled in this process       %8.1f ms\n", bare);
  if (bare > 0) {
    std::printf("  ratio (whole refresh / bare tree)           %8.2f\n", refresh.medianMs / bare);
    std::printf("  ratio (refresh less fetch / bare tree)      %8.2f\n",
                (refresh.medianMs - fetch) / bare);
  }

  support_server::ServerConfig silentConfig;
  silentConfig.fault = support_server::Fault::Silent;
  support_server::TestSupportServer silentServer(silentConfig);
  const HostCopy silentCopy(host, silentServer.Port());
  const AnswerFigures answers = MeasureAnswers(fullCopy.exe, silentCopy.exe);
  std::printf("\n(d) longest time the main window took to answer a message (target < 100 ms)\n");
  std::printf("  during the %d-entry refresh                 %8.1f ms\n", kEntries,
              answers.refreshMs);
  std::printf("  during a held-back reply (5 s, cap 10 s)     %8.1f ms\n", answers.heldBackMs);
  const double download = MeasureDownloadAnswer(host, emptyServer);
  std::printf("  during a held-back download (5 s, cap 10 s)  %8.1f ms\n", download);

  std::printf("\n(c) size and memory\n");
  std::printf("  TendrionHost.exe size                 %10ju bytes\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(host)));
  std::printf("  minimal window program size           %10ju bytes\n",
              static_cast<std::uintmax_t>(std::filesystem::file_size(minimal)));
  std::printf("  peak working set\n");
  std::printf("    TendrionHost after the %d-entry refresh %8.1f MiB\n", kEntries,
              MiB(refresh.peakWorkingSet));
  std::printf("    TendrionHost at its first painted window   %8.1f MiB\n",
              MiB(hostStart.peakWorkingSet));
  std::printf("    minimal window program                     %8.1f MiB\n",
              MiB(minimalStart.peakWorkingSet));
  return 0;
}
