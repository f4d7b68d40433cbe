// The session's process list over one snapshot against the way it was first built, with one
// snapshot per process, on a system running more than a hundred extra processes. Both must give
// the same lines; the table shows what the single snapshot saves.
//
// Usage: process_list_bench.exe [runs]     (default 7 runs of each)
// The extra processes are copies of this program started with "--sleep <event>": they wait for
// the event (or at most two minutes) and end together.
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "remote/win/process_api.h"
#include "win32/file_version.h"
#include "win32/text.h"
#include "win32/unique_handle.h"

namespace {

using Clock = std::chrono::steady_clock;
using tendrion::win32::Narrow;
using tendrion::win32::UniqueFileHandle;
using tendrion::win32::UniqueKernelHandle;

// 110 sleepers put the system above a hundred extra processes.
constexpr int kSleepers = 110;
constexpr DWORD kSleeperLifetimeMs = 120000;

// --- The list as it was first built: a snapshot per process ---

std::string ReferenceParentPath(DWORD processId) {
  // Takes a full snapshot for each process, walks it to find that process's entry, then opens the
  // parent and reads the parent's executable path. It returns an empty line if the process is no
  // longer listed, if the parent cannot be opened, or if the path call fails, since that call
  // returns 0.
  const UniqueFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  BOOL more = ::Process32FirstW(snapshot.get(), &entry);
  while (more && entry.th32ProcessID != processId)
    more = ::Process32NextW(snapshot.get(), &entry);
  // more is false when the walk ran past the end without finding the id.
  if (!more) return {};
  const UniqueKernelHandle parent(
      ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ParentProcessID));
  if (!parent) return {};
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameExW(parent.get(), nullptr, path, MAX_PATH);
  return Narrow(std::wstring_view(path, length));
}

std::vector<std::string> ReferenceProcessList() {
  std::vector<std::string> lines;
  // EnumProcesses writes at most 1024 ids. bytes gives how many it wrote, in bytes, which the loop
  // divides into a count.
  DWORD ids[1024] = {};
  DWORD bytes = 0;
  if (!::EnumProcesses(ids, sizeof ids, &bytes)) return lines;
  for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i)
    lines.push_back(ReferenceParentPath(ids[i]));
  return lines;
}

// --- The sleepers ---

int RunSleeper(const wchar_t* eventName) {
  // Returns 1 if the event is already gone, for example when the bench ended before this sleeper
  // started.
  const UniqueKernelHandle done(::OpenEventW(SYNCHRONIZE, FALSE, eventName));
  if (!done) return 1;
  ::WaitForSingleObject(done.get(), kSleeperLifetimeMs);
  return 0;
}

class Sleepers {
 public:
  explicit Sleepers(int count) {
    // The bench's own process id makes the event name unique, so two benches running at once do
    // not share one event.
    name_ = L"process-list-bench-" + std::to_wstring(::GetCurrentProcessId());
    // A manual-reset event stays set, so a single SetEvent releases every sleeper.
    done_.reset(::CreateEventW(nullptr, TRUE, FALSE, name_.c_str()));
    const std::wstring exe = tendrion::win32::ModuleFileName();
    for (int i = 0; i < count; ++i) {
      // The quoted program path is argv[0], so the child's wmain sees "--sleep" in argv[1] and the
      // event name in argv[2].
      std::wstring commandLine = L"\"" + exe + L"\" --sleep " + name_;
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      if (!::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                            DETACHED_PROCESS, nullptr, nullptr, &startup, &info)) {
        // A sleeper that fails to start is skipped, so Count can be below kSleepers.
        continue;
      }
      ::CloseHandle(info.hThread);
      processes_.emplace_back(info.hProcess);
    }
  }
  ~Sleepers() {
    ::SetEvent(done_.get());
    for (const auto& process : processes_) {
      if (::WaitForSingleObject(process.get(), 10000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.get(), 1);
      }
    }
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

  [[nodiscard]] std::size_t Count() const { return processes_.size(); }

 private:
  std::wstring name_;
  UniqueKernelHandle done_;
  std::vector<UniqueKernelHandle> processes_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  // With an even count the two middle values are averaged. For 1, 2, 3 and 4 this gives 2.5.
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <typename List>
std::vector<std::string> Timed(List list, std::vector<double>& millis) {
  const auto start = Clock::now();
  std::vector<std::string> lines = list();
  millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  return lines;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Sleeper mode: a child started by Sleepers does nothing but wait.
  if (argc >= 3 && std::wcscmp(argv[1], L"--sleep") == 0) return RunSleeper(argv[2]);
  // wcstol gives 0 for text that is not a number, and max raises that to one run.
  const int runs = argc >= 2 ? std::max(1, static_cast<int>(std::wcstol(argv[1], nullptr, 10))) : 7;

  // The sleepers run until wmain returns, which covers every timed run.
  const Sleepers sleepers(kSleepers);
  tendrion::remote::Win32ProcessApi processes;
  const std::string own = Narrow(tendrion::win32::ModuleFileName());

  std::vector<double> oursMs;
  std::vector<double> referenceMs;
  int differing = 0;
  std::size_t ourLines = 0;
  std::size_t referenceLines = 0;
  std::size_t sleeperLines = 0;
  (void)processes.GetProcessList();  // the first call loads the libraries
  for (int run = 0; run < runs; ++run) {
    const auto ours = Timed([&] { return processes.GetProcessList(); }, oursMs);
    const auto reference = Timed(ReferenceProcessList, referenceMs);
    // The comparison covers whole vectors, so lines in a different order also count as a
    // difference.
    if (ours != reference) ++differing;
    ourLines = ours.size();
    referenceLines = reference.size();
    // Every sleeper's parent is this program, so each sleeper adds one line that names its path.
    sleeperLines = static_cast<std::size_t>(std::count(ours.begin(), ours.end(), own));
  }

  const double ourMedian = Median(oursMs);
  const double referenceMedian = Median(referenceMs);
  std::printf("sleepers started: %zu (lines naming this program, one per child: %zu)\n",
              sleepers.Count(), sleeperLines);
  std::printf("identical lines: %s (%d of %d runs differ; %zu lines ours, %zu reference)\n",
              differing == 0 ? "yes" : "no", differing, runs, ourLines, referenceLines);
  std::printf("\n%-36s %6s %12s %12s\n", "algorithm", "runs", "median ms", "min ms");
  std::printf("%-36s %6d %12.2f %12.2f\n", "one snapshot per list (ours)", runs, ourMedian,
              *std::min_element(oursMs.begin(), oursMs.end()));
  std::printf("%-36s %6d %12.2f %12.2f\n", "one snapshot per process", runs, referenceMedian,
              *std::min_element(referenceMs.begin(), referenceMs.end()));
  std::printf("\nspeed ratio (per process / ours): %.1fx\n",
              ourMedian > 0 ? referenceMedian / ourMedian : 0.0);
  return 0;
}
