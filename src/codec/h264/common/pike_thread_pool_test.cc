/*
 * Tests the pointer list and the shared thread pool, with a peer class that takes the pool's own
 * locks to look at its waiting list or stop a worker. The list tests use the addresses of array
 * elements as entries. The pool tests queue tasks that count their own callbacks, hold workers at
 * a gate to freeze a known state, and poll the counters from the test thread. The thread count is
 * static and cannot change while a reference is held, so a test sets it before AddReference and
 * releases its references before the fixture restores the default.
 */
#include "codec/h264/common/pike_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/h264/common/pike_non_duplicated_list.h"
#include "codec/h264/common/pike_task_thread.h"

namespace PikeCommon {

// Reaches into the pool for what a caller cannot arrange: a worker that stopped running.
class CPikeThreadPoolTestPeer {
 public:
  // Leaves the stopped worker in idle_threads_, so the pool still counts it as available. An idle
  // worker must exist, as front() is used unchecked.
  static void StopFirstIdleWorker(CPikeThreadPool* pool) {
    CPikeAutoLock lock(&pool->idle_lock_);
    pool->idle_threads_->front()->Stop();
  }
  static int32_t WaitingCount(CPikeThreadPool* pool) {
    CPikeAutoLock lock(&pool->waiting_lock_);
    return pool->waiting_tasks_->size();
  }
};

namespace {

using IntList = CPikeNonDuplicatedList<int>;

std::vector<int*> Drain(IntList* list) {
  std::vector<int*> items;
  while (!list->empty()) items.push_back(list->pop_front());
  return items;
}

TEST(PikeNonDuplicatedListTest, GrowsAtTheFiftyFirstEntryAndKeepsTheOrder) {
  // Only the addresses matter; the ints are never read and stay uninitialised.
  int values[101];
  IntList list;
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(list.push_back(&values[i]));
  EXPECT_EQ(list.size(), 51);
  EXPECT_EQ(list.capacity(), 100);
  const std::vector<int*> items = Drain(&list);
  ASSERT_EQ(items.size(), 51u);
  for (int i = 0; i < 51; ++i) EXPECT_EQ(items[i], &values[i]) << i;
  // The emptied list reuses its nodes.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(list.push_back(&values[i]));
  // 100 entries exactly fill the grown list, so a node lost while draining would force another
  // growth.
  EXPECT_EQ(list.capacity(), 100);
}

TEST(PikeNonDuplicatedListTest, RemoveReusesTheNodeAndKeepsTheRestInOrder) {
  int values[52];
  IntList list;
  EXPECT_FALSE(list.push_back(nullptr));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(list.push_back(&values[i]));
  list.remove(&values[51]);  // absent: nothing happens
  list.remove(&values[0]);   // head
  list.remove(&values[49]);  // tail of a full list
  list.remove(&values[20]);  // middle
  EXPECT_EQ(list.size(), 47);
  EXPECT_FALSE(list.contains(&values[20]));
  // 50 - 3 = 47 entries leave three free nodes, so these three fit without growing past 50.
  for (int i : {50, 51, 0}) ASSERT_TRUE(list.push_back(&values[i]));
  EXPECT_EQ(list.size(), 50);
  EXPECT_EQ(list.capacity(), 50);
  EXPECT_FALSE(list.AddUnlessPresent(&values[5]));
  EXPECT_FALSE(list.AddUnlessPresent(nullptr));

  std::vector<int*> expected;
  for (int i = 1; i < 49; ++i) {
    if (i != 20) expected.push_back(&values[i]);
  }
  // values[0] was removed from the head and added again, so it now comes last.
  for (int i : {50, 51, 0}) expected.push_back(&values[i]);
  EXPECT_EQ(Drain(&list), expected);
  EXPECT_EQ(list.pop_front(), nullptr);
}

// A task that is its own sink and counts what happens to it; it may wait at a gate.
class Gate {
 public:
  // The gate stays open, so a task arriving later passes at once; several workers may be waiting,
  // hence notify_all.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class CountingTask : public IPikeTask, public IPikeTaskSink {
 public:
  explicit CountingTask(Gate* gate = nullptr, bool with_sink = true) : gate_(gate) {
    if (with_sink) sink = this;
  }
  int32_t Perform() override {
    // Counted before the gate, so a test can see that a worker has taken the task while it is
    // still held.
    started.fetch_add(1);
    if (gate_ != nullptr) gate_->Pass();
    performed.fetch_add(1);
    return 0;
  }
  int32_t OnTaskDone() override {
    done.fetch_add(1);
    return 0;
  }
  int32_t OnTaskDropped() override {
    dropped.fetch_add(1);
    return 0;
  }

  std::atomic<int> started{0};
  std::atomic<int> performed{0};
  std::atomic<int> done{0};
  std::atomic<int> dropped{0};

