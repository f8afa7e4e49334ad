/*
 * Watches one reachability object at a time and passes each change on to the observers as a
 * connection flag and a network kind. The notifier calls updateInterfaceWithReachability, which
 * reads the status, derives a text such as "3G HSDPA" and maps that text to a number.
 * reachability_mutex_ guards the watched object and crit_ the observer list. The static queries
 * use neither, and work without startNotification.
 */
#include "netsdk/monitor/qiv_rtc_reachability.h"

#include <algorithm>
#include <map>

#include "platform/network/radio_access.h"
#include "platform/network/reachability.h"

namespace {

int StatusNumber(platform::NetworkStatus status) {
  switch (status) {
    case platform::NetworkStatus::kReachableViaWiFi:
      return 1;
    case platform::NetworkStatus::kReachableViaWWAN:
      return 2;
    case platform::NetworkStatus::kNotReachable:
      break;
  }
  return 0;
}

// Matches the platform's technology name exactly, and an unknown name gives the empty text.
// NetworkKindFromType later looks for "2G" to "5G" inside these texts, so changing one can change
// the kind reported to observers.
std::string CellularGeneration(const std::string& technology) {
  static const std::map<std::string, std::string> kGenerations = {
      {"CTRadioAccessTechnologyGPRS", "2G GPRS"},    {"CTRadioAccessTechnologyEdge", "2G EDGE"},
      {"CTRadioAccessTechnologyWCDMA", "3G"},        {"CTRadioAccessTechnologyHSDPA", "3G HSDPA"},
      {"CTRadioAccessTechnologyHSUPA", "3G HSUPA"},  {"CTRadioAccessTechnologyCDMA1x", "2G"},
      {"CTRadioAccessTechnologyCDMAEVDORev0", "3G"}, {"CTRadioAccessTechnologyCDMAEVDORevA", "3G"},
      {"CTRadioAccessTechnologyCDMAEVDORevB", "3G"}, {"CTRadioAccessTechnologyeHRPD", "HRPD"},
      {"CTRadioAccessTechnologyLTE", "4G"},          {"CTRadioAccessTechnologyNRNSA", "5G NSA"},
      {"CTRadioAccessTechnologyNR", "5G"},
  };
  const auto found = kGenerations.find(technology);
  return found == kGenerations.end() ? std::string() : found->second;
}

}  // namespace

Qiv_RTC_Reachability::Qiv_RTC_Reachability() = default;

// Stopping comes first because the notifier's callback uses the locks and the observer list of
// this object.
Qiv_RTC_Reachability::~Qiv_RTC_Reachability() { stopNotification(); }

// A second add of the same pointer is ignored. Entries are not owned and are called without a null
// test, so a monitor must be valid until it is removed.
void Qiv_RTC_Reachability::setMonitor(QivRTCSdk::DeviceMonitor* monitor) {
  rtc::ScopedCriticalSection hold(&crit_);
  if (std::find(monitors_.begin(), monitors_.end(), monitor) == monitors_.end())
    monitors_.push_back(monitor);
}

unsigned Qiv_RTC_Reachability::removeMonitor(QivRTCSdk::DeviceMonitor* monitor) {
  rtc::ScopedCriticalSection hold(&crit_);
  monitors_.erase(std::remove(monitors_.begin(), monitors_.end(), monitor), monitors_.end());
  return static_cast<unsigned>(monitors_.size());
}

void Qiv_RTC_Reachability::startNotification() {
  std::unique_ptr<platform::Reachability> fresh =
      platform::Reachability::ReachabilityForInternetConnection();
  // Taken before the move below empties `fresh`. The callback needs this pointer to show which
  // object it speaks for.
  platform::Reachability* watched = fresh.get();
  std::unique_ptr<platform::Reachability> old;
  {
    std::lock_guard<std::mutex> hold(reachability_mutex_);
    old = std::move(reachability_);
    reachability_ = std::move(fresh);
  }
  // The old object's notifier is joined outside the lock: its callback may be waiting for it.
  old.reset();
  // Started only after the object is stored, since updateInterfaceWithReachability ignores an
  // object that is not in reachability_ and an early first change would be lost.
  watched->StartNotifier(
      [this, watched](platform::NetworkStatus) { updateInterfaceWithReachability(watched); });
}

void Qiv_RTC_Reachability::stopNotification() {
  std::unique_ptr<platform::Reachability> old;
  {
    // Only the move happens under the lock. The callback takes the same mutex, so waiting for the
    // notifier while holding it could deadlock.
    std::lock_guard<std::mutex> hold(reachability_mutex_);
    old = std::move(reachability_);
  }
  if (old) old->StopNotifier();
}

void Qiv_RTC_Reachability::updateInterfaceWithReachability(
    const platform::Reachability* reachability) {
  {
    std::lock_guard<std::mutex> hold(reachability_mutex_);
    if (!reachability || reachability != reachability_.get()) return;
  }
  const int status = StatusNumber(reachability->CurrentReachabilityStatus());
  // The kind comes from a second status reading through a fresh object, and is worked out before
  // crit_ is taken.
  const int kind = NetworkKindFromType(getNetwrokType());
  rtc::ScopedCriticalSection hold(&crit_);
  for (QivRTCSdk::DeviceMonitor* monitor : monitors_) {
    // True means that the connection is lost: status 0 gives true, 1 and 2 give false.
    monitor->OnReachabilityChanged(status == 0);
    monitor->OnNetworkTypeChanged(kind);
  }
}

int Qiv_RTC_Reachability::networkStatus() {
  return StatusNumber(
      platform::Reachability::ReachabilityForInternetConnection()->CurrentReachabilityStatus());
}

std::string Qiv_RTC_Reachability::getNetwrokType() {
  switch (networkStatus()) {
    case 0:
      return "no network";
    case 1:
      return "Wifi";
    case 2:
      return CellularGeneration(platform::CurrentRadioAccessTechnology());
  }
  return std::string();
}

int Qiv_RTC_Reachability::NetworkKindFromType(const std::string& type) {
  const auto has = [&type](const char* part) { return type.find(part) != std::string::npos; };
  // The whole-text cases come first, then the generation is searched for. "3G HSDPA" gives 5 and
  // "5G NSA" gives 6, while "HRPD" and the empty text contain no generation and give 0.
  if (type == "no network") return 0;
  if (type == "Wifi") return 2;
  if (has("2G")) return 3;
  if (has("3G")) return 5;
  if (has("4G")) return 4;
  if (has("5G")) return 6;
  return 0;
}
