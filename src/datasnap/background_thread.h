// Threads that nobody waits for: a task's worker, a name resolution that may outlive its caller.
#pragma once

#include <cstddef>
#include <functional>

namespace datasnap {

// Runs work on a thread of its own and returns at once; what work throws is caught and dropped,
// so callers catch what they need themselves. std::thread::detach is not used: with mingw-w64's
// threads library a detach that meets the thread's exit can crash the program, or leave a thread
// that never runs its work. Each thread is joined instead once it has finished, by the next thread
// started here, so the caller never waits; threads still running when the program ends end with the
// process.
void StartBackgroundThread(std::function<void()> work);

// Threads started here and not yet joined: those running, and those finished since the last
// start.
[[nodiscard]] std::size_t BackgroundThreadsHeld();

}  // namespace datasnap
