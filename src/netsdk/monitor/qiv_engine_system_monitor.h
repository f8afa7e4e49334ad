// Watches the application becoming active or inactive and the audio route: tells registered
// observers about foreground and background and keeps the state store's "app.bBackground"
// current.
//
// Route types: 0 unknown, 1 headset, 2 receiver, 3 headphones with the built-in microphone,
// 4 speaker, 5 Bluetooth.
//
// Threads: observers are added and removed from any thread; application notifications reach
// the observers on the thread that posts them, with the lock held. Route changes arrive on the
// thread that changed the route. The destructor unregisters everything.
#ifndef NETSDK_MONITOR_QIV_ENGINE_SYSTEM_MONITOR_H_
#define NETSDK_MONITOR_QIV_ENGINE_SYSTEM_MONITOR_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "netsdk/monitor/device_monitor.h"
#include "platform/audio/audio_session.h"

class QivEngineSystemMonitor {
 public:
  QivEngineSystemMonitor();
  ~QivEngineSystemMonitor();

  QivEngineSystemMonitor(const QivEngineSystemMonitor&) = delete;
  QivEngineSystemMonitor& operator=(const QivEngineSystemMonitor&) = delete;

  unsigned getMonitorCount();
  void setMonitor(QivRTCSdk::QivEngineDeviceMonitorIOS* monitor);
  // The number of observers left.
  unsigned removeMonitor(QivRTCSdk::QivEngineDeviceMonitorIOS* monitor);

  // Observes the application notifications, then sets "app.bBackground" from the current
  // state on the main run loop.
  void registBackgroundNotification();
  void unRegistBackgroundNotification();
  void registAudioSessionRouteChangeNotification();
  void unRegistAudioSessionRouteChangeNotification();

  void applicationWillBecomeActive();
  void applicationWillResignActive();
  void audioSessionRouteChanged(const platform::AudioRouteDescription& previous_route);

  static int GetRouteTypeFromRouteDescription(const platform::AudioRouteDescription& route);
  int lastAudioRouteType() const { return last_audio_route_type_; }
  void setLastAudioRouteType(int type) { last_audio_route_type_ = type; }

 private:
  class RouteListener;
  void TellObservers(bool background);

  rtc::CriticalSection crit_;
  std::vector<QivRTCSdk::QivEngineDeviceMonitorIOS*> monitors_;  // in the order added
  std::atomic<int> last_audio_route_type_{0};
  std::mutex registration_mutex_;
  int64_t became_active_id_ = 0;
  int64_t resign_active_id_ = 0;
  std::unique_ptr<RouteListener> route_listener_;
};

#endif  // NETSDK_MONITOR_QIV_ENGINE_SYSTEM_MONITOR_H_
