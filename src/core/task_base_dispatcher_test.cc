/*
 * Checks the dispatcher's timing, bookkeeping and shutdown. Most cases use a fixture without a
 * dispatcher thread: StepTo moves a manual clock and runs one pass on the test's own thread, and
 * the queue is flushed before run counts are read. Deadlines are therefore exact to the
 * millisecond, and a blocked queue makes the backlog visible. The remaining cases cover refused
 * calls, the process-wide instance behind a queue's own looper methods, and a Start that lands in
 * the middle of a Stop.
 */
#include "core/task_base_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/core_errors.h"
#include "core/core_test_util.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "platform/system/thread_identity.h"

namespace avcore {
namespace {

using testing_util::Blocker;
using testing_util::ScopedLogCapture;

// A dispatcher without a thread on a clock stepped by hand.
class SteppedDispatcherTest : public ::testing::Test {
 protected:
  // Start creates no thread here, but without it every registration would be refused as not
  // running.
  SteppedDispatcherTest() : dispatcher_(&clock_, false) { dispatcher_.Start(); }
  // Stopped explicitly because registered loopers in dispatcher_ hold references to the queue too,
  // so dropping queue_ need not end its life.
  ~SteppedDispatcherTest() override { queue_->Stop(); }

  std::shared_ptr<DispatcherLooperId> Register(int32_t period, std::function<void()> body,
                                               bool catch_up = false) {
    return dispatcher_.RegisterLooper(queue_, period, std::move(body), RTC_FROM_HERE, catch_up);
  }
  void StepTo(int64_t now_ms) {
    clock_.SetMillis(now_ms);
    dispatcher_.DispatchDue();
  }

