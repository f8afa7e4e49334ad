/*
 * Turns a hardware model identifier into a number by scanning one table, and a number into a
 * display name through an array for 1 to 35 and a switch for some higher numbers. The two steps
 * are independent, so a listed model can still have no name. The version checks parse the
 * platform's version text again at every call; nothing is cached here.
 */
#include "common/rtcore/rtc_base/rtc_device.h"

#include <cstdlib>
#include <cstring>

#include "platform/system/device_model.h"

namespace rtc {
namespace {

struct ModelRow {
  const char* model;
  int type;
};

// Model identifiers and their numbers; several identifiers share a number.
constexpr ModelRow kModels[] = {
    {"iPhone1,1", 1},  {"iPhone1,2", 2},  {"iPhone2,1", 3},  {"iPhone3,1", 4},  {"iPhone3,3", 5},
    {"iPhone4,1", 6},  {"iPhone5,1", 7},  {"iPhone5,2", 8},  {"iPhone5,3", 9},  {"iPhone5,4", 10},
    {"iPhone6,1", 11}, {"iPhone6,2", 12}, {"iPhone7,1", 13}, {"iPhone7,2", 14}, {"iPhone8,1", 15},
    {"iPhone8,2", 16}, {"iPod1,1", 17},   {"iPod2,1", 18},   {"iPod3,1", 19},   {"iPod4,1", 20},
    {"iPod5,1", 21},   {"iPad1,1", 22},   {"iPad2,1", 23},   {"iPad2,2", 24},   {"iPad2,3", 25},
    {"iPad2,4", 26},   {"iPad2,5", 27},   {"iPad2,6", 28},   {"iPad2,7", 29},   {"iPad3,1", 30},
    {"iPad3,2", 31},   {"iPad3,3", 32},   {"iPad3,4", 33},   {"iPad3,5", 34},   {"iPad3,6", 35},
    {"iPad4,1", 38},   {"iPad4,2", 39},   {"iPad4,4", 40},   {"iPad4,5", 41},   {"iPad4,6", 42},
    {"iPad4,7", 43},   {"iPad4,8", 43},   {"iPad4,9", 43},   {"iPad5,1", 44},   {"iPad5,2", 44},
    {"iPad6,3", 45},   {"iPad6,4", 45},   {"iPad6,7", 46},   {"iPad6,8", 46},   {"iPad6,11", 36},
    {"iPad6,12", 36},  {"iPad7,1", 47},   {"iPad7,2", 47},   {"iPad7,3", 48},   {"iPad7,4", 48},
    {"iPad7,5", 37},   {"iPad7,6", 37},   {"i386", 49},      {"x86_64", 50},
};

// Indexed by number minus 1, so the order must follow the numbers in kModels: "iPhone8,2" has
// number 16 and its name sits at index 15. The 35 entries match the upper bound in
// stringForDeviceType; the two must change together.
constexpr const char* kNames[] = {
    "iPhone 1G",
    "iPhone 3G",
    "iPhone 3GS",
    "iPhone 4",
    "iPhone 4 Verizon",
    "iPhone 4S",
    "iPhone 5 (GSM)",
    "iPhone 5 (GSM+CDMA)",
    "iPhone 5C (GSM)",
    "iPhone 5C (GSM+CDMA)",
    "iPhone 5S (GSM)",
    "iPhone 5S (GSM+CDMA)",
    "iPhone 6 Plus",
    "iPhone 6",
    "iPhone 6S",
    "iPhone 6S Plus",
    "iPod Touch 1G",
    "iPod Touch 2G",
    "iPod Touch 3G",
    "iPod Touch 4G",
    "iPod Touch 5G",
    "iPad",
    "iPad 2 (WiFi)",
    "iPad 2 (GSM)",
    "iPad 2 (CDMA)",
    "iPad 2 (WiFi) 2",
    "iPad Mini (WiFi)",
    "iPad Mini (GSM)",
    "iPad Mini (GSM+CDMA)",
    "iPad 3 (WiFi)",
    "iPad 3 (GSM+CDMA)",
    "iPad 3 (GSM)",
    "iPad 4 (WiFi)",
    "iPad 4 (GSM)",
    "iPad 4 (GSM+CDMA)",
};

}  // namespace

int RTCDevice::deviceTypeForModel(const std::string& model) {
  for (const ModelRow& row : kModels) {
    if (model == row.model) return row.type;
  }
  // The table's numbers start at 1, which leaves 0 free to mean "not listed".
  return 0;
}

int RTCDevice::deviceType() { return deviceTypeForModel(platform::HardwareModel()); }

std::string RTCDevice::stringForDeviceType(int device_type) {
  if (device_type >= 1 && device_type <= 35) return kNames[device_type - 1];
  switch (device_type) {
    case 38:
      return "iPad Air (WiFi)";
    case 39:
      return "iPad Air (Cellular)";
    case 40:
      return "iPad Mini 2G (Wifi)";
    case 41:
      return "iPad Mini 2G (Cellular)";
    case 49:
      return "i386 Simulator";
    case 50:
      return "x86_64 Simulator";
    // Reached by 0, by numbers outside the table, and by listed numbers without a name: 36, 37 and
    // 43 to 48.
    default:
      return "Unknown";
  }
}

double RTCDevice::currentDeviceSystemVersion() {
  // strtod stops at the second dot, so only the major and first minor component count.
  const std::string text = platform::SystemVersionText();
  // Text without a leading number parses as 0, which makes both checks below false.
  return std::strtod(text.c_str(), nullptr);
}

// Comparing with a whole number lets the major component decide: 10.3 passes this check and fails
// the next.
bool RTCDevice::isIOS9OrLater() { return currentDeviceSystemVersion() >= 9; }
bool RTCDevice::isIOS11OrLater() { return currentDeviceSystemVersion() >= 11; }

}  // namespace rtc
