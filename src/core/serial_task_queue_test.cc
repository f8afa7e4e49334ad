/*
 * Runs the queue through posting, caps, synchronous calls, flushing, stopping and thread modes,
 * checking mostly the order in which tasks ran, the codes returned and the exact log text. Many of
 * the cases first occupy the worker with a blocker, so that what they post stays in the lanes and
 * its size can be checked without a race. They then wait for a lane size or counter that proves
 * another thread has reached the wanted point, release the blocker and flush before reading
 * results. A flush or an event wait is thus what makes plain locals written by a task readable
 * afterwards. Helper threads are joined and the events waited for before the locals that their
 * lambdas reference go out of scope.
 */
#include "core/serial_task_queue.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/core_errors.h"
#include "core/core_test_util.h"
#include "core/task_base_thread.h"
#include "core/task_queue_monitor.h"
#include "platform/system/monotonic_clock.h"
#include "platform/system/thread_identity.h"

namespace avcore {
namespace {

using testing_util::Blocker;
using testing_util::MakeTask;
using testing_util::ScopedLogCapture;
using testing_util::ThreadExists;
using testing_util::Trace;
using testing_util::WaitUntil;

// No shared thread is passed, so only the fixed and no-thread modes work here; in another mode the
// queue would have no thread and refuse its posts. The null monitor makes the queue create its
// own, which tests reach through monitor().
std::shared_ptr<SerialTaskQueue> MakeQueue(const std::string& name = "test_tid",
                                           int32_t mode = SerialTaskQueue::kThreadModeFixed) {
  return std::make_shared<SerialTaskQueue>(mode, name, nullptr, nullptr);
}

// Posts `count` tasks of `type`, each of which must be accepted.
void PostAccepted(SerialTaskQueue& queue, int32_t type, int count,
                  const std::function<void()>& body) {
  // ASSERT_EQ needs a function returning void and leaves only this helper, so after a failure the
  // calling test still goes on.
  for (int i = 0; i < count; ++i) ASSERT_EQ(queue.PostTask(MakeTask(type, body)), kCoreOk) << i;
}

TEST(SerialTaskQueueTest, RunsTasksInOrderOnItsOwnNamedThread) {
  auto queue = MakeQueue("Abc7_tid");
  Trace trace;
  std::string thread_name;
  for (int i = 0; i < 5; ++i) {
    // The index is captured by value because the task runs after the loop has moved on.
    EXPECT_EQ(queue->PostTask(MakeTask(kTaskCommand,
                                       [&, i] {
                                         trace.Add(std::to_string(i));
                                         thread_name = platform::CurrentThreadName();
                                       })),
              kCoreOk);
  }
  // Both lanes get a marker behind the posted work, so thread_name, a plain string written on the
  // worker, can be read once this returns.
  queue->Flush(true, true);
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(thread_name, "Abc7_tid");
  queue->Stop();
}

// With the worker blocked nothing leaves the data lane: 256 posts fit, and the two after them are
// refused.
TEST(SerialTaskQueueTest, RefusesTheDataTaskPastTheCapWithAThrottledWarning) {
  ScopedLogCapture logs;
  auto queue = MakeQueue();
  Blocker blocker;
  blocker.BlockOn(*queue);
  std::atomic<int> ran{0};
  PostAccepted(*queue, kTaskData, SerialTaskQueue::kDataCap, [&] { ++ran; });
  EXPECT_EQ(queue->PostTask(MakeTask(kTaskData, [&] { ++ran; })), kErrCoreRefused);
  EXPECT_EQ(queue->PostTask(MakeTask(kTaskData, [&] { ++ran; })), kErrCoreRefused);
  // The text is matched literally, including the comma that only the data variant has. Two drops
  // give one line because the second falls within 2001 ms of the first; the drop counter still
  // counts both.
  EXPECT_EQ(logs.Count(",data task queue is too long than 256, drop task:data-Test@core_test:1"),
            1);
  EXPECT_EQ(logs.Count(", total drop 1"), 1);
  EXPECT_EQ(queue->GetDataDropCount(), 2);
  EXPECT_EQ(queue->GetDataTaskSize(), SerialTaskQueue::kDataCap);
  // Commands are not bounded by the data cap.
  EXPECT_EQ(queue->PostTask(MakeTask(kTaskCommand, [] {})), kCoreOk);
  blocker.Release();
  queue->Flush(true, true);
  EXPECT_EQ(ran.load(), SerialTaskQueue::kDataCap);
  queue->Stop();
}

// Steps over the edge of the warning interval by advancing the clock by hand.
TEST(SerialTaskQueueTest, DropWarningComesAgainOnlyOnceItsIntervalHasPassed) {
  platform::ScopedFakeMonotonicClock clock;
  ScopedLogCapture logs;
  auto queue = MakeQueue();
  Blocker blocker;
  blocker.BlockOn(*queue);
  PostAccepted(*queue, kTaskData, SerialTaskQueue::kDataCap, [] {});
  // The first drop warns since none was logged before. At 2000 ms the interval of 2001 is not
  // over; 1 ms later it is, and the interval starts again, so 1000 ms after that stays silent.
  const struct {
    int64_t advance_ms;
    int warnings;
  } kDrops[] = {{0, 1}, {2000, 1}, {1, 2}, {1000, 2}};
  for (const auto& drop : kDrops) {
    clock.AdvanceMillis(drop.advance_ms);
    EXPECT_EQ(queue->PostTask(MakeTask(kTaskData, [] {})), kErrCoreRefused);
    EXPECT_EQ(logs.Count(",data task queue is too long than 256"), drop.warnings);
  }
  // The second warning reports 3 because the silent drop before it was counted too.
  EXPECT_EQ(logs.Count(", total drop 3"), 1);
  EXPECT_EQ(queue->GetDataDropCount(), 4);
  blocker.Release();
  queue->Stop();
}

// The blocker is already out of the command lane, so exactly 100000 commands fit and the next one
// is refused.
TEST(SerialTaskQueueTest, RefusesTheCommandPastTheCapAfterCountingIt) {
  ScopedLogCapture logs;
  auto queue = MakeQueue();
  Blocker blocker;
  blocker.BlockOn(*queue);
  PostAccepted(*queue, kTaskCommand, SerialTaskQueue::kCommandCap, [] {});
  EXPECT_EQ(queue->PostTask(MakeTask(kTaskCommand, [] {})), kErrCoreRefused);
  EXPECT_EQ(logs.Count("command task queue is too long than 100000, drop task:t-Test@core_test:1"
                       ", total drop 1"),
            1);
  EXPECT_EQ(queue->GetCommandDropCount(), 1);
  // The dropped command was counted as queued; it never leaves the pending count.
  EXPECT_EQ(queue->monitor()->GetPending(kTaskRowCommand), SerialTaskQueue::kCommandCap + 1);
  blocker.Release();
  queue->Stop();
}

TEST(SerialTaskQueueTest, QueueReleasedByItsOwnTaskLetsItsWorkerGo) {
  auto queue = MakeQueue("selfq_tid");
  // The task in the lane holds this box and the box holds the queue, so the two keep each other
  // alive until the task empties the box.
  auto owner = std::make_shared<std::shared_ptr<SerialTaskQueue>>(queue);
  rtc::Event ran(true, false);
  // The task drops the last reference while its queue is running it.
  queue->PostTask(MakeTask(kTaskCommand, [owner, &ran] {
    // The queue survives this line because Execute holds its own shared reference for the whole
    // run.
    owner->reset();
    ran.Set();
  }));
  queue.reset();
  ran.Wait(rtc::Event::kForever);
  // The worker cannot join itself: it is let go and ends on its own.
  WaitUntil([] { return !ThreadExists("selfq_tid"); });
}

TEST(SerialTaskQueueTest, CommandPostedBehindDataRunsBeforeTheNextDataTask) {
  auto queue = MakeQueue();
  Trace trace;
  rtc::Event first_started(true, false), release_first(true, false);
  queue->PostTask(MakeTask(kTaskData, [&] {
    trace.Add("d0");
    first_started.Set();
    release_first.Wait(rtc::Event::kForever);
  }));
  // Without this wait the command could be posted before d0 was taken and would then overtake it
  // as well.
  first_started.Wait(rtc::Event::kForever);
  for (int i = 1; i < 10; ++i) {
    queue->PostTask(MakeTask(kTaskData, [&, i] { trace.Add("d" + std::to_string(i)); }));
  }
  queue->PostTask(MakeTask(kTaskCommand, [&] { trace.Add("c"); }));
  release_first.Set();
  queue->Flush(true, true);
  auto items = trace.Items();
  ASSERT_EQ(items.size(), 11u);
  EXPECT_EQ(items[0], "d0");
  // The run loop looks at the command lane before each pick, so c passes the nine data tasks
  // queued ahead of it, though not d0, which was already running.
  EXPECT_EQ(items[1], "c");
  EXPECT_EQ(items[2], "d1");
  EXPECT_EQ(items[10], "d9");
  queue->Stop();
}

// The nested call finds that it is on the thread running the queue and calls its callable
// directly, without posting.
TEST(SerialTaskQueueTest, InvokeWaitsForTheCallableAndRunsNestedCallsInline) {
  auto queue = MakeQueue();
  std::thread::id outer_thread, inner_thread;
  bool inner_ran_before_outer_returned = false;
  queue->InvokeInternal(RTC_FROM_HERE, [&] {
    outer_thread = std::this_thread::get_id();
    bool inner_ran = false;
    // Posting and waiting here would hang: this must run inline.
    queue->InvokeInternal(RTC_FROM_HERE, [&] {
      inner_ran = true;
      inner_thread = std::this_thread::get_id();
    });
    inner_ran_before_outer_returned = inner_ran;
  });
  EXPECT_TRUE(inner_ran_before_outer_returned);
  EXPECT_NE(outer_thread, std::this_thread::get_id());
  EXPECT_EQ(inner_thread, outer_thread);
  // Both count as commands; the inline one is queued and executed at once.
  EXPECT_EQ(queue->monitor()->GetPending(kTaskRowCommand), 0);
  // A command counts as executed when the run loop takes it, before its body runs, so both counts
  // are already final when the outer call returns.
  EXPECT_EQ(queue->monitor()->GetCountDelta(kTaskRowCommand, 0), 2);
  queue->Stop();
}

TEST(SerialTaskQueueTest, StoppedQueueRefusesPostsAndInvokes) {
  ScopedLogCapture logs;
  auto queue = MakeQueue();
  queue->Stop();
  bool ran = false;
  EXPECT_EQ(queue->PostTask(MakeTask(kTaskCommand, [&] { ran = true; })), kErrCoreStopped);
  // The call returns nothing, so the log line is the only sign that the callable was skipped.
  queue->InvokeInternal(RTC_FROM_HERE, [&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(logs.Count("in SerialTaskQueue::InvokeInternal, state error, is_valid_=0"), 1);
  queue->Stop();
  EXPECT_EQ(logs.Count("serial task queue stop, is_stopped_ is true, this="), 1);
}

TEST(SerialTaskQueueTest, StopWakesACallerBlockedInInvoke) {
  auto queue = MakeQueue();
  Blocker blocker;
  blocker.BlockOn(*queue);
  std::atomic<bool> ran{false};
  std::thread caller([&] { queue->InvokeInternal(RTC_FROM_HERE, [&] { ran = true; }); });
  // The blocker has left the lane, so the 1 is the caller's task. Stopping earlier could find the
  // call not yet posted, and it would be refused instead of woken.
  WaitUntil([&] { return queue->GetCommandTaskSize() == 1; });
  // Stop needs a thread of its own: it discards the queued tasks first, which wakes the caller,
  // but then waits for the running blocker.
  std::thread stopper([&] { queue->Stop(); });
  caller.join();  // released by Stop while the blocker still runs
  EXPECT_FALSE(ran.load());
  blocker.Release();
  stopper.join();
}

TEST(SerialTaskQueueTest, QueuesCanShareOneThread) {
  auto shared = std::make_shared<avbase::TaskBaseFixedThread>("shared_thread");
  // Mode 0 is neither of the two named modes, so the queue takes the shared thread it is given.
  auto first = std::make_shared<SerialTaskQueue>(0, "first", shared, nullptr);
  auto second = std::make_shared<SerialTaskQueue>(0, "second", shared, nullptr);
  Trace trace;
  for (int i = 0; i < 3; ++i) {
    first->PostTask(MakeTask(kTaskCommand, [&] { trace.Add(platform::CurrentThreadName()); }));
    second->PostTask(MakeTask(kTaskData, [&] { trace.Add(platform::CurrentThreadName()); }));
  }
  first->Flush(true, true);
  second->Flush(true, true);
  // Only the thread names are compared, since the order between the two queues is not fixed.
  EXPECT_EQ(trace.Items(), std::vector<std::string>(6, "shared_thread"));
  first->Stop();  // leaves the shared thread running for the other queue
  second->PostTask(MakeTask(kTaskCommand, [&] { trace.Add("after"); }));
  second->Flush(true, true);
  EXPECT_EQ(trace.Items().back(), "after");
  second->Stop();
  // Stopping a queue on a shared thread only removes it from that thread, so the test has to stop
  // the thread itself.
  shared->Stop();
}

TEST(SerialTaskQueueTest, InvokeWithdrawsItsTaskWhenTheThreadRefusesTheQueue) {
  auto shared = std::make_shared<avbase::TaskBaseFixedThread>("shared");
  // A stopped thread refuses the queue after the task is already in the lane, which is the case
  // the withdrawal exists for.
  shared->Stop();
  auto queue = std::make_shared<SerialTaskQueue>(0, "shared_q", shared, nullptr);
  bool ran = false;
  {
    std::function<void()> callable = [&] { ran = true; };
    queue->InvokeInternal(RTC_FROM_HERE, callable);
  }
  // Left queued, the task would later call the destroyed callable.
  EXPECT_EQ(queue->GetCommandTaskSize(), 0);
  EXPECT_FALSE(ran);
  // A refusal clears the scheduled flag, so this post tries the thread again; with the flag left
  // set it would report success for a task that never runs.
  EXPECT_EQ(queue->PostTask(MakeTask(kTaskCommand, [] {})), kErrCoreRefused);
  queue->Stop();
}

// Flushing one lane moves the other one whole into its holding lane and brings it back when the
// flush ends.
TEST(SerialTaskQueueTest, FlushOfCommandsSetsDataAsideAndRunsItAfterwardsInOrder) {
  auto queue = MakeQueue();
  Trace trace;
  Blocker blocker;
  blocker.BlockOn(*queue);
  for (int i = 1; i <= 3; ++i) {
    queue->PostTask(MakeTask(kTaskData, [&, i] { trace.Add("d" + std::to_string(i)); }));
  }
  queue->PostTask(MakeTask(kTaskCommand, [&] { trace.Add("c1"); }));
  std::thread flusher([&] { queue->Flush(true, false); });
  // The data lane is set aside and the flush marker queued behind c1.
  WaitUntil([&] { return queue->GetDataTaskSize() == 0 && queue->GetCommandTaskSize() == 2; });
  // Both posts go to the holding lanes because a flush is in progress, so the sizes below stay at
  // 0 and 2.
  queue->PostTask(MakeTask(kTaskData, [&] { trace.Add("d4"); }));
  queue->PostTask(MakeTask(kTaskCommand, [&] { trace.Add("c2"); }));
  EXPECT_EQ(queue->GetDataTaskSize(), 0);
  EXPECT_EQ(queue->GetCommandTaskSize(), 2);
  blocker.Release();
  flusher.join();
  queue->Flush(true, true);
  // The flush ends after c1 and its marker. Both holding lanes then return under one lock, so c2
  // again runs ahead of the data, and d4 stays behind d1 to d3.
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"c1", "c2", "d1", "d2", "d3", "d4"}));
  queue->Stop();
}

TEST(SerialTaskQueueTest, DataSetAsideByAFlushStillCountsAgainstTheCap) {
  auto queue = MakeQueue();
  Blocker blocker;
  blocker.BlockOn(*queue);
  std::atomic<int> ran{0};
  PostAccepted(*queue, kTaskData, 10, [&] { ++ran; });
  std::thread flusher([&] { queue->Flush(true, false); });
  WaitUntil([&] { return queue->GetCommandTaskSize() == 1; });  // its marker
  // A flush waiting behind a slow command must not let media pile up in its holding lane.
  int accepted = 0;
  for (int i = 0; i < 2 * SerialTaskQueue::kDataCap; ++i) {
    if (queue->PostTask(MakeTask(kTaskData, [&] { ++ran; })) == kCoreOk) ++accepted;
  }
  // The cap counts the lane and its holding lane together: 10 tasks were set aside, so 246 of the
  // 512 attempts fit and 256 run in the end.
  EXPECT_EQ(accepted, SerialTaskQueue::kDataCap - 10);
  blocker.Release();
  flusher.join();
  queue->Flush(true, true);
  EXPECT_EQ(ran.load(), SerialTaskQueue::kDataCap);
  queue->Stop();
}

TEST(SerialTaskQueueTest, FlushOfAnIdleOrUnselectedQueueReturns) {
  auto queue = MakeQueue();
  queue->Flush(false, false);
  // Nothing is queued or scheduled, so no markers are placed and there is nothing to wait for.
  queue->Flush(true, true);
  // Inside a task the flush drains the queue in place instead of waiting on itself.
  Trace trace;
  queue->InvokeInternal(RTC_FROM_HERE, [&] {
    // The queue is marked as scheduled while it runs, so this post only appends; the flush on the
    // next line is what runs it.
    queue->PostTask(MakeTask(kTaskData, [&] { trace.Add("data"); }));
    queue->Flush(true, true);
    trace.Add("after flush");
  });
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"data", "after flush"}));
  queue->Stop();
}

