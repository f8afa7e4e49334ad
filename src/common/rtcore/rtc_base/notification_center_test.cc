/*
 * Switches the simulated application state and checks what a NotificationCenter forwards, recorded
 * as a string with A for becoming active and R for resigning.
 */
#include "common/rtcore/rtc_base/notification_center.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/system/application_state.h"

namespace {

class RecordingListener : public Notification {
 public:
  void OnBecomeActive() override { events += "A"; }
  void OnResignActive() override { events += "R"; }
  std::string events;
};

class NotificationCenterTest : public ::testing::Test {
 protected:
  // The application state outlives a single test, so it is put back to active for the next one.
  ~NotificationCenterTest() override {
    platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
  }
};

TEST_F(NotificationCenterTest, ForwardsOnlyWhileRegistered) {
  RecordingListener listener;
  NotificationCenter center;
  center.setNotification(&listener);
  // Besides showing that nothing arrives before registration, this leaves the application in the
  // background, so that the later switch to active is a real change.
  platform::SetApplicationStateForTesting(platform::ApplicationState::kBackground);
  EXPECT_EQ(listener.events, "");
  center.registBackgroundNotification();
  center.registBackgroundNotification();  // twice still delivers once
  platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
  platform::SetApplicationStateForTesting(platform::ApplicationState::kInactive);
  EXPECT_EQ(listener.events, "AR");
  center.unRegistBackgroundNotification();
  platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
  EXPECT_EQ(listener.events, "AR");
}

TEST_F(NotificationCenterTest, WithoutListenerOrAfterDestructionNothingIsCalled) {
  {
    NotificationCenter center;
    center.registBackgroundNotification();
    // Also leaves the state inactive, so that the switch after the center's destruction is again a
    // change that would notify observers.
    platform::SetApplicationStateForTesting(platform::ApplicationState::kInactive);  // no listener
  }
  // The destroyed center no longer observes (ASan would catch a call into it).
  platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
  // Getting here without a crash is the result being tested.
  SUCCEED();
}

}  // namespace
