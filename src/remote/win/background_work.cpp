/*
 * Runs each piece of work on a thread of its own and keeps the thread in one mutex-guarded list
 * until it is joined. WaitForBackgroundWork takes the whole list, joins it, and repeats until it
 * finds the list empty, so work started meanwhile is joined too.
 */
#include "remote/win/background_work.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tendrion::remote {
namespace {

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::thread>& Threads() {
  static std::vector<std::thread> threads;
  return threads;
}

}  // namespace

void RunInBackground(std::function<void()> work) {
  std::thread thread([work = std::move(work)] {
    try {
      work();
    } catch (...) {
      // Nobody is left to tell: the window that started the work may be long gone.
    }
  });
  const std::lock_guard<std::mutex> guard(Lock());
  Threads().push_back(std::move(thread));
}

std::size_t PendingBackgroundWork() {
  const std::lock_guard<std::mutex> guard(Lock());
  return Threads().size();
}

void WaitForBackgroundWork() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      const std::lock_guard<std::mutex> guard(Lock());
      // Joining only after the lock is released lets RunInBackground add threads meanwhile.
      threads.swap(Threads());
    }
    if (threads.empty()) return;
    for (std::thread& thread : threads)
      thread.join();
  }
}

}  // namespace tendrion::remote
