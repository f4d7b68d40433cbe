/*
 * Runs one task at a time on its own worker thread. The task's dispatcher, token and abandoned
 * flag live in a shared State. The worker holds a reference to that State, so it stays valid after
 * the runner drops it. The worker posts its end back to the user-interface thread, where Finish
 * reports it once. Cancel and the destructor set the abandoned flag, so anything the worker posts
 * later is dropped.
 */
#include "workflow/task_runner.h"

#include "datasnap/background_thread.h"

namespace tendrion::workflow {

std::atomic<int> TaskRunner::liveWorkers_{0};

void TaskRunner::Channel::Post(std::function<void()> call) const {
  state_->ui->Post([state = state_, call = std::move(call)] {
    // The posted call runs on the user-interface thread, and that thread is the only one that
    // reads or writes abandoned.
    if (!state->abandoned && !state->token.Cancelled()) call();
  });
}

const CancellationToken& TaskRunner::Channel::Token() const {
  return state_->token;
}

TaskRunner::~TaskRunner() {
  if (task_) {
    task_->token.Cancel();
    task_->abandoned = true;
  }
}

bool TaskRunner::Start(Work work, Done done) {
  if (task_) return false;
  auto state = std::make_shared<Channel::State>();
  state->ui = ui_;
  // The count goes up before the thread starts, so the worker can never be missed. If the start
  // throws, the count is undone.
  ++liveWorkers_;
  try {
    datasnap::StartBackgroundThread([this, state, work = std::move(work)] {
      TaskEnd end;
      try {
        end = work(Channel(state));
      } catch (const TaskCancelled&) {
        end = {TaskEnd::Kind::Cancelled, {}};
      } catch (const std::exception& e) {
        end = {TaskEnd::Kind::Failed, e.what()};
      } catch (...) {
        end = {TaskEnd::Kind::Failed, {}};
      }
      // The runner is alive as long as the task is not abandoned: its destructor abandons it.
      state->ui->Post([this, state, end] {
        // A task that Cancel already finished is not reported a second time.
        if (!state->abandoned) Finish(state, end);
      });
      --liveWorkers_;
    });
  } catch (...) {
    --liveWorkers_;
    throw;
  }
  // task_ and done_ are set only once the thread has started.
  task_ = std::move(state);
  done_ = std::move(done);
  return true;
}

void TaskRunner::Cancel() {
  if (!task_) return;
  task_->token.Cancel();
  // done runs now. The worker's own end, posted later, finds the task abandoned and is dropped.
  Finish(task_, {TaskEnd::Kind::Cancelled, {}});
}

void TaskRunner::Finish(const std::shared_ptr<Channel::State>& state, const TaskEnd& end) {
  state->abandoned = true;
  task_.reset();
  // done_ is moved out and task_ is cleared before done runs, so done can start the next task.
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(end);
}

}  // namespace tendrion::workflow
