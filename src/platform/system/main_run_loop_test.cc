#include "platform/system/main_run_loop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <vector>

#include "platform/system/platform_log.h"

namespace platform {
namespace {

TEST(MainRunLoopTest, ManualTimeRunsDueTasksInOrderOnTheCaller) {
  MainRunLoop loop;
  loop.SetManualTimeForTesting(true);
  std::vector<int> ran;
  loop.PostDelayedTask([&] { ran.push_back(3); }, 1000);
  loop.PostTask([&] { ran.push_back(1); });
  loop.PostTask([&] {
    ran.push_back(2);
    // Posted while running: due at 500, within the same advance.
    loop.PostDelayedTask([&] { ran.push_back(4); }, 500);
  });
  loop.AdvanceForTesting(0);
  EXPECT_EQ((std::vector<int>{1, 2}), ran);
  loop.AdvanceForTesting(999);
  EXPECT_EQ((std::vector<int>{1, 2, 4}), ran);
  loop.AdvanceForTesting(1);
  EXPECT_EQ((std::vector<int>{1, 2, 4, 3}), ran);
}

TEST(MainRunLoopTest, RealTimeRunsOnItsOwnThreadAndResetDropsWhatIsLeft) {
  MainRunLoop loop;
  std::promise<std::thread::id> ran_on;
  loop.PostTask([&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(std::this_thread::get_id(), ran_on.get_future().get());
  bool late = false;
  loop.PostDelayedTask([&] { late = true; }, 60000);
  loop.ResetForTesting();
  loop.SetManualTimeForTesting(true);
  loop.AdvanceForTesting(120000);
  EXPECT_FALSE(late);
}

#if !defined(NDEBUG)
// The test controls stop and join the loop's thread; from one of the loop's own tasks that
// join would wait for itself, so the check ends the process with the reason instead.
TEST(MainRunLoopDeathTest, AResetFromOneOfItsOwnTasksFires) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check reports through the log hook; the test shows that line on stderr.
  const platform::LogHook previous =
      platform::SetLogHook([](platform::LogLevel, const char*, int, const char*, const char* text) {
        std::fprintf(stderr, "%s\n", text);
      });
  MainRunLoop loop;
  EXPECT_DEATH(
      {
        std::promise<void> never;
        loop.PostTask([&loop] { loop.ResetForTesting(); });
        never.get_future().wait();
      },
      "stops and joins its own thread from that thread");
  platform::SetLogHook(previous);
}
#endif

}  // namespace
}  // namespace platform