// The inner flush cannot take the flush lock, so it moves the holding lanes behind the lanes and
// runs them itself. The data lane then reads d0, the other flush's marker, data, and running that
// marker frees the other thread.
TEST(SerialTaskQueueTest, FlushInsideATaskWhileAnotherThreadFlushesDoesNotDeadLock) {
  auto queue = MakeQueue();
  Trace trace;
  rtc::Event started(true, false), release(true, false), done(true, false);
  queue->PostTask(MakeTask(kTaskCommand, [&] {
    started.Set();
    release.Wait(rtc::Event::kForever);
    queue->PostTask(MakeTask(kTaskData, [&] { trace.Add("data"); }));
    queue->Flush(true, true);  // the other flush holds the flush lock and waits for us
    trace.Add("after flush");
    done.Set();
  }));
  started.Wait(rtc::Event::kForever);
  queue->PostTask(MakeTask(kTaskData, [&] { trace.Add("d0"); }));
  std::thread flusher([&] { queue->Flush(true, true); });
  WaitUntil([&] { return queue->GetCommandTaskSize() == 1; });  // its marker
  release.Set();
  flusher.join();
  // The other flush may return as soon as its markers have run, before "data" does, so joining it
  // is not enough to read the trace.
  done.Wait(rtc::Event::kForever);
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"d0", "data", "after flush"}));
  queue->Stop();
}

