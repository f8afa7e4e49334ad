/*
 * Checks thread names and ids, using a second thread so that renaming leaves the main thread
 * alone.
 */
#include "platform/system/thread_identity.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

TEST(ThreadIdentityTest, NamesAreCutToTheKernelLimit) {
  std::thread t([] {
    SetCurrentThreadName("task_base_dispatcher");
    EXPECT_EQ(CurrentThreadName(), std::string("task_base_dispatcher").substr(0, 15));
  });
  t.join();
}

TEST(ThreadIdentityTest, ThreadsHaveDistinctIds) {
  int32_t other = 0;
  std::thread t([&] { other = CurrentThreadId(); });
  // The join orders the write to other before the reads below.
  t.join();
  EXPECT_NE(other, 0);
  EXPECT_NE(other, CurrentThreadId());
  // On Linux a process's main thread has the process id as its thread id.
  EXPECT_EQ(CurrentThreadId(), CurrentProcessId());  // the test's main thread
}

}  // namespace
}  // namespace platform
