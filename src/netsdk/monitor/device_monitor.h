// The observer interfaces that a real-time-communication engine registers with the platform
// monitors. Observers are not owned; they are called with the monitor's lock held.
#ifndef NETSDK_MONITOR_DEVICE_MONITOR_H_
#define NETSDK_MONITOR_DEVICE_MONITOR_H_

namespace QivRTCSdk {

class DeviceMonitor {
 public:
  virtual ~DeviceMonitor() = default;
  // First this (true when the network is not reachable), then the network kind.
  virtual void OnReachabilityChanged(bool not_reachable) = 0;
  virtual void OnNetworkTypeChanged(int network_kind) = 0;
};

class QivEngineDeviceMonitorIOS {
 public:
  virtual ~QivEngineDeviceMonitorIOS() = default;
  // True when the application goes to the background.
  virtual void OnAppStateChanged(bool background) = 0;
};

}  // namespace QivRTCSdk

#endif  // NETSDK_MONITOR_DEVICE_MONITOR_H_
