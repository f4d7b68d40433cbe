// The task runner with a queue as the user-interface thread: the test's own thread drains it.
#include "workflow/task_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tendrion::workflow {
namespace {

using namespace std::chrono_literals;
using Kind = TaskEnd::Kind;

class QueueDispatcher final : public UiDispatcher {
 public:
  void Post(std::function<void()> call) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
    }
    posted_.notify_all();
  }
  // Runs posted calls until done() holds; false when it still does not after a generous wait.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      std::function<void()> call;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!posted_.wait_until(lock, deadline, [&] { return !calls_.empty(); })) return false;
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      call();
    }
    return true;
  }
  // Waits until at least count calls wait to be run; false when they do not come in time.
  bool AwaitQueued(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return posted_.wait_for(lock, 20s, [&] { return calls_.size() >= count; });
  }
  // Runs what has been posted so far and whatever that posts, without waiting.
  void Drain() {
    for (;;) {
      std::function<void()> call;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (calls_.empty()) return;
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      call();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> calls_;
};

// A gate the worker waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool reached = false;
  void Reach() {
    std::unique_lock<std::mutex> lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void Open() {
    const std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  void AwaitReached() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return reached; });
  }
};

struct Fixture {
  std::shared_ptr<QueueDispatcher> ui = std::make_shared<QueueDispatcher>();
  TaskRunner runner{ui};
  std::optional<TaskEnd> end;
  TaskRunner::Done Record() {
    return [this](const TaskEnd& e) { end = e; };
  }
};

TEST(TaskRunnerTest, LinesAndAnswersTravelBetweenTheThreads) {
  Fixture f;
  std::vector<std::string> shown;
  ASSERT_TRUE(f.runner.Start(
      [&](const TaskRunner::Channel& channel) {
        channel.Post([&] { shown.push_back("line"); });
        const bool yes = channel.Invoke<bool>([&] {
          shown.push_back("question");
          return true;
        });
        return TaskEnd{yes ? Kind::CloseProgram : Kind::Stay, {}};
      },
      f.Record()));
  EXPECT_TRUE(f.runner.Running());
  ASSERT_TRUE(f.ui->PumpUntil([&] { return f.end.has_value(); }));
  EXPECT_EQ(*f.end, (TaskEnd{Kind::CloseProgram, {}}));
  EXPECT_EQ(shown, (std::vector<std::string>{"line", "question"}));
  EXPECT_FALSE(f.runner.Running());
}

TEST(TaskRunnerTest, OneTaskAtATime) {
  Fixture f;
  Gate gate;
  ASSERT_TRUE(f.runner.Start(
      [&](const TaskRunner::Channel&) {
        gate.Reach();
        return TaskEnd{};
      },
      f.Record()));
  bool secondRan = false;
  EXPECT_FALSE(f.runner.Start(
      [&](const TaskRunner::Channel&) {
        secondRan = true;
        return TaskEnd{};
      },
      [](const TaskEnd&) {}));
  gate.Open();
  ASSERT_TRUE(f.ui->PumpUntil([&] { return f.end.has_value(); }));
  EXPECT_FALSE(secondRan);
  // Once it has ended, the next one starts.
  f.end.reset();
  ASSERT_TRUE(f.runner.Start(
      [](const TaskRunner::Channel&) {
        return TaskEnd{Kind::Failed, "x"};
      },
      f.Record()));
  ASSERT_TRUE(f.ui->PumpUntil([&] { return f.end.has_value(); }));
  EXPECT_EQ(*f.end, (TaskEnd{Kind::Failed, "x"}));
}

TEST(TaskRunnerTest, CancelEndsTheTaskAtOnceAndDropsWhatTheWorkerStillSends) {
  Fixture f;
  Gate gate;
  bool lateLineShown = false;
  std::atomic<bool> workerSawCancel{false};
  ASSERT_TRUE(f.runner.Start(
      [&](const TaskRunner::Channel& channel) {
        gate.Reach();  // a blocking step the worker cannot leave early
        workerSawCancel = channel.Token().Cancelled();
        channel.Post([&] { lateLineShown = true; });
        return TaskEnd{Kind::CloseProgram, {}};
      },
      f.Record()));
  gate.AwaitReached();
  f.runner.Cancel();
  // The user sees the end before the worker has left its step.
  ASSERT_TRUE(f.end.has_value());
  EXPECT_EQ(*f.end, (TaskEnd{Kind::Cancelled, {}}));
  EXPECT_FALSE(f.runner.Running());

  // A new task runs while the old worker still hangs; the old one's end changes nothing.
  std::optional<TaskEnd> second;
  Gate secondGate;
  ASSERT_TRUE(f.runner.Start(
      [&](const TaskRunner::Channel&) {
        secondGate.Reach();
        return TaskEnd{Kind::Stay, "second"};
      },
      [&](const TaskEnd& e) { second = e; }));
  gate.Open();
  secondGate.AwaitReached();
  // The old worker's late line and its end, both posted after the cancel.
  ASSERT_TRUE(f.ui->AwaitQueued(2));
  f.ui->Drain();
  EXPECT_TRUE(workerSawCancel);
  EXPECT_FALSE(lateLineShown);
  EXPECT_EQ(*f.end, (TaskEnd{Kind::Cancelled, {}}));
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(f.runner.Running());
  secondGate.Open();
  ASSERT_TRUE(f.ui->PumpUntil([&] { return second.has_value(); }));
  EXPECT_EQ(*second, (TaskEnd{Kind::Stay, "second"}));
}

TEST(TaskRunnerTest, AQuestionUnansweredAtCancelEndsTheWorkersWait) {
  Fixture f;
  std::atomic<bool> cancelledInWait{false};
  std::atomic<bool> asked{false};
  ASSERT_TRUE(f.runner.Start(
      [&](const TaskRunner::Channel& channel) {
        try {
          (void)channel.Invoke<bool>([&] {
            asked = true;
            return true;
          });
        } catch (const TaskCancelled&) {
          cancelledInWait = true;
          throw;
        }
        return TaskEnd{};
      },
      f.Record()));
  // The question is posted but never answered: the user cancels first.
  while (!cancelledInWait) {
    f.runner.Cancel();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(*f.end, (TaskEnd{Kind::Cancelled, {}}));
  f.ui->Drain();
  EXPECT_FALSE(asked);  // the box never opened
}

TEST(TaskRunnerTest, AFailureInsideTheWorkerBecomesTheTasksEnd) {
  Fixture f;
  ASSERT_TRUE(f.runner.Start(
      [](const TaskRunner::Channel& channel) -> TaskEnd {
        channel.Invoke<void>([] { throw std::runtime_error("a view failed"); });
        return {};
      },
      f.Record()));
  ASSERT_TRUE(f.ui->PumpUntil([&] { return f.end.has_value(); }));
  EXPECT_EQ(*f.end, (TaskEnd{Kind::Failed, "a view failed"}));
}

// What a task registers to run on cancel (a connection's shutdown) runs exactly once while
// registered, on the cancelling thread or at once when the task already is cancelled, and
// never after its registration has ended.
TEST(CancellationTokenTest, ActionsRunOnceWhileRegistered) {
  CancellationToken token;
  int early = 0;
  int ended = 0;
  {
    const auto registration = token.OnCancel([&] { ++ended; });
  }
  const auto registration = token.OnCancel([&] { ++early; });
  EXPECT_EQ(early, 0);

  std::thread([&] { token.Cancel(); }).join();
  token.Cancel();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(ended, 0);

  int late = 0;
  const auto lateRegistration = token.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  token.Cancel();
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace tendrion::workflow
