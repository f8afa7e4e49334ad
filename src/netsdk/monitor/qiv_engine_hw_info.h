// Device, operating-system, CPU, memory and network answers for a real-time-communication
// engine, and the platform-information text built from them. On this platform the model and
// machine identifier come from uname, the system name is the kernel's and the brand is the
// platform's name.
#ifndef NETSDK_MONITOR_QIV_ENGINE_HW_INFO_H_
#define NETSDK_MONITOR_QIV_ENGINE_HW_INFO_H_

#include <string>
#include <utility>
#include <vector>

class QivEngineHWInfo {
 public:
  static std::string getDeviceName();
  static std::string getDeviceModelName();
  static std::string getOSVersion();
  static std::string getOSName();
  // Physical memory in bytes, "%lld".
  static std::string getPhysicalMemory();
  // "x86", "arm", "x86_64", "arm64" or "unknow".
  static std::string getCPUTypeInfo();
  // False only when audio capture is refused; this platform asks no permission.
  static bool getAudioPermissionInfo();
  // The pairs as an indented JSON object of texts, in order; the empty text when a text is not
  // valid UTF-8.
  static std::string covertJsonString(const std::vector<std::pair<std::string, std::string>>& dict);
  // The eight keys "os_name", "os_version", "devicename", "brand", "udid", "access",
  // "cpu_type", "physical_memory".
  static std::string getPlatformInfo();

  // The CPU type text of a uname machine identifier.
  static std::string CpuTypeOfMachine(const std::string& machine);
};

#endif  // NETSDK_MONITOR_QIV_ENGINE_HW_INFO_H_
