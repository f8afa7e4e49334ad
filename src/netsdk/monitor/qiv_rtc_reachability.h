// Turns reachability changes of the internet connection into a network kind for registered
// observers. Status numbers: 0 not reachable, 1 Wi-Fi (any non-cellular link here), 2
// cellular. Network kinds: 0 none or unknown, 2 Wi-Fi, 3 2G, 4 4G, 5 3G, 6 5G.
//
// Threads: observers are added and removed from any thread; changes arrive on the
// reachability notifier's thread and reach the observers there, in the order they were added,
// with the lock held. stopNotification (and the destructor) joins the notifier, so no call
// runs afterwards; neither may be called from inside an observer.
#ifndef NETSDK_MONITOR_QIV_RTC_REACHABILITY_H_
#define NETSDK_MONITOR_QIV_RTC_REACHABILITY_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "netsdk/monitor/device_monitor.h"

namespace platform {
class Reachability;
}

class Qiv_RTC_Reachability {
 public:
  Qiv_RTC_Reachability();
  ~Qiv_RTC_Reachability();

  Qiv_RTC_Reachability(const Qiv_RTC_Reachability&) = delete;
  Qiv_RTC_Reachability& operator=(const Qiv_RTC_Reachability&) = delete;

  void setMonitor(QivRTCSdk::DeviceMonitor* monitor);
  // The number of observers left.
  unsigned removeMonitor(QivRTCSdk::DeviceMonitor* monitor);

  // Watches a new internet reachability object; its notifier thread is started on the calling
  // thread, so it watches that thread's network namespace.
  void startNotification();
  void stopNotification();

  // Tells the observers the current status and kind; ignored unless `reachability` is the
  // watched object.
  void updateInterfaceWithReachability(const platform::Reachability* reachability);

  // The current status of a fresh internet reachability object.
  static int networkStatus();
  // "no network", "Wifi", a cellular generation ("4G", "3G HSDPA" ...) or the empty text.
  static std::string getNetwrokType();
  // The kind of a network-type text.
  static int NetworkKindFromType(const std::string& type);

 private:
  rtc::CriticalSection crit_;
  std::vector<QivRTCSdk::DeviceMonitor*> monitors_;  // in the order added
  std::mutex reachability_mutex_;
  std::unique_ptr<platform::Reachability> reachability_;
};

#endif  // NETSDK_MONITOR_QIV_RTC_REACHABILITY_H_
