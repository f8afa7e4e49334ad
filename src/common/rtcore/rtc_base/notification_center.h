// Observes the application's did-become-active and will-resign-active notifications and
// forwards them to one listener. Callbacks arrive on the thread that posts the application
// notifications; the listener must outlive the observation.
#ifndef COMMON_RTCORE_RTC_BASE_NOTIFICATION_CENTER_H_
#define COMMON_RTCORE_RTC_BASE_NOTIFICATION_CENTER_H_

#include <cstdint>

class Notification {
 public:
  virtual ~Notification() = default;
  virtual void OnBecomeActive() = 0;
  virtual void OnResignActive() = 0;
};

class NotificationCenter {
 public:
  NotificationCenter() = default;
  // Ends any observation still registered.
  ~NotificationCenter();

  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Not owned.
  void setNotification(Notification* notification) { notification_ = notification; }
  void registBackgroundNotification();
  void unRegistBackgroundNotification();

  void applicationWillBecomeActive();
  void applicationWillResignActive();

 private:
  Notification* notification_ = nullptr;
  int64_t become_active_observer_ = 0;
  int64_t resign_active_observer_ = 0;
};

#endif  // COMMON_RTCORE_RTC_BASE_NOTIFICATION_CENTER_H_
