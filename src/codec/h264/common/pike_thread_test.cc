/*
 * Tests the thread layer from the bottom up: the counting event and the processor query, then the
 * start, wake-up and stop of CPikeThread, then CPikeTaskThread handing tasks to a sink. The worker
 * side records what it does in atomics or under a mutex, and the tests that need a given number of
 * wake-ups or task ends wait on a condition variable for it. Those waits have no timeout, so a
 * lost wake-up shows as a hang and not as a failed check.
 */
#include "codec/h264/common/pike_thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/h264/common/pike_task_thread.h"
#include "codec/h264/common/pike_thread_lib.h"

namespace PikeCommon {
namespace {

// One event: the three parts kept side by side.
struct Event {
  Event() {
    PikeEventOpen(&condition);
    PikeMutexInit(&mutex);
  }
  ~Event() {
    PikeEventClose(&condition);
    PikeMutexDestroy(&mutex);
  }
  int32_t Signal() { return PikeEventSignal(&condition, &mutex, &counter); }
  int32_t Wait() { return PikeEventWait(&condition, &mutex, &counter); }
  int32_t Counter() {
    PikeMutexLock(&mutex);
    const int32_t value = counter;
    PikeMutexUnlock(&mutex);
    return value;
  }
  // Puts the counter back to 1, from which Wait blocks; at 0 or below it returns at once.
  void Rearm() {
    PikeMutexLock(&mutex);
    counter = 1;
    PikeMutexUnlock(&mutex);
  }

  PikeCondition condition;
  PikeMutex mutex;
  int32_t counter = 1;
};

TEST(PikeEventTest, SignalsBeforeTheWaitGiveOneWakeUp) {
  Event event;
  event.Signal();
  event.Signal();
  event.Signal();
  // Each signal lowers the counter by one: 1 - 3 = -2. The wait below leaves it there, so it takes
  // a re-arm before a wait blocks again.
  EXPECT_EQ(-2, event.Counter());
  EXPECT_EQ(0, event.Wait());  // returns at once
  EXPECT_EQ(-2, event.Counter());

  // Re-armed, the next wait blocks until a signal arrives from another thread.
  event.Rearm();
  struct Waiter {
    Event* event;
    std::atomic<bool> woke{false};
  } waiter{&event};
  PikeThreadHandle handle;
  ASSERT_EQ(0, PikeCreateThread(
                   &handle,
                   [](void* arg) -> void* {
                     auto* w = static_cast<Waiter*>(arg);
                     w->event->Wait();
                     w->woke.store(true);
                     return nullptr;
                   },
                   &waiter, nullptr));
  // The yields give the waiter time to block but do not guarantee it. If it is late, the signal
  // has already brought the counter to 0 and its wait returns at once, so the join does not hang.
  for (int i = 0; i < 20; ++i) sched_yield();
  EXPECT_FALSE(waiter.woke.load());
  event.Signal();
  PikeThreadJoin(handle);
  EXPECT_TRUE(waiter.woke.load());
}

TEST(PikeEventTest, WaitWithTheCounterAtZeroReturnsAtOnce) {
  Event event;
  event.counter = 0;
  EXPECT_EQ(0, event.Wait());
}

TEST(PikeThreadLibTest, LogicalProcessorCountComesFromTheAffinityMask) {
  cpu_set_t set;
  // Pid 0 asks for the calling thread's mask, so the expected count is the processors it may run
  // on, not all of the machine's.
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(set), &set));
  int32_t count = 0;
  EXPECT_EQ(0, PikeQueryLogicalProcessInfo(&count));
  EXPECT_EQ(CPU_COUNT(&set), count);
}

// Counts thread bodies and wake-ups; a wake-up can be made to wait for the test.
class CountingThread : public CPikeThread {
 public:
  explicit CountingThread(std::atomic<bool>* left = nullptr) : left_(left) {}
  // Joins here, while the overrides, mutex_ and cv_ still exist; in the base destructor the worker
  // could still be using members already destroyed.
  ~CountingThread() override { Stop(); }

  std::atomic<int> runs{0};
  std::atomic<int> bodies_left{0};
  std::atomic<int> wakeups{0};

  void WaitForWakeups(int n) {
    // HandleWakeUp counts under the same mutex, so no wake-up can slip in between the test and the
    // wait.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return wakeups.load() >= n; });
  }
  using CPikeThread::SignalEvent;

 protected:
  void Run() override {
    ++runs;
    CPikeThread::Run();
    ++bodies_left;
    // The flag lives outside the object, so it can be read after the thread has been destroyed.
    if (left_ != nullptr) left_->store(true);
  }
  void HandleWakeUp() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wakeups;
    cv_.notify_all();
  }

 private:
  std::atomic<bool>* left_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

TEST(PikeThreadTest, StartTwiceMakesOneThreadAndStopJoinsIt) {
  CountingThread thread;
  thread.Stop();  // never started: returns at once
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(0, thread.Start());
  EXPECT_EQ(0, thread.Start());
  EXPECT_TRUE(thread.IsRunning());
  thread.SignalEvent();
  // Without this wait, Stop could come before the signal is handled and the count of 1 below would
  // not be certain.
  thread.WaitForWakeups(1);
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(1, thread.runs.load());
  EXPECT_EQ(1, thread.bodies_left.load());
  EXPECT_EQ(1, thread.wakeups.load());
}

