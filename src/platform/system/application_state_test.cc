/*
 * Tests that observers fire on leaving and entering the active state, stay silent after removal,
 * and may remove themselves from inside their own callback. The state is process-wide, so the
 * fixture puts it back to active after each test.
 */
#include "platform/system/application_state.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

class ApplicationStateTest : public ::testing::Test {
 protected:
  // The callbacks capture test locals that are gone by the time this runs, so a test must remove
  // its observers before it ends.
  ~ApplicationStateTest() override { SetApplicationStateForTesting(ApplicationState::kActive); }
};

TEST_F(ApplicationStateTest, TransitionsPostTheirNotifications) {
  std::string seen;
  const ApplicationObserverId resign =
      AddApplicationObserver(ApplicationEvent::kWillResignActive, [&] { seen += "R"; });
  const ApplicationObserverId active =
      AddApplicationObserver(ApplicationEvent::kDidBecomeActive, [&] { seen += "A"; });
  EXPECT_EQ(CurrentApplicationState(), ApplicationState::kActive);
  SetApplicationStateForTesting(ApplicationState::kInactive);
  SetApplicationStateForTesting(ApplicationState::kBackground);  // not active either way
  EXPECT_EQ(CurrentApplicationState(), ApplicationState::kBackground);
  SetApplicationStateForTesting(ApplicationState::kActive);
  SetApplicationStateForTesting(ApplicationState::kActive);  // no change, no notification
  EXPECT_EQ(seen, "RA");
  RemoveApplicationObserver(resign);
  RemoveApplicationObserver(active);
  SetApplicationStateForTesting(ApplicationState::kBackground);
  EXPECT_EQ(seen, "RA");
}

TEST_F(ApplicationStateTest, ObserverMayRemoveItselfWhileNotified) {
  int calls = 0;
  ApplicationObserverId self = 0;
  // Captures self by reference because the id is known only once this call returns; the callback
  // first runs later, on the state change.
  self = AddApplicationObserver(ApplicationEvent::kWillResignActive, [&] {
    ++calls;
    RemoveApplicationObserver(self);
  });
  SetApplicationStateForTesting(ApplicationState::kInactive);
  SetApplicationStateForTesting(ApplicationState::kActive);
  // Leaves active a second time: calls would reach 2 here if the removal had not taken effect.
  SetApplicationStateForTesting(ApplicationState::kInactive);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace platform
