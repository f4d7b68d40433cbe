// Wording and time arithmetic shared by the POSIX and the Winsock socket.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "background_thread.h"
#include "errors.h"
#include "socket.h"

namespace datasnap::socket_detail {

using Clock = std::chrono::steady_clock;

// "60 s" for whole seconds, "200 ms" otherwise.
inline std::string DurationText(Millis timeout) {
  const auto ms = timeout.count();
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// "host:port", with an IPv6 literal in brackets so the port stays readable.
inline std::string HostPort(const std::string& host, std::uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Runs work(result) on a helper thread and waits for it until deadline. Returns the result, or
// nullptr when the deadline came first: the work then finishes on its own and its result is
// dropped. The system's name resolution has no time-out of its own, so this bounds it.
template <typename Result, typename Work>
std::shared_ptr<Result> RunBefore(Clock::time_point deadline, Work work) {
  struct Job {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
    Result result;
  };
  auto job = std::make_shared<Job>();
  // A std::function needs a copyable callable.
  auto shared = std::make_shared<Work>(std::move(work));
  StartBackgroundThread([job, shared] {
    try {
      (*shared)(job->result);
    } catch (...) {
      job->error = std::current_exception();
    }
    const std::lock_guard lock(job->mutex);
    job->finished = true;
    job->done.notify_all();
  });
  std::unique_lock lock(job->mutex);
  if (!job->done.wait_until(lock, deadline, [&] { return job->finished; })) return nullptr;
  if (job->error) std::rethrow_exception(job->error);
  return std::shared_ptr<Result>(job, &job->result);
}

// The addresses that resolve(flags, out) finds, or nullptr when a name's resolution outlived
// deadline. A numeric address (flags = numericOnly) needs no name service and is read at once on
// this thread; only a name goes to the helper thread.
template <typename Result, typename Resolve>
std::shared_ptr<Result> ResolveBefore(Clock::time_point deadline, int numericOnly,
                                      Resolve resolve) {
  auto numeric = std::make_shared<Result>();
  try {
    resolve(numericOnly, *numeric);
    return numeric;
  } catch (const ConnectionError&) {
    // A host name: asked below, within the deadline.
  }
  return RunBefore<Result>(deadline, [resolve](Result& out) { resolve(0, out); });
}

// Milliseconds left until deadline, at least 0, at most what a single wait call takes.
inline int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

}  // namespace datasnap::socket_detail
