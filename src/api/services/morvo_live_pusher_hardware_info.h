// Application, device, CPU, memory and network-address facts for statistics, the debug
// overlay and event reports.
#ifndef API_SERVICES_MORVO_LIVE_PUSHER_HARDWARE_INFO_H_
#define API_SERVICES_MORVO_LIVE_PUSHER_HARDWARE_INFO_H_

#include <string>
#include <vector>

class MorvoLivePusherHardwareInfo {
 public:
  // One address of the interface list.
  struct InterfaceAddress {
    std::string name;
    bool up = false;
    bool ipv6 = false;
    std::string address;  // numeric text
  };

  // The application's display name, or empty.
  static std::string getAPPName();
  static float getCurrentCPU();
  static float getCurrentMemoryUsed();
  // A new UUID, canonical upper-case form.
  static std::string generateUUID();
  // The device's identifier for the application vendor as UUID text (upper case, 8-4-4-4-12).
  // This platform has none, so it is the identifier the event reports keep in the application
  // directory: the same for every call and every pusher of the application.
  static std::string getDeviceId();
  static std::string deviceString() { return getDeviceModel(); }
  static std::string getDeviceModel();
  static std::string getTerminalType();
  static std::string getSystemVersion();
  static std::string getBundleId();
  // Local Unix time in milliseconds, as "%lld".
  static std::string getTimeStamp();
  // The IPv4 address of "en0", else of "en2", else "0.0.0.0".
  static std::string getIPAddress();
  static std::string IPAddressOf(const std::vector<InterfaceAddress>& addresses);
};

#endif  // API_SERVICES_MORVO_LIVE_PUSHER_HARDWARE_INFO_H_
