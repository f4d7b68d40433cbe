// A test of the Wine suites that runs far longer than any of them should ends the test program
// at once, naming the test and the processes that were running, so that a hang shows where it
// was instead of using up the whole run's time limit in silence.
#include <windows.h>

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Far beyond the slowest test (a few seconds), far below the run's time limit.
constexpr auto kLimit = 120s;

void PrintProcesses() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    std::fprintf(stderr, "  %5lu (parent %5lu) %ls\n", entry.th32ProcessID,
                 entry.th32ParentProcessID, entry.szExeFile);
  }
  ::CloseHandle(snapshot);
}

class Watchdog final : public ::testing::EmptyTestEventListener {
 public:
  Watchdog() {
    std::thread([this] { Watch(); }).detach();
  }

 private:
  void OnTestStart(const ::testing::TestInfo& test) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::string(test.test_suite_name()) + "." + test.name();
    started_ = std::chrono::steady_clock::now();
    running_ = true;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  [[noreturn]] void Watch() {
    for (;;) {
      std::this_thread::sleep_for(1s);
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!running_ || std::chrono::steady_clock::now() - started_ < kLimit) continue;
      std::fprintf(stderr, "\n[ WATCHDOG ] %s has run for %lld s; ending the test program.\n",
                   name_.c_str(), static_cast<long long>(kLimit.count()));
      std::fprintf(stderr, "[ WATCHDOG ] The processes at that moment:\n");
      PrintProcesses();
      std::fflush(stderr);
      std::fflush(stdout);
      ::TerminateProcess(::GetCurrentProcess(), 3);
    }
  }

  std::mutex mutex_;
  std::string name_;
  std::chrono::steady_clock::time_point started_;
  bool running_ = false;
};

// Installed before main, so it watches every test; the listener list owns it.
const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace
