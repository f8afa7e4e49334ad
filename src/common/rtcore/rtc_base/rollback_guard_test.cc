/*
 * Checks through a log string that leaving the scope runs the added actions in insertion order,
 * and that Dismiss drops just the actions added before it.
 */
#include "common/rtcore/rtc_base/rollback_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RollbackGuardTest, RunsUndoActionsInTheOrderAddedUnlessDismissed) {
  std::string log;
  {
    RollbackGuard guard;
    guard.Add([&] { log += "1"; });
    guard.Add([&] { log += "2"; });
    guard.Add([&] { log += "3"; });
  }
  EXPECT_EQ(log, "123");
  {
    RollbackGuard guard;
    guard.Add([&] { log += "x"; });
    guard.Dismiss();
    guard.Add([&] { log += "4"; });  // added after a dismissal: still runs
  }
  EXPECT_EQ(log, "1234");
}

}  // namespace
