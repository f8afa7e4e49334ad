#include "api/morvo_repeating_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST(MorvoRepeatingTimerTest, FiresAtOnceOnlyWhenAsked) {
  std::atomic<int> at_once{0}, later{0};
  // A long interval: a timer that fires before it ends fired at its start.
  auto first = MorvoStartThreadTimer(60000, true, [&] { ++at_once; });
  auto second = MorvoStartThreadTimer(60000, false, [&] { ++later; });
  EXPECT_TRUE(Eventually([&] { return at_once == 1; }));
  first.reset();
  second.reset();  // stops while waiting for its first interval
  EXPECT_EQ(at_once, 1);
  EXPECT_EQ(later, 0);
}

TEST(MorvoRepeatingTimerTest, RepeatsAndMayBeDestroyedFromItsOwnHandler) {
  std::atomic<int> fired{0};
  std::unique_ptr<MorvoRepeatingTimer> timer;
  std::atomic<bool> destroyed{false};
  std::mutex mu;
  {
    std::lock_guard<std::mutex> lock(mu);
    timer = MorvoStartThreadTimer(1, false, [&] {
      if (++fired == 3) {
        {
          std::lock_guard<std::mutex> lock(mu);
          timer.reset();
        }
        // Last touch of this test's frame: the waiting test may return as soon as it sees it.
        destroyed = true;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return destroyed.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fired, 3);
}

}  // namespace
