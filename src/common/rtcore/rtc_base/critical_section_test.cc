#include "common/rtcore/rtc_base/critical_section.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/event.h"

namespace rtc {
namespace {

bool TryEnterFromOtherThread(CriticalSection* cs) {
  bool entered = false;
  std::thread t([&] {
    entered = cs->TryEnter();
    if (entered) cs->Leave();
  });
  t.join();
  return entered;
}

TEST(CriticalSectionTest, OwnerNestsAndTheFinalLeaveFreesIt) {
  CriticalSection cs;
  cs.Enter();
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());
  EXPECT_EQ(cs.LockQueueForTesting(), 3);
  EXPECT_FALSE(TryEnterFromOtherThread(&cs));
  cs.Leave();
  cs.Leave();
  EXPECT_FALSE(TryEnterFromOtherThread(&cs));
  cs.Leave();
  EXPECT_EQ(cs.LockQueueForTesting(), 0);
  EXPECT_TRUE(TryEnterFromOtherThread(&cs));
  EXPECT_TRUE(cs.TryEnter());  // free section
  cs.Leave();
}

TEST(CriticalSectionTest, FinalLeaveHandsTheSectionToTheSleeper) {
  CriticalSection cs;
  cs.Enter();
  cs.Enter();
  std::atomic<bool> acquired{false};
  bool nested_in_waiter = false;
  std::thread waiter([&] {
    cs.Enter();
    acquired = true;
    nested_in_waiter = cs.TryEnter();  // the new owner has depth 1 and can nest
    cs.Leave();
    cs.Leave();
  });
  // Two levels held plus one queued thread, once the waiter has finished spinning.
  while (cs.LockQueueForTesting() != 3) std::this_thread::yield();
  cs.Leave();  // nested leave: never signals
  EXPECT_FALSE(acquired.load());
  EXPECT_EQ(cs.LockQueueForTesting(), 2);
  cs.Leave();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(nested_in_waiter);
  EXPECT_EQ(cs.LockQueueForTesting(), 0);
}

TEST(CriticalSectionTest, ExcludesOtherThreads) {
  CriticalSection cs;
  int64_t counter = 0;  // plain: only the section protects it
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kRounds; ++n) {
        ScopedCriticalSection outer(&cs);
        ScopedCriticalSection inner(&cs);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  EXPECT_EQ(cs.LockQueueForTesting(), 0);
}

}  // namespace
}  // namespace rtc