TEST(PikeThreadTest, RestartAfterStopRunsNoSpuriousWakeUp) {
  CountingThread thread;
  ASSERT_EQ(0, thread.Start());
  thread.Stop();
  ASSERT_EQ(0, thread.Start());
  thread.Stop();
  EXPECT_EQ(2, thread.runs.load());
  // Nothing called SignalEvent, so a wake-up counted here could only come from Stop or from state
  // left by the first run.
  EXPECT_EQ(0, thread.wakeups.load());
}

TEST(PikeThreadTest, DestroyingARunningThreadJoinsIt) {
  std::atomic<bool> left{false};
  auto thread = std::make_unique<CountingThread>(&left);
  ASSERT_EQ(0, thread->Start());
  EXPECT_FALSE(left.load());
  thread.reset();
  EXPECT_TRUE(left.load());  // the body had returned before the destructor did
}

// Records what a task thread reports.
class RecordingSink : public IPikeTaskThreadSink {
 public:
  int32_t OnTaskBegin(CPikeTaskThread* thread, IPikeTask* task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({true, thread, task});
    return 0;
  }
  int32_t OnTaskEnd(CPikeTaskThread* thread, IPikeTask* task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({false, thread, task});
    // Only ends notify, because WaitForEnds counts nothing else.
    cv_.notify_all();
    return 0;
  }
  struct Event {
    bool begin;
    CPikeTaskThread* thread;
    IPikeTask* task;
  };
  // `ends` is the total since the sink was made, not since the last call. The copy is made under
  // the lock, so the caller can read it while the worker goes on recording.
  std::vector<Event> WaitForEnds(size_t ends) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] {
      size_t n = 0;
      for (const Event& e : events_) n += !e.begin;
      return n >= ends;
    });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class CountingTask : public IPikeTask {
 public:
  int32_t Perform() override {
    ++performed;
    return 7;
  }
  std::atomic<int> performed{0};
};

TEST(PikeTaskThreadTest, AssignBeforeStartIsRefused) {
  RecordingSink sink;
  CountingTask task;
  CPikeTaskThread thread(&sink);
  EXPECT_EQ(CPikeTaskThread::kErrNotRunning, thread.AssignTask(&task));
  EXPECT_EQ(-1, CPikeTaskThread::kErrNotRunning);
  EXPECT_EQ(0, task.performed.load());
}

TEST(PikeTaskThreadTest, PerformsAssignedTasksBetweenBeginAndEnd) {
  RecordingSink sink;
  CountingTask task;
  CPikeTaskThread thread(&sink);
  ASSERT_EQ(0, thread.Start());
  ASSERT_EQ(0, thread.AssignTask(&task));
  // Waiting for the first end before assigning again fixes the event order: two events per
  // assignment, four in all.
  sink.WaitForEnds(1);
  ASSERT_EQ(0, thread.AssignTask(nullptr));  // wakes the thread, performs nothing
  const std::vector<RecordingSink::Event> events = sink.WaitForEnds(2);
  thread.Stop();
  ASSERT_EQ(4u, events.size());
  EXPECT_TRUE(events[0].begin);
  EXPECT_EQ(&task, events[0].task);
  EXPECT_FALSE(events[1].begin);
  EXPECT_EQ(&task, events[1].task);
  EXPECT_EQ(&thread, events[1].thread);
  EXPECT_EQ(nullptr, events[2].task);
  EXPECT_EQ(nullptr, events[3].task);
  EXPECT_EQ(1, task.performed.load());
}

TEST(PikeTaskThreadTest, ManyTasksInTurnAndDestructionWhileRunning) {
  RecordingSink sink;
  CountingTask task;
  auto thread = std::make_unique<CPikeTaskThread>(&sink);
  ASSERT_EQ(0, thread->Start());
  for (size_t i = 1; i <= 50; ++i) {
    ASSERT_EQ(0, thread->AssignTask(&task));
    sink.WaitForEnds(i);
  }
  // OnTaskEnd follows Perform, so the 50th end means all 50 runs are counted.
  EXPECT_EQ(50, task.performed.load());
  thread.reset();  // still running: stopped and joined by its destructor
}

// Reads the name of the thread that performs it.
class NameTask : public IPikeTask {
 public:
  int32_t Perform() override {
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return 0;
  }
  // Linux thread names hold at most 15 characters and a terminator; "CPikeTaskThread" fills this
  // exactly.
  char name[16] = {};
};

TEST(PikeTaskThreadTest, WorkerCarriesTheTaskThreadName) {
  char before[16] = {};
  // Read before the task thread is constructed, so a constructor that renamed its caller would be
  // noticed.
  pthread_getname_np(pthread_self(), before, sizeof(before));
  RecordingSink sink;
  NameTask task;
  CPikeTaskThread thread(&sink);
  ASSERT_EQ(0, thread.Start());
  ASSERT_EQ(0, thread.AssignTask(&task));
  sink.WaitForEnds(1);
  thread.Stop();
  EXPECT_STREQ("CPikeTaskThread", task.name);
  char after[16] = {};
  pthread_getname_np(pthread_self(), after, sizeof(after));
  EXPECT_STREQ(before, after);  // the constructing thread keeps its name
}

}  // namespace
}  // namespace PikeCommon