TEST(SerialTaskQueueTest, StopDuringAFlushReleasesCallsSetAsideByIt) {
  auto queue = MakeQueue();
  Blocker blocker;
  blocker.BlockOn(*queue);
  queue->PostTask(MakeTask(kTaskData, [] {}));
  std::thread flusher([&] { queue->Flush(true, true); });
  // The data lane holds the posted task and a marker, the command lane only a marker.
  WaitUntil([&] { return queue->GetCommandTaskSize() == 1 && queue->GetDataTaskSize() == 2; });
  std::atomic<bool> ran{false};
  std::thread caller([&] { queue->InvokeInternal(RTC_FROM_HERE, [&] { ran = true; }); });
  // Markers are not counted as queued, so the 1 is the call. It is counted under the queue's lock
  // just before it enters the holding lane, so a Stop from here on finds it there.
  WaitUntil([&] { return queue->monitor()->GetPending(kTaskRowCommand) == 1; });
  std::thread stopper([&] { queue->Stop(); });
  // Stop discards the markers, which lets the flush go on; the flush then sees the queue stopped
  // and releases the call it holds, so the caller wakes after it.
  flusher.join();
  caller.join();  // would wait forever for a task that can no longer run
  EXPECT_FALSE(ran.load());
  blocker.Release();
  stopper.join();
}

