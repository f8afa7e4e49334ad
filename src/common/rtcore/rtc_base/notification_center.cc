/*
 * Turns two platform application events into calls on one listener, holding an observer handle for
 * each event, where 0 means not registered.
 */
#include "common/rtcore/rtc_base/notification_center.h"

#include "platform/system/application_state.h"

NotificationCenter::~NotificationCenter() {
  // An observation left behind would call into this destroyed object.
  unRegistBackgroundNotification();
}

void NotificationCenter::registBackgroundNotification() {
  unRegistBackgroundNotification();  // registering twice would deliver every event twice
  become_active_observer_ = platform::AddApplicationObserver(
      platform::ApplicationEvent::kDidBecomeActive, [this] { applicationWillBecomeActive(); });
  resign_active_observer_ = platform::AddApplicationObserver(
      platform::ApplicationEvent::kWillResignActive, [this] { applicationWillResignActive(); });
}

void NotificationCenter::unRegistBackgroundNotification() {
  if (become_active_observer_) platform::RemoveApplicationObserver(become_active_observer_);
  if (resign_active_observer_) platform::RemoveApplicationObserver(resign_active_observer_);
  // Zeroed so that a second call does not remove the same handles again.
  become_active_observer_ = 0;
  resign_active_observer_ = 0;
}

// The listener is looked up when the event arrives, so one set after registration is still
// reached, and with none set the event is dropped.
void NotificationCenter::applicationWillBecomeActive() {
  if (notification_) notification_->OnBecomeActive();
}

void NotificationCenter::applicationWillResignActive() {
  if (notification_) notification_->OnResignActive();
}
