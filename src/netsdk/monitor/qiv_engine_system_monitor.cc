/*
 * Feeds platform notifications into three places: the registered observers, the background flag in
 * the property store and last_audio_route_type_. Activity changes run through the two application
 * handlers into TellObservers and then SetBackground, while route changes come through
 * RouteListener and are reduced to a number before being compared. The observer list is guarded by
 * crit_ and the registration state by registration_mutex_, so registering never waits for an
 * observer call in progress. The platform holds plain pointers to the monitor, which is why
 * unregistering has to come before destruction.
 */
#include "netsdk/monitor/qiv_engine_system_monitor.h"

#include <algorithm>
#include <cstring>

#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "platform/system/application_state.h"
#include "platform/system/main_run_loop.h"

namespace {

constexpr char kLogPrefix[] = "QivEngine(Private)";

bool IsPort(const platform::AudioPortDescription& port, const char* type) {
  return port.port_type == type;
}

// Folds the three Bluetooth port types into one answer, so the route code treats them alike for
// inputs and outputs.
bool IsBluetooth(const platform::AudioPortDescription& port) {
  return IsPort(port, platform::kAudioSessionPortBluetoothLE) ||
         IsPort(port, platform::kAudioSessionPortBluetoothHFP) ||
         IsPort(port, platform::kAudioSessionPortBluetoothA2DP);
}

void SetBackground(bool background) {
  rtc::PropertyDatabase::Instance().SetBool(true, rtc::kPropAppBackground, background);
}

}  // namespace

// Forwards route changes to the monitor and ignores the first argument. The owner pointer is not
// counted, so the listener must be removed before the monitor goes away.
class QivEngineSystemMonitor::RouteListener : public platform::AudioSessionListener {
 public:
  explicit RouteListener(QivEngineSystemMonitor* owner) : owner_(owner) {}
  void OnRouteChange(uint32_t, const platform::AudioRouteDescription& previous_route) override {
    owner_->audioSessionRouteChanged(previous_route);
  }

 private:
  QivEngineSystemMonitor* owner_;
};

QivEngineSystemMonitor::QivEngineSystemMonitor() = default;

// Both calls do nothing when nothing is registered. They run while the members still exist,
// because the application callbacks and the route listener reach this object through plain
// pointers.
QivEngineSystemMonitor::~QivEngineSystemMonitor() {
  unRegistBackgroundNotification();
  unRegistAudioSessionRouteChangeNotification();
}

unsigned QivEngineSystemMonitor::getMonitorCount() {
  rtc::ScopedCriticalSection hold(&crit_);
  return static_cast<unsigned>(monitors_.size());
}

// Adding the same pointer twice keeps one entry. The list does not own its monitors, so a monitor
// must be removed before it is deleted. A null entry is counted by getMonitorCount but skipped by
// TellObservers.
void QivEngineSystemMonitor::setMonitor(QivRTCSdk::QivEngineDeviceMonitorIOS* monitor) {
  rtc::ScopedCriticalSection hold(&crit_);
  if (std::find(monitors_.begin(), monitors_.end(), monitor) == monitors_.end())
    monitors_.push_back(monitor);
}

// An unknown pointer leaves the list as it is. TellObservers holds the same lock during its calls,
// so once this returns on another thread no call into the removed monitor is still running.
unsigned QivEngineSystemMonitor::removeMonitor(QivRTCSdk::QivEngineDeviceMonitorIOS* monitor) {
  rtc::ScopedCriticalSection hold(&crit_);
  monitors_.erase(std::remove(monitors_.begin(), monitors_.end(), monitor), monitors_.end());
  return static_cast<unsigned>(monitors_.size());
}

void QivEngineSystemMonitor::registBackgroundNotification() {
  {
    std::lock_guard<std::mutex> hold(registration_mutex_);
    // became_active_id_ stands for both observers, with 0 meaning not registered, so a repeated
    // call adds no second pair.
    if (became_active_id_ == 0) {
      became_active_id_ = platform::AddApplicationObserver(
          platform::ApplicationEvent::kDidBecomeActive, [this] { applicationWillBecomeActive(); });
      resign_active_id_ = platform::AddApplicationObserver(
          platform::ApplicationEvent::kWillResignActive, [this] { applicationWillResignActive(); });
    }
  }
  // The observers report only later changes, so the flag needs a first value. The task captures
  // nothing and may therefore run after this object is gone. Any state other than kActive is
  // stored as background.
  platform::MainRunLoop::Shared()->PostTask([] {
    SetBackground(platform::CurrentApplicationState() != platform::ApplicationState::kActive);
  });
}

void QivEngineSystemMonitor::unRegistBackgroundNotification() {
  int64_t became_active = 0, resign_active = 0;
  {
    // Swapping the ids with 0 under the lock lets just one of two concurrent callers remove the
    // observers. The platform is then called without the lock.
    std::lock_guard<std::mutex> hold(registration_mutex_);
    std::swap(became_active, became_active_id_);
    std::swap(resign_active, resign_active_id_);
  }
  if (became_active) platform::RemoveApplicationObserver(became_active);
  if (resign_active) platform::RemoveApplicationObserver(resign_active);
}

void QivEngineSystemMonitor::registAudioSessionRouteChangeNotification() {
  std::lock_guard<std::mutex> hold(registration_mutex_);
  if (route_listener_) return;
  route_listener_ = std::make_unique<RouteListener>(this);
  platform::AudioSession::Shared()->AddListener(route_listener_.get());
}

void QivEngineSystemMonitor::unRegistAudioSessionRouteChangeNotification() {
  // Declared outside the locked block so that the listener lives until RemoveListener has
  // returned. Deleting it earlier would leave the session with a dangling pointer.
  std::unique_ptr<RouteListener> listener;
  {
    std::lock_guard<std::mutex> hold(registration_mutex_);
    listener = std::move(route_listener_);
  }
  if (listener) platform::AudioSession::Shared()->RemoveListener(listener.get());
}

void QivEngineSystemMonitor::TellObservers(bool background) {
  rtc::ScopedCriticalSection hold(&crit_);
  RTC_LOG(kLogInfo) << kLogPrefix
                    << (background ? "[v][sdk] app enter background"
                                   : "[v][sdk] app enter foreground");
  for (QivRTCSdk::QivEngineDeviceMonitorIOS* monitor : monitors_) {
    if (!monitor) continue;
    RTC_LOG(kLogInfo) << (background ? "applicationWillResignActive == monitor:"
                                     : "applicationWillBecomeActive == monitor:")
                      << static_cast<const void*>(monitor);
    monitor->OnAppStateChanged(background);
  }
}

void QivEngineSystemMonitor::applicationWillBecomeActive() {
  // Observers are called before the flag is written, here and in applicationWillResignActive. Code
  // that relies on the stored flag must not expect the new value during the observer call.
  TellObservers(false);
  SetBackground(false);
}

void QivEngineSystemMonitor::applicationWillResignActive() {
  TellObservers(true);
  SetBackground(true);
}

void QivEngineSystemMonitor::audioSessionRouteChanged(
    const platform::AudioRouteDescription& previous_route) {
  const int previous = GetRouteTypeFromRouteDescription(previous_route);
  const int current =
      GetRouteTypeFromRouteDescription(platform::AudioSession::Shared()->currentRoute());
  // Repeated reports are dropped. Going from speaker (4) to a wired headset (1) stores 1, and
  // another report whose current route is 1 then returns here.
  if (previous == current || current == last_audio_route_type_) return;
  RTC_LOG(kLogInfo) << kLogPrefix << " audioSessionRouteChanged: previousRouteType = " << previous
                    << ", currentRouteType = " << current;
  last_audio_route_type_ = current;
  // Observers are not told about routes: the pass over them that would follow calls nothing.
}

int QivEngineSystemMonitor::GetRouteTypeFromRouteDescription(
    const platform::AudioRouteDescription& route) {
  // 0 stands for the built-in microphone as well as for no recognised input. When several ports
  // are listed the last recognised one wins, and unknown ports change nothing.
  int input = 0, output = 0;
  for (const platform::AudioPortDescription& port : route.inputs) {
    if (IsPort(port, platform::kAudioSessionPortBuiltInMic))
      input = 0;
    else if (IsPort(port, platform::kAudioSessionPortHeadsetMic))
      input = 1;
    else if (IsBluetooth(port))
      input = 6;
  }
  for (const platform::AudioPortDescription& port : route.outputs) {
    if (IsPort(port, platform::kAudioSessionPortBuiltInSpeaker))
      output = 4;
    else if (IsPort(port, platform::kAudioSessionPortBuiltInReceiver))
      output = 2;
    else if (IsPort(port, platform::kAudioSessionPortHeadphones))
      output = 1;
    else if (IsBluetooth(port))
      output = 6;
  }
  if (input == output) return input;
  switch (output) {
    // A headset microphone with headphones, 1 and 1, has already returned 1 above. The built-in
    // microphone with headphones, 0 and 1, gets here and gives 3.
    case 1:
      return 3;
    case 2:
      return 2;
    case 4:
      return 4;
    case 6:
      return 5;
  }
  return 0;
}