TEST(SerialTaskQueueTest, ClearDataTasksKeepsCommands) {
  auto queue = MakeQueue();
  Blocker blocker;
  blocker.BlockOn(*queue);
  Trace trace;
  queue->PostTask(MakeTask(kTaskData, [&] { trace.Add("d"); }));
  queue->PostTask(MakeTask(kTaskCommand, [&] { trace.Add("c"); }));
  queue->ClearDataTasks();
  EXPECT_EQ(queue->GetDataTaskSize(), 0);
  blocker.Release();
  queue->Flush(true, true);
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"c"}));
  queue->Stop();
}

TEST(SerialTaskQueueTest, WaitCurrentTaskExitFromTheQueueLogsInsteadOfHanging) {
  ScopedLogCapture logs;
  auto queue = MakeQueue();
  // The check for the queue's own thread comes before the run lock is touched, so the call logs
  // and returns.
  queue->InvokeInternal(RTC_FROM_HERE, [&] { queue->WaitCurrentTaskExit(); });
  EXPECT_EQ(logs.Count("call WaitCurrentTaskExit in task queue thread , will dead lock!!!"), 1);
  queue->Stop();
}

TEST(SerialTaskQueueTest, QueueStoppedByItsOwnTaskEndsCleanly) {
  ScopedLogCapture logs;
  auto queue = MakeQueue();
  rtc::Event done(true, false);
  queue->PostTask(MakeTask(kTaskCommand, [&] {
    // On its own worker Stop can neither join the thread nor wait for the running task, so it logs
    // both and returns; the run loop ends after this task because the queue is no longer valid.
    queue->Stop();
    done.Set();
  }));
  // The task uses the local queue by reference, so the test must not reset it before Stop has
  // returned.
  done.Wait(rtc::Event::kForever);
  EXPECT_EQ(queue->PostTask(MakeTask(kTaskCommand, [] {})), kErrCoreStopped);
  EXPECT_EQ(logs.Count("TaskBasePoolThread::PoolThread::Stop() fail."), 1);
  queue.reset();  // joins the worker that could not join itself
}

