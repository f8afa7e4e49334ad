#include "common/rtcore/rtc_base/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtc {
namespace {

constexpr int32_t kTimeoutMs = 10000;

// Counts its destruction and, when asked, keeps its own lifetime.
class TrackedTask : public QueuedTask {
 public:
  TrackedTask(std::atomic<int>* runs, std::atomic<int>* destroyed, bool owned_by_queue)
      : runs_(runs), destroyed_(destroyed), owned_by_queue_(owned_by_queue) {}
  ~TrackedTask() override { ++*destroyed_; }
  bool Run() override {
    ++*runs_;
    return owned_by_queue_;
  }

 private:
  std::atomic<int>* runs_;
  std::atomic<int>* destroyed_;
  const bool owned_by_queue_;
};

// Destroying a queue stops and joins its worker: from one of its own tasks that would wait
// for itself, so the queue refuses with the reason.
TEST(TaskQueueDeathTest, DestructionFromOneOfItsOwnTasksFires) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* queue = new TaskQueue("self_destroying");
        queue->PostTask([queue] { delete queue; });
        // Bounded, so a check that does not fire fails the test instead of hanging it.
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "a task queue cannot destroy itself");
}

TEST(TaskQueueTest, RunsInPostingOrderWithDelayedTasksWhenDue) {
  std::mutex mutex;
  std::vector<int> order;
  auto add = [&](int v) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(v);
  };
  Event done(false, false);
  {
    TaskQueue queue("OrderQueue");
    queue.PostDelayedTask([&] { add(4); }, 30);
    queue.PostDelayedTask(
        [&] {
          add(5);
          done.Set();
        },
        30);
    queue.PostDelayedTask([&] { add(3); }, 10);
    queue.PostTask([&] { add(1); });
    queue.PostTask([&] { add(2); });
    ASSERT_TRUE(done.Wait(kTimeoutMs));
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

// On a given clock a delayed task waits for that clock's time however long it really takes,
// and the clock's advance wakes the queue.
TEST(TaskQueueTest, DelayedTasksFallDueOnTheGivenClock) {
  rtcore::SimulatedClock clock;
  std::atomic<int> runs{0};
  Event ran(false, false);
  TaskQueue queue("ClockQueue", &clock);
  queue.PostDelayedTask(
      [&] {
        ++runs;
        ran.Set();
      },
      2000);
  Event barrier(false, false);
  clock.AdvanceTimeMilliseconds(1999);
  queue.PostTask([&] { barrier.Set(); });
  ASSERT_TRUE(barrier.Wait(kTimeoutMs));
  EXPECT_EQ(0, runs.load());
  clock.AdvanceTimeMilliseconds(1);
  ASSERT_TRUE(ran.Wait(kTimeoutMs));
  EXPECT_EQ(1, runs.load());
}

TEST(TaskQueueTest, CurrentIsTheRunningQueueOnlyInsideItsTasks) {
  TaskQueue queue("CurrentQueue");
  TaskQueue* seen = nullptr;
  bool is_current = false;
  Event done(false, false);
  queue.PostTask([&] {
    seen = TaskQueue::Current();
    is_current = queue.IsCurrent();
    done.Set();
  });
  ASSERT_TRUE(done.Wait(kTimeoutMs));
  EXPECT_EQ(seen, &queue);
  EXPECT_TRUE(is_current);
  EXPECT_EQ(TaskQueue::Current(), nullptr);
  EXPECT_FALSE(queue.IsCurrent());
}

TEST(TaskQueueTest, TaskReturningFalseKeepsItsOwnLifetime) {
  std::atomic<int> runs{0}, destroyed{0};
  auto* task = new TrackedTask(&runs, &destroyed, false);  // owned by this test after Run
  {
    TaskQueue queue("LifetimeQueue");
    queue.PostTask(std::unique_ptr<QueuedTask>(task));
    queue.PostTask(std::make_unique<TrackedTask>(&runs, &destroyed, true));
  }
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(destroyed.load(), 1);
  delete task;
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(TaskQueueTest, DestructionRunsWhatWasPostedAndDropsPendingDelayedTasks) {
  std::atomic<int> runs{0}, destroyed{0};
  {
    TaskQueue queue("DropQueue");
    queue.PostDelayedTask(std::make_unique<TrackedTask>(&runs, &destroyed, true), 60000);
    for (int i = 0; i < 10; ++i) {
      queue.PostTask(std::make_unique<TrackedTask>(&runs, &destroyed, true));
    }
  }
  EXPECT_EQ(runs.load(), 10);
  EXPECT_EQ(destroyed.load(), 11);  // the delayed one too, without running
}

TEST(TaskQueueTest, TasksPostedFromTasksDuringDestructionAreRunOrDestroyedNeverLeaked) {
  std::atomic<int> runs{0}, destroyed{0};
  {
    TaskQueue queue("RepostQueue");
    queue.PostTask([&] { queue.PostTask(std::make_unique<TrackedTask>(&runs, &destroyed, true)); });
  }
  EXPECT_EQ(destroyed.load(), 1);
}

// A stepped queue runs nothing by itself: its tasks run in posting order, as the queue, on the
// thread that steps it, delayed ones when due on its clock, and what a task posts in the same
// step.
TEST(TaskQueueTest, SteppedQueueRunsOnlyWhenStepped) {
  rtcore::SimulatedClock clock(1000000);
  std::unique_ptr<TaskQueue> queue = TaskQueue::CreateStepped("SteppedQueue", &clock);
  std::vector<int> order;
  std::vector<bool> current;
  auto add = [&](int v) {
    order.push_back(v);
    current.push_back(queue->IsCurrent());
  };
  queue->PostDelayedTask([&] { add(4); }, 20);
  queue->PostTask([&] {
    add(1);
    queue->PostTask([&] { add(3); });
  });
  queue->PostTask([&] { add(2); });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(queue->RunPending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue->RunPending(), 0u);
  clock.AdvanceTimeMilliseconds(19);
  EXPECT_EQ(queue->RunPending(), 0u);
  clock.AdvanceTimeMilliseconds(1);
  EXPECT_EQ(queue->RunPending(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(current, std::vector<bool>(4, true));
  EXPECT_FALSE(queue->IsCurrent());
}

// Flush returns after what was posted before it: on a worker it waits, a stepped queue runs
// it; destroying a stepped queue runs what was posted and drops delayed tasks not yet due.
TEST(TaskQueueTest, FlushAndDestructionRunWhatWasPostedOnBothKinds) {
  for (const bool stepped : {false, true}) {
    SCOPED_TRACE(stepped ? "stepped" : "worker");
    std::atomic<int> runs{0}, destroyed{0};
    {
      std::unique_ptr<TaskQueue> queue = stepped ? TaskQueue::CreateStepped("FlushQueue")
                                                 : std::make_unique<TaskQueue>("FlushQueue");
      queue->PostDelayedTask(std::make_unique<TrackedTask>(&runs, &destroyed, true), 60000);
      for (int i = 0; i < 5; ++i) {
        queue->PostTask([&runs] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          ++runs;
        });
      }
      queue->Flush();
      EXPECT_EQ(runs.load(), 5);
      for (int i = 0; i < 3; ++i) {
        queue->PostTask(std::make_unique<TrackedTask>(&runs, &destroyed, true));
      }
    }
    EXPECT_EQ(runs.load(), 8);
    EXPECT_EQ(destroyed.load(), 4);  // the delayed one without running
  }
}

}  // namespace
}  // namespace rtc
