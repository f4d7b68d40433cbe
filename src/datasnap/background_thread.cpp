#include "datasnap/background_thread.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace datasnap {
namespace {

struct Held {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

struct Registry {
  std::mutex mutex;
  std::vector<Held> threads;
};

Registry& TheRegistry() {
  // Never destroyed: a std::thread still joinable may not be, and the threads still running
  // when the program ends end with the process.
  static Registry* const registry = new Registry;
  return *registry;
}

// Takes the finished threads out of the registry, to be joined without the lock held.
std::vector<std::thread> TakeFinished(Registry& registry) {
  const std::lock_guard<std::mutex> lock(registry.mutex);
  const auto running = std::partition(registry.threads.begin(), registry.threads.end(),
                                      [](const Held& held) { return !held.finished->load(); });
  std::vector<std::thread> finished;
  for (auto it = running; it != registry.threads.end(); ++it)
    finished.push_back(std::move(it->thread));
  registry.threads.erase(running, registry.threads.end());
  return finished;
}

}  // namespace

void StartBackgroundThread(std::function<void()> work) {
  Registry& registry = TheRegistry();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const std::lock_guard<std::mutex> lock(registry.mutex);
  std::thread thread([&registry, finished, work = std::move(work)] {
    // The threads that finished before this one started are joined here, off the caller's
    // thread; each has at most its exit left to do.
    for (std::thread& done : TakeFinished(registry))
      done.join();
    try {
      work();
    } catch (...) {
    }
    finished->store(true);
  });
  registry.threads.push_back(Held{std::move(thread), std::move(finished)});
}

std::size_t BackgroundThreadsHeld() {
  Registry& registry = TheRegistry();
  const std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.threads.size();
}

}  // namespace datasnap