TEST(SerialTaskQueueTest, WithoutThreadPostRunsTheTaskOnTheCaller) {
  auto queue = MakeQueue("nothread", SerialTaskQueue::kThreadModeNoThread);
  std::thread::id ran_on;
  EXPECT_EQ(queue->PostTask(MakeTask(kTaskCommand, [&] { ran_on = std::this_thread::get_id(); })),
            kCoreOk);
  // A plain variable is enough, as the task has already run on this thread when the post returns.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // A task posting to its own queue runs the queue again in place.
  Trace trace;
  // Without a thread a post hands the queue over even while it is running. The inner post
  // therefore runs its task before returning, which the recursive run lock allows, and "inner"
  // comes before "outer".
  queue->PostTask(MakeTask(kTaskCommand, [&] {
    queue->PostTask(MakeTask(kTaskCommand, [&] { trace.Add("inner"); }));
    trace.Add("outer");
  }));
  EXPECT_EQ(trace.Items(), (std::vector<std::string>{"inner", "outer"}));
  queue->Stop();
}

TEST(SerialTaskQueueTest, RecordsRunAndWaitTimesInItsMonitor) {
  auto monitor = std::make_shared<TaskQueueMonitor>();
  auto queue = std::make_shared<SerialTaskQueue>(1, "mon_tid", nullptr, monitor);
  EXPECT_EQ(queue->monitor(), monitor);
  queue->PostTask(MakeTask(kTaskCommand, [] {}));
  // The run loop records a task before it takes the next one, so the command is in the monitor by
  // the time the flush returns.
  queue->Flush(true, true);
  EXPECT_GE(monitor->GetWaitCount(), 1);
  EXPECT_GE(monitor->GetLongestWait(), 0);
  // The queue stamps its times in microseconds, so this loose bound is one minute.
  EXPECT_LT(monitor->GetLongestWait(), 60 * 1000000);
  EXPECT_FALSE(monitor->GetLongestWaitingTask().empty());
  queue->Stop();
}

}  // namespace
}  // namespace avcore
