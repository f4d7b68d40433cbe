#include "datasnap/background_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace datasnap {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Many short threads, as a program starts them over its life: each runs its work once, and the
// finished ones are joined by later starts instead of piling up. (Under Wine, about one run in
// two of 20,000 threads started and detached this way crashed or lost a thread.)
TEST(BackgroundThread, RunsEveryWorkOnceAndJoinsTheFinishedThreads) {
  constexpr int kCount = 3000;
  std::atomic<int> ran{0};
  for (int i = 0; i < kCount; ++i)
    StartBackgroundThread([&ran] { ran.fetch_add(1); });
  ASSERT_TRUE(Eventually([&] { return ran.load() == kCount; })) << ran.load() << " ran";

  // A later start joins them all; what stays held is that start's own thread at most.
  EXPECT_TRUE(Eventually([] {
    std::atomic<bool> done{false};
    StartBackgroundThread([&done] { done = true; });
    while (!done)
      std::this_thread::yield();
    return BackgroundThreadsHeld() <= 2;
  })) << BackgroundThreadsHeld()
      << " threads held";

  // What work throws stays in its thread.
  std::atomic<bool> after{false};
  StartBackgroundThread([] { throw 1; });
  StartBackgroundThread([&after] { after = true; });
  EXPECT_TRUE(Eventually([&] { return after.load(); }));
}

}  // namespace
}  // namespace datasnap