  // Declared before the dispatcher, which keeps a pointer to it and so must be destroyed first.
  testing_util::SteppedClock clock_;
  TaskBaseDispatcher dispatcher_;
  std::shared_ptr<SerialTaskQueue> queue_ =
      std::make_shared<SerialTaskQueue>(1, "looper_tid", nullptr, nullptr);
};

TEST_F(SteppedDispatcherTest, PostsALooperOnceItIsOverdueAndKeepsItsPhase) {
  std::atomic<int> runs{0};
  std::string thread_name;
  ASSERT_TRUE(Register(1000, [&] {
    ++runs;
    thread_name = platform::CurrentThreadName();
  }));
  StepTo(999);
  StepTo(1000);  // due, not yet overdue
  queue_->Flush(true, true);
  EXPECT_EQ(runs.load(), 0);
  // 1000 is before 1030, so one run is posted and the deadline moves to 2000, not 2030. That is
  // why 1990 posts nothing and 2035 does.
  StepTo(1030);
  queue_->Flush(true, true);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(thread_name, "looper_tid");
  StepTo(1990);
  StepTo(2035);
  queue_->Flush(true, true);
  EXPECT_EQ(runs.load(), 2);
  // The deadline stands at 3000. One run is posted, then the deadline steps over 4000 and 5000 to
  // 6000.
  StepTo(5500);  // periods missed without catch-up are not made up
  queue_->Flush(true, true);
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(SteppedDispatcherTest, SkipsPeriodsWhileARunIsInFlight) {
  std::atomic<int> runs{0};
  rtc::Event started(true, false), release(true, false);
  ASSERT_TRUE(Register(1000, [&] {
    if (++runs == 1) {
      started.Set();
      release.Wait(rtc::Event::kForever);
    }
  }));
  StepTo(1001);
  // Waits until the body is running, so the command lane is empty and a later size of 0 proves
  // that nothing more was posted.
  started.Wait(rtc::Event::kForever);
  StepTo(2001);  // skipped: next due moves to 3001
  // Exactly at the deadline nothing is overdue, so this pass neither posts nor skips, and the
  // deadline stays at 3001 for the pass at 3002.
  StepTo(3001);
  EXPECT_EQ(queue_->GetCommandTaskSize(), 0);
  release.Set();
  // Lets the first run finish and lower in_flight; otherwise the pass at 3002 would skip once
  // more.
  queue_->Flush(true, true);
  StepTo(3002);
  queue_->Flush(true, true);
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(SteppedDispatcherTest, AHeldLooperPostsNothingAndResumesOnItsBeat) {
  struct Case {
    bool catch_up;
    int64_t last_pass;  // the last pass while held, before the release at 475
  };
  // The dispatcher sleeps past held loopers: the release may come long after its last pass.
  for (const Case& c : {Case{false, 470}, Case{true, 470}, Case{false, 150}, Case{true, 150}}) {
    SCOPED_TRACE(std::string(c.catch_up ? "catch-up" : "plain") + " last pass " +
                 std::to_string(c.last_pass));
    // Each case starts again at 0, so its looper is first due at 100. The previous case's looper
    // was unregistered and cannot add runs.
    clock_.SetMillis(0);
    std::atomic<int> runs{0};
    auto id = Register(
        100, [&] { ++runs; }, c.catch_up);
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->IsHeld());
    id->Hold(true);
    EXPECT_TRUE(id->IsHeld());
    StepTo(150);
    // At 150 the held deadline moved from 100 to 200. A pass at 470 takes it on to 500, while a
    // second pass at 150 leaves it at 200.
    StepTo(c.last_pass);
    EXPECT_EQ(queue_->GetCommandTaskSize(), 0);  // nothing posted, the thread never woken
    queue_->Flush(true, true);
    EXPECT_EQ(runs.load(), 0);
    clock_.SetMillis(475);
    id->Hold(false);
    // After a last pass at 470 the deadline is 500 and this pass merely clears seen_held. After
    // one at 150 it is still 200, and seen_held makes the pass step it to 500 without posting,
    // where catch-up would otherwise have made up the runs for 200, 300 and 400.
    StepTo(480);  // the held periods are not made up, not even with catch-up
    EXPECT_EQ(queue_->GetCommandTaskSize(), 0);
    StepTo(501);  // the old beat: due at 500
    queue_->Flush(true, true);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(dispatcher_.UnregisterLooper(queue_.get(), id), kCoreOk);
  }
}

TEST_F(SteppedDispatcherTest, CatchUpMakesUpMissedPeriodsUpToTheBacklogBound) {
  Blocker blocker;
  // With the queue blocked, posted runs stay in flight and count towards the backlog bound.
  blocker.BlockOn(*queue_);
  std::atomic<int> runs{0};
  ASSERT_TRUE(Register(
      1000, [&] { ++runs; }, /*catch_up=*/true));
  // Five periods, 1000 to 5000, are overdue. Four are posted; the fifth meets a backlog of 4 *
  // 1000, over the bound of 3001, and is dropped as the deadline moves to 6500.
  StepTo(5500);
  EXPECT_EQ(queue_->GetCommandTaskSize(), 4);
  blocker.Release();
  queue_->Flush(true, true);
  EXPECT_EQ(runs.load(), 4);
}

TEST_F(SteppedDispatcherTest, SleepsUntilTheNextLooperThatIsNotHeldIsOverdue) {
  const int32_t longest = TaskBaseDispatcher::kLongestSleepMs;
  EXPECT_EQ(dispatcher_.SleepLengthMs(), longest);
  auto slow = Register(100, [] {});
  auto fast = Register(10, [] {});
  ASSERT_TRUE(slow && fast);
  // Reads and clears the wake flag as the thread would, so each step sees only the wakes it
  // caused.
  auto wake_pending = [&] { return fast->hold->signal->wake.exchange(false); };
  // Drops the wakes left by the two registrations.
  wake_pending();
  struct Step {
    const char* what;
    std::function<void()> act;
    int32_t sleep_ms;
    bool woken;  // the thread is woken at once
  };
  // Each length is the nearest deadline not held, plus 1, minus the clock. At 0 the fast looper
  // gives 10 + 1 - 0 = 11; once it is held, the slow one gives 101. At 25 the fast deadline has
  // silently moved to 30, so its release gives 30 + 1 - 25 = 6. Only a release that really ends a
  // hold wakes the thread, hence no wake for the second one. The third looper, registered at 31,
  // is due at 34 and gives 4.
  const Step steps[] = {
      {"both registered at 0", [] {}, 11, false},
      {"the fast one held", [&] { fast->Hold(true); }, 101, false},
      {"held again", [&] { fast->Hold(true); }, 101, false},
      {"its period passes", [&] { StepTo(25); }, 76, false},
      {"the slow one removed", [&] { dispatcher_.UnregisterLooper(queue_.get(), slow); }, longest,
       true},
      {"the fast one released", [&] { fast->Hold(false); }, 6, true},
      {"a pass keeps its beat", [&] { StepTo(26); }, 5, false},
      {"released again", [&] { fast->Hold(false); }, 5, false},
      {"the next beat", [&] { StepTo(31); }, 10, false},
      {"a third one registered", [&] { Register(3, [] {}); }, 4, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(dispatcher_.SleepLengthMs(), step.sleep_ms);
    EXPECT_EQ(wake_pending(), step.woken);
  }
  // The handle may outlive the dispatcher's loopers.
  EXPECT_EQ(dispatcher_.UnregisterQueue(queue_.get()), kCoreOk);
  fast->Hold(true);
  fast->Hold(false);
  // The entries are gone, so no deadline shortens the longest sleep.
  EXPECT_EQ(dispatcher_.SleepLengthMs(), longest);
}

TEST_F(SteppedDispatcherTest, UnregisteringCancelsAQueuedRun) {
  Blocker blocker;
  blocker.BlockOn(*queue_);
  std::atomic<int> runs{0};
  auto id = Register(1000, [&] { ++runs; });
  StepTo(1001);
  EXPECT_EQ(queue_->GetCommandTaskSize(), 1);
  // The run is already queued and stays there; the cancel flag makes it return before the body
  // once the blocker lets go.
  EXPECT_EQ(dispatcher_.UnregisterLooper(queue_.get(), id), kCoreOk);
  EXPECT_EQ(dispatcher_.UnregisterLooper(queue_.get(), id), kErrCoreNotFound);
  EXPECT_EQ(dispatcher_.UnregisterLooper(queue_.get(), nullptr), kErrCoreEmptyPointer);
  blocker.Release();
  queue_->Flush(true, true);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(SteppedDispatcherTest, RefusedPostLeavesNothingInFlight) {
  std::atomic<int> runs{0};
  auto other = std::make_shared<SerialTaskQueue>(1, "other_tid", nullptr, nullptr);
  auto id = dispatcher_.RegisterLooper(
      other, 1000, [&] { ++runs; }, RTC_FROM_HERE, false);
  other->Stop();  // removes loopers from the process dispatcher only; this one stays due
  // The refused post lowers in_flight again and the deadline moves to 2000, so the pass at 2001
  // tries to post once more rather than skipping.
  StepTo(1001);
  StepTo(2001);
  EXPECT_EQ(runs.load(), 0);
  // Refused posts do not remove a looper; it stays listed until it is unregistered.
  EXPECT_EQ(dispatcher_.LooperCount(), 1u);
  EXPECT_EQ(dispatcher_.UnregisterQueue(other.get()), kCoreOk);
  EXPECT_EQ(dispatcher_.LooperCount(), 0u);
}

TEST(TaskBaseDispatcherTest, RefusesBadArgumentsAndWorkWhileStopped) {
  ScopedLogCapture logs;
  TaskBaseDispatcher dispatcher(nullptr, false);
  auto queue = std::make_shared<SerialTaskQueue>(2, "q", nullptr, nullptr);
  EXPECT_FALSE(dispatcher.RegisterLooper(
      queue, 100, [] {}, RTC_FROM_HERE, false));
  // Counted before the next call, because UnregisterLooper logs the same text when stopped.
  EXPECT_EQ(logs.Count("TaskBaseDispatcher state error, running is false"), 1);
  // A handle made by hand, without a hold: id 1 matches no entry, since this dispatcher's list is
  // empty.
  auto id = std::make_shared<DispatcherLooperId>(1);
  EXPECT_EQ(dispatcher.UnregisterLooper(queue.get(), id), kErrCoreStopped);
  dispatcher.Start();
  EXPECT_FALSE(dispatcher.RegisterLooper(
      queue, 0, [] {}, RTC_FROM_HERE, false));
  EXPECT_FALSE(dispatcher.RegisterLooper(
      nullptr, 10, [] {}, RTC_FROM_HERE, false));
  EXPECT_EQ(logs.Count("register loop param err task_q="), 2);
  EXPECT_EQ(dispatcher.UnregisterLooper(nullptr, id), kErrCoreEmptyPointer);
  EXPECT_EQ(dispatcher.UnregisterLooper(queue.get(), id), kErrCoreNotFound);
  dispatcher.Stop();
  queue->Stop();
}

TEST(TaskBaseDispatcherTest, QueueLoopersRunOnTheQueueWhileAMicroCoreLives) {
  ScopedLogCapture logs;
  auto queue = std::make_shared<SerialTaskQueue>(1, "tick_tid", nullptr, nullptr);
  {
    MicroCoreHandler core;
    EXPECT_TRUE(TaskBaseDispatcher::Instance()->IsRunning());
    // Linux keeps 15 characters of the name; the thread names itself once it runs.
    testing_util::WaitUntil([] { return testing_util::ThreadExists("task_base_dispa"); });
    std::atomic<int> runs{0};
    // Waiting for the second run shows that the looper repeats, which needs the first run to have
    // lowered in_flight.
    rtc::Event ran_twice(true, false);
    auto id = queue->StartLooperTask(5, [&] {
      if (++runs == 2) ran_twice.Set();
    });
    ASSERT_TRUE(id);
    ran_twice.Wait(rtc::Event::kForever);
    EXPECT_EQ(queue->StopLooperTask(id), kCoreOk);
    EXPECT_EQ(queue->StopLooperTask(id), kErrCoreNotFound);
    EXPECT_FALSE(queue->StartLooperTask(0, [] {}));

    // Stopping the queue removes its loopers.
    auto other = std::make_shared<SerialTaskQueue>(1, "tock_tid", nullptr, nullptr);
    ASSERT_TRUE(other->StartLooperTask(1000, [] {}));
    // Compared with the count before the stop rather than a fixed number, as the instance is
    // shared by the whole process.
    const size_t before = TaskBaseDispatcher::Instance()->LooperCount();
    other->Stop();
    EXPECT_EQ(TaskBaseDispatcher::Instance()->LooperCount(), before - 1);
  }
  EXPECT_FALSE(TaskBaseDispatcher::Instance()->IsRunning());
  EXPECT_FALSE(queue->StartLooperTask(1000, [] {}));
  // The one line comes from the StartLooperTask just above, so the refusal was the stopped
  // dispatcher's.
  EXPECT_EQ(logs.Count("TaskBaseDispatcher state error, running is false"), 1);
  queue->Stop();
}

// Starts the dispatcher again from inside a Stop, once that Stop has let go of the lock and
// before it joins the thread it ended.
class RestartOnStopLog : public rtc::LogSink {
 public:
  explicit RestartOnStopLog(TaskBaseDispatcher* dispatcher) : dispatcher_(dispatcher) {
    rtc::LogLine::RegisterSink(this, rtc::kLogVerbose);
  }
  ~RestartOnStopLog() override { rtc::LogLine::UnregisterSink(this); }
  void OnLogLine(const std::string& line) override {
    // The exchange restarts once only, so a later Stop is not undone.
    if (line.find("dispatcher stop begin") != std::string::npos && !restarted_.exchange(true)) {
      dispatcher_->Start();
    }
  }

 private:
  TaskBaseDispatcher* dispatcher_;
  std::atomic<bool> restarted_{false};
};

TEST(TaskBaseDispatcherTest, StartRacingAStopGetsAThreadOfItsOwn) {
  TaskBaseDispatcher dispatcher;
  dispatcher.Start();
  rtc::Event stopped(true, false);
  std::thread stopper;
  {
    // The sink lives only in this block, so the final Stop below runs without it.
    RestartOnStopLog restart(&dispatcher);
    stopper = std::thread([&] {
      // This Stop clears the first thread's alive flag and, through the sink, Start then creates a
      // second thread with a flag of its own. The join that follows waits for the first thread,
      // which sees its flag cleared although running_ is true again.
      dispatcher.Stop();
      stopped.Set();
    });
    // The ended thread must leave although the dispatcher is running again; a bound only so
    // that a regression fails instead of hanging.
    EXPECT_TRUE(stopped.Wait(10000));
  }
  if (!stopped.Wait(0)) dispatcher.Stop();  // lets the stuck join finish
  stopper.join();
  ASSERT_TRUE(dispatcher.IsRunning());

  // The restarted dispatcher serves loopers on its new thread.
  auto queue = std::make_shared<SerialTaskQueue>(1, "restart_tid", nullptr, nullptr);
  rtc::Event ran(true, false);
  ASSERT_TRUE(dispatcher.RegisterLooper(queue, 5, [&] { ran.Set(); }, RTC_FROM_HERE, false));
  ran.Wait(rtc::Event::kForever);
  // The restart raised the user count from 0 to 1, so this single Stop is the last one and ends
  // the second thread.
  dispatcher.Stop();
  EXPECT_FALSE(dispatcher.IsRunning());
  queue->Stop();
}

}  // namespace
}  // namespace avcore
