// Device-type and system-version queries of the runtime. The model identifier comes from the
// platform layer (uname's machine field here, so a Linux host reports "x86_64" and maps to
// the 64-bit simulator entry); the version is the leading "major.minor" of its version text.
#ifndef COMMON_RTCORE_RTC_BASE_RTC_DEVICE_H_
#define COMMON_RTCORE_RTC_BASE_RTC_DEVICE_H_

#include <string>

namespace rtc {

class RTCDevice {
 public:
  // Number of the current model identifier in the device table; 0 when it is not listed.
  static int deviceType();
  // Number of a given identifier; 0 when it is not listed.
  static int deviceTypeForModel(const std::string& model);
  // Display name of a device-type number; "Unknown" for numbers without one.
  static std::string stringForDeviceType(int device_type);
  // "11.2.5" gives 11.2.
  static double currentDeviceSystemVersion();
  static bool isIOS9OrLater();
  static bool isIOS11OrLater();
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_RTC_DEVICE_H_