 private:
  Gate* gate_;
};

// Polls until `condition` holds, for at most 5 s.
template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tested before the deadline, so one that already holds returns true without
  // sleeping.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class PikeThreadPoolTest : public ::testing::Test {
 protected:
  // Takes effect only if the test has released its references, since SetThreadNum is refused until
  // then.
  void TearDown() override { CPikeThreadPool::SetThreadNum(CPikeThreadPool::kDefaultThreadNum); }
};

TEST_F(PikeThreadPoolTest, ThreadNumIsFixedOnlyWhileNoReferenceIsHeld) {
  struct Case {
    int32_t requested;
    int32_t expected;
  };
  // Requests below 1 are raised to 1 and still return 0; the last case leaves 3 for the checks
  // below.
  for (const Case& c : {Case{0, 1}, Case{-3, 1}, Case{3, 3}}) {
    EXPECT_EQ(CPikeThreadPool::SetThreadNum(c.requested), 0);
    EXPECT_EQ(CPikeThreadPool::GetThreadNum(), c.expected) << c.requested;
  }
  CPikeThreadPool* first = CPikeThreadPool::AddReference();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CPikeThreadPool::SetThreadNum(8), -1);
  EXPECT_EQ(CPikeThreadPool::GetThreadNum(), 3);
  CPikeThreadPool* second = CPikeThreadPool::AddReference();
  EXPECT_EQ(second, first);
  first->RemoveInstance();
  EXPECT_EQ(CPikeThreadPool::SetThreadNum(8), -1);  // the second reference keeps the pool
  second->RemoveInstance();
  EXPECT_EQ(CPikeThreadPool::SetThreadNum(8), 0);
}

TEST_F(PikeThreadPoolTest, EightTasksOnFourThreadsAllRun) {
  CPikeThreadPool::SetThreadNum(4);
  CPikeThreadPool* pool = CPikeThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  Gate gate;
  std::vector<std::unique_ptr<CountingTask>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(std::make_unique<CountingTask>(&gate));
  for (auto& task : tasks) EXPECT_EQ(pool->QueueTask(task.get()), 0);
  // The first four went straight to the workers; the others wait in order.
  ASSERT_TRUE(WaitFor([&] {
    int started = 0;
    for (int i = 0; i < 4; ++i) started += tasks[i]->started.load();
    return started == 4;
  }));
  // Four of the eight are held at the gate, so 8 - 4 = 4 wait, and the count cannot change until
  // it opens.
  EXPECT_EQ(CPikeThreadPoolTestPeer::WaitingCount(pool), 4);
  EXPECT_EQ(pool->QueueTask(tasks[6].get()), -1);  // still waiting: listed once
  EXPECT_EQ(pool->QueueTask(nullptr), -1);         // nothing idle takes a null task
  EXPECT_EQ(CPikeThreadPoolTestPeer::WaitingCount(pool), 4);

  gate.Open();
  ASSERT_TRUE(WaitFor([&] {
    for (auto& task : tasks) {
      if (task->done.load() != 1) return false;
    }
    return true;
  }));
  for (auto& task : tasks) {
    EXPECT_EQ(task->performed.load(), 1);
    EXPECT_EQ(task->dropped.load(), 0);
  }
  // A task without a sink still runs.
  CountingTask silent(nullptr, /*with_sink=*/false);
  EXPECT_EQ(pool->QueueTask(&silent), 0);
  ASSERT_TRUE(WaitFor([&] { return silent.performed.load() == 1; }));
  pool->RemoveInstance();
  // Read after the last reference is gone, so no worker is left that could still report.
  EXPECT_EQ(silent.done.load(), 0);
}

TEST_F(PikeThreadPoolTest, LastReferenceDropsWaitingTasksAndWaitsForTheBusyWorker) {
  // With one worker, the gated task occupies it and the three others must wait.
  CPikeThreadPool::SetThreadNum(1);
  CPikeThreadPool* pool = CPikeThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  Gate gate;
  CountingTask running(&gate);
  CountingTask waiting[3];
  ASSERT_EQ(pool->QueueTask(&running), 0);
  ASSERT_TRUE(WaitFor([&] { return running.started.load() == 1; }));
  for (CountingTask& task : waiting) ASSERT_EQ(pool->QueueTask(&task), 0);

  // RemoveInstance blocks until the running task ends, and that needs the gate this thread opens,
  // so calling it here directly would deadlock.
  std::thread remover([pool] { pool->RemoveInstance(); });
  // The drops are seen while the gate is still closed, so they do not wait for the busy worker.
  ASSERT_TRUE(WaitFor([&] {
    for (CountingTask& task : waiting) {
      if (task.dropped.load() != 1) return false;
    }
    return true;
  }));
  gate.Open();
  remover.join();
  EXPECT_EQ(running.done.load(), 1);
  for (CountingTask& task : waiting) {
    EXPECT_EQ(task.dropped.load(), 1);
    EXPECT_EQ(task.performed.load(), 0);
    EXPECT_EQ(task.done.load(), 0);
  }
  EXPECT_EQ(CPikeThreadPool::SetThreadNum(4), 0);  // the pool is gone
}

TEST_F(PikeThreadPoolTest, TaskThatNoWorkerCanTakeIsDroppedNotLost) {
  CPikeThreadPool::SetThreadNum(1);
  CPikeThreadPool* pool = CPikeThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  CPikeThreadPoolTestPeer::StopFirstIdleWorker(pool);
  CountingTask task;
  // Queueing returns 0 although the only worker is stopped; the task's fate is reported through
  // OnTaskDropped instead.
  EXPECT_EQ(pool->QueueTask(&task), 0);
  ASSERT_TRUE(WaitFor([&] { return task.dropped.load() == 1; }));
  EXPECT_EQ(task.performed.load(), 0);
  pool->RemoveInstance();  // the stopped worker still counts as the pool's and is deleted
}

}  // namespace
}  // namespace PikeCommon
