// One task at a time, each on a worker thread of its own: the user-interface thread starts it,
// may cancel it, and hears of its end; the worker hands lines and boxes to the user-interface
// thread and, for a box, waits for the user's answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "workflow/cancellation.h"
#include "workflow/support_workflow.h"

namespace tendrion::workflow {

// Runs calls on the user-interface thread, in the order posted. Post is called from any thread;
// a call that cannot be delivered any more (the window is gone) is dropped.
class UiDispatcher {
 public:
  virtual ~UiDispatcher() = default;
  virtual void Post(std::function<void()> call) = 0;
};

class TaskRunner {
 public:
  using Done = std::function<void(const TaskEnd&)>;

  explicit TaskRunner(std::shared_ptr<UiDispatcher> ui) : ui_(std::move(ui)) {}
  // Cancels the running task; its worker stops at its next step on its own.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // User-interface thread. The running task ends now, as cancelled (done runs before this
  // returns); its worker sees the cancellation at its next step, and whatever it still hands
  // over is dropped.
  void Cancel();
  [[nodiscard]] bool Running() const { return task_ != nullptr; }

  // Worker threads still alive, those of cancelled tasks included.
  [[nodiscard]] static int LiveWorkers() { return liveWorkers_.load(); }

  // The worker's side: hands a call to the user-interface thread, dropped once the task is
  // cancelled.
  class Channel {
   public:
    void Post(std::function<void()> call) const;
    // Runs call on the user-interface thread and waits for its result. Throws TaskCancelled when
    // the task is cancelled first; rethrows what call threw.
    template <typename T>
    T Invoke(std::function<T()> call) const;
    [[nodiscard]] const CancellationToken& Token() const;

   private:
    friend class TaskRunner;
    struct State;
    explicit Channel(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  using Work = std::function<TaskEnd(const Channel&)>;
  // User-interface thread. Runs work on a new worker thread; done runs on the user-interface
  // thread with its end. False, and nothing runs, while another task runs.
  bool Start(Work work, Done done);

 private:
  void Finish(const std::shared_ptr<Channel::State>& state, const TaskEnd& end);

  static std::atomic<int> liveWorkers_;
  std::shared_ptr<UiDispatcher> ui_;
  std::shared_ptr<Channel::State> task_;
  Done done_;
};

struct TaskRunner::Channel::State {
  std::shared_ptr<UiDispatcher> ui;
  CancellationToken token;
  bool abandoned = false;  // user-interface thread only
};

template <typename T>
T TaskRunner::Channel::Invoke(std::function<T()> call) const {
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  auto slot = std::make_shared<Slot>();
  Post([slot, call = std::move(call)] {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        call();
        slot->value = true;
      } else {
        slot->value = call();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(slot->mutex);
      slot->failure = failure;
      slot->done = true;
    }
    slot->ready.notify_all();
  });
  std::unique_lock<std::mutex> lock(slot->mutex);
  // A call dropped after a cancellation never answers: look at the token now and then.
  while (!slot->ready.wait_for(lock, std::chrono::milliseconds(20), [&] { return slot->done; })) {
    Token().ThrowIfCancelled();
  }
  if (slot->failure) std::rethrow_exception(slot->failure);
  if constexpr (!std::is_void_v<T>) return std::move(*slot->value);
}

}  // namespace tendrion::workflow
