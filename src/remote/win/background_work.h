// Work that outlives the task that started it, such as bringing a stopped client back once the
// support module has ended. The program waits for all of it before it ends.
#pragma once

#include <cstddef>
#include <functional>

namespace tendrion::remote {

// Runs work on a thread of its own. An exception it throws ends that work and nothing else.
void RunInBackground(std::function<void()> work);

// The number of pieces of background work started and not yet waited for.
[[nodiscard]] std::size_t PendingBackgroundWork();

// Waits until every piece of background work, including any started meanwhile, has ended.
void WaitForBackgroundWork();

}  // namespace tendrion::remote
