#include "common/rtcore/rtc_base/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/rtcore/rtc_base/event_wrapper.h"
#include "common/rtcore/rtc_base/rw_lock_wrapper.h"
#include "common/rtcore/rtc_base/sleep.h"

namespace rtc {
namespace {

TEST(EventTest, AutoResetSetReleasesExactlyOneWaiter) {
  Event event(false, false);
  Event released(false, false);
  std::atomic<int> passed{0};
  auto wait = [&] {
    EXPECT_TRUE(event.Wait(Event::kForever));
    ++passed;
    released.Set();
  };
  std::thread a(wait), b(wait);
  event.Set();
  ASSERT_TRUE(released.Wait(Event::kForever));
  EXPECT_FALSE(event.Wait(0));  // the one set was consumed
  EXPECT_EQ(passed.load(), 1);
  event.Set();
  a.join();
  b.join();
  EXPECT_EQ(passed.load(), 2);
}

TEST(EventTest, ManualResetReleasesAllAndStaysSet) {
  Event event(true, false);
  std::thread a([&] { EXPECT_TRUE(event.Wait(Event::kForever)); });
  std::thread b([&] { EXPECT_TRUE(event.Wait(Event::kForever)); });
  event.Set();
  a.join();
  b.join();
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, ZeroWaitTakesASetOrFailsAtOnce) {
  Event event(false, true);
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
  EXPECT_FALSE(event.Wait(1));
}

TEST(EventTest, DeadlineCarriesNanosecondsIntoSeconds) {
  struct Case {
    timespec now;
    int32_t ms;
    timespec expected;
  } cases[] = {
      {{10, 0}, 1999, {11, 999000000}},
      {{10, 1000000}, 1999, {12, 0}},
      {{10, 500000000}, 1999, {12, 499000000}},
      {{10, 999999999}, 0, {10, 999999999}},
  };
  for (const Case& c : cases) {
    const timespec d = Event::DeadlineAfter(c.now, c.ms);
    EXPECT_EQ(d.tv_sec, c.expected.tv_sec) << c.now.tv_nsec << " + " << c.ms;
    EXPECT_EQ(d.tv_nsec, c.expected.tv_nsec) << c.now.tv_nsec << " + " << c.ms;
  }
}

TEST(EventWrapperTest, WaitReportsSignalledOrTimeout) {
  std::unique_ptr<rtcore::EventWrapper> event = rtcore::EventWrapper::Create();
  EXPECT_TRUE(event->Set());
  EXPECT_EQ(event->Wait(0), rtcore::kEventSignaled);
  EXPECT_EQ(event->Wait(0), rtcore::kEventTimeout);
  std::thread setter([&] { event->Set(); });
  EXPECT_EQ(event->Wait(rtcore::kEventInfinite), rtcore::kEventSignaled);
  setter.join();
}

TEST(RWLockTest, ReadersShareAndWritersExclude) {
  std::unique_ptr<rtcore::RWLockWrapper> lock = rtcore::RWLockWrapper::Create();
  ASSERT_NE(lock, nullptr);
  lock->LockRead();
  std::thread reader([&] {
    lock->LockRead();  // would block forever if readers excluded each other
    lock->UnlockRead();
  });
  reader.join();
  int value = 0;
  std::thread writer([&] {
    lock->LockWrite();
    value = 1;
    lock->UnlockWrite();
  });
  EXPECT_EQ(value, 0);  // the writer cannot pass the held read lock
  lock->UnlockRead();
  writer.join();
  EXPECT_EQ(value, 1);
}

TEST(SleepTest, IntervalSplitsSecondsAndNanoseconds) {
  const timespec t = rtcore::SleepInterval(1500);
  EXPECT_EQ(t.tv_sec, 1);
  EXPECT_EQ(t.tv_nsec, 500000000);
  rtcore::SleepMilliseconds(1);
}

}  // namespace
}  // namespace rtc
