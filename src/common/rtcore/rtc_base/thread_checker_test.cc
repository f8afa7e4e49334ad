/*
 * Exercises the checkers from two sides: death tests expect the fatal message when a macro is used
 * on the wrong thread, and plain tests call through the permitted paths. The death tests are built
 * only without NDEBUG, because the macros check nothing otherwise. Short-lived threads are joined
 * before the next step, which fixes who claims a checker first.
 */
#include "common/rtcore/rtc_base/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/thread.h"

namespace rtc {
namespace {

#if !defined(NDEBUG)

TEST(ThreadCheckerDeathTest, RunOnFiresOffTheOwnersThread) {
  // This style runs the statement in a freshly executed process, which matters as `owner` already
  // has a second thread running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Thread owner;
  ASSERT_TRUE(owner.Start());
  owner.Invoke<void>(RTC_FROM_HERE, [&] { RTC_DCHECK_RUN_ON(&owner); });  // on the owner: fine
  EXPECT_DEATH(RTC_DCHECK_RUN_ON(&owner), "called off the thread or queue that owns it");
  EXPECT_DEATH(RTC_DCHECK_RUN_ON_IF_SET(&owner), "called off the thread or queue that owns it");
  Thread* no_owner = nullptr;
  RTC_DCHECK_RUN_ON_IF_SET(no_owner);  // nothing to check against
  owner.Stop();
}

TEST(ThreadCheckerDeathTest, OneCallerFiresForASecondThreadInside) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SingleCallerChecker checker;
  {
    RTC_DCHECK_ONE_CALLER(checker);
    RTC_DCHECK_ONE_CALLER(checker);  // re-entry from the same thread is allowed
  }
  // The holder claims the checker before it signals, then waits on an event nobody sets, so its
  // scope is still open when the second claim is made. The stuck thread ends with the child
  // process.
  EXPECT_DEATH(
      {
        Event inside(false, false);
        std::thread holder([&] {
          RTC_DCHECK_ONE_CALLER(checker);
          inside.Set();
          Event(false, false).Wait(Event::kForever);
        });
        inside.Wait(Event::kForever);
        RTC_DCHECK_ONE_CALLER(checker);
      },
      "two callers at once");
}

TEST(ThreadCheckerDeathTest, SequenceCheckerFiresOffItsFirstCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SequenceChecker checker;
  std::thread([&] { RTC_DCHECK_RUN_ON(&checker); }).join();  // that thread owns it now
  EXPECT_DEATH(RTC_DCHECK_RUN_ON(&checker), "called off the thread or queue that owns it");
}

#endif

TEST(ThreadCheckerTest, SequenceCheckerFollowsItsOwnerAndDetach) {
  SequenceChecker checker;
  EXPECT_TRUE(checker.IsCurrent());  // the first caller takes it
  EXPECT_TRUE(checker.IsCurrent());
  bool other = true;
  std::thread([&] { other = checker.IsCurrent(); }).join();
  EXPECT_FALSE(other);
  checker.Detach();
  std::thread([&] { other = checker.IsCurrent(); }).join();
  EXPECT_TRUE(other);
  // The owner is still the joined thread's id: ownership outlasts the thread until Detach.
  EXPECT_FALSE(checker.IsCurrent());
  SequenceChecker copy(checker);  // a copy starts unowned
  EXPECT_TRUE(copy.IsCurrent());
}

TEST(ThreadCheckerTest, CallersOneAfterAnotherPass) {
  SingleCallerChecker checker;
  for (int i = 0; i < 3; ++i) {
    // Joining ends each scope before the next thread starts, so every claim finds the checker
    // free.
    std::thread([&] { RTC_DCHECK_ONE_CALLER(checker); }).join();
  }
}

}  // namespace
}  // namespace rtc
