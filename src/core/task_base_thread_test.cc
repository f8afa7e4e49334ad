/*
 * Exercises the thread classes with queues whose Execute is a lambda from the test. Events, not
 * sleeps, bring the worker to a known point before each check. The load test also steps its own
 * clock, so that the busy share comes out exact.
 */
#include "core/task_base_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/rtcore/rtc_base/event.h"
#include "core/core_test_util.h"

namespace avbase {
namespace {

// The thread holds a bare pointer to the queue, so a fake must live until its run has ended or it
// has been removed.
class FakeQueue : public ThreadTaskInterface {
 public:
  explicit FakeQueue(std::function<void()> body) : body_(std::move(body)) {}
  void Execute() override { body_(); }

 private:
  std::function<void()> body_;
};

TEST(TaskBaseThreadTest, LoadPercentCoversThePeriodSinceThePreviousCall) {
  avcore::testing_util::SteppedClock clock;
  TaskBaseFixedThread thread("load", &clock);
  EXPECT_EQ(thread.GetLoadPercent(), -1);  // statistics off
  thread.EnableStatistics(true);
  rtc::Event up(true, false);
  FakeQueue first([&] { up.Set(); });
  thread.PostTaskQueue(&first);
  up.Wait(rtc::Event::kForever);
  // Start, and both ends of the round that ran `first`, all read time 0.
  while (clock.reads() < 3) std::this_thread::yield();
  EXPECT_EQ(thread.GetLoadPercent(), -1);  // no time has passed
  rtc::Event ran(true, false);
  FakeQueue queue([&] {
    clock.SetMicros(100000);  // 30 ms of work after 70 ms of waiting
    ran.Set();
  });
  // The next round begins at 70000, which books 70000 us as idle; the body moves the clock on,
  // which books 30000 us as busy: 30000 * 100 / 100000 = 30.
  clock.SetMicros(70000);
  ASSERT_EQ(thread.PostTaskQueue(&queue), 0);
  ran.Wait(rtc::Event::kForever);
  thread.Stop();  // joins, so the worker has booked the period
  EXPECT_EQ(thread.GetLoadPercent(), 30);
  // The call before swapped both totals to zero, and an empty period reads as unknown.
  EXPECT_EQ(thread.GetLoadPercent(), -1);
}

TEST(TaskBaseThreadTest, RemovedQueueIsNotRunAndStoppedThreadRefusesQueues) {
  TaskBaseFixedThread thread("remove");
  rtc::Event started(true, false), release(true, false), last_ran(true, false);
  std::atomic<int> removed_runs{0};
  FakeQueue blocker([&] {
    started.Set();
    release.Wait(rtc::Event::kForever);
  });
  FakeQueue removed([&] { ++removed_runs; });
  FakeQueue last([&] { last_ran.Set(); });
  thread.PostTaskQueue(&blocker);
  started.Wait(rtc::Event::kForever);
  thread.PostTaskQueue(&removed);
  // Returns at once because the worker is in `blocker`; removing `blocker` itself here would wait
  // forever, as `release` is not yet set.
  EXPECT_EQ(thread.RemoveTaskQueue(&removed), 0);
  // Queued behind the removed one, so its run proves that the worker has gone past that place.
  thread.PostTaskQueue(&last);
  release.Set();
  last_ran.Wait(rtc::Event::kForever);
  EXPECT_EQ(removed_runs.load(), 0);
  thread.Stop();
  EXPECT_EQ(thread.PostTaskQueue(&last), -1);
}

TEST(TaskBaseThreadTest, NoThreadRunsTheQueueOnTheCaller) {
  TaskBaseNoThread thread;
  std::thread::id ran_on;
  FakeQueue queue([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(thread.PostTaskQueue(&queue), 0);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(thread.PostTaskQueue(nullptr), 0);
  EXPECT_EQ(thread.GetLoadPercent(), -1);
}

}  // namespace
}  // namespace avbase
