// Device, application and system facts of the event reports.
#ifndef REPORT_QIV_LIVE_EVENT_REPORT_INFO_UTILS_H_
#define REPORT_QIV_LIVE_EVENT_REPORT_INFO_UTILS_H_

#include <map>
#include <string>

// Name of the file in the application directory that keeps the device identifier.
constexpr char kDeviceIdFileName[] = "eventreport.uuid";

class QivLiveEventReportInfoUtils {
 public:
  // A new UUID without dashes, upper case.
  static std::string generateUUID();
  // The persistent device identifier: 32 lower-case hexadecimal digits, kept in a file with
  // owner-only permissions in the application directory and made on first use.
  static std::string getPhoneUUID();
  // "phone" or "pad" from the device's model name ("phone" when it names neither).
  static std::string getTerminalType();
  static std::string TerminalTypeOf(const std::string& model_name);
  static std::string getDeviceModel();
  static std::string getBundleId();
  // The display name, else the bundle name, else empty.
  static std::string getAppDisplayName();
  // The short version, else the bundle version, else empty.
  static std::string getAppVersion();
  static std::string getSystemName() { return "iOS"; }
  static std::string getSystemVersion();
  static std::string getDeviceBrand();
  static std::string getDeviceManufactor() { return "Apple"; }
  // "3" when an OpenGL ES 3 context can be made, else "0"; decided once per process.
  static std::string getOpenGLVersion();
  static std::string getCPUType();
  // "unique_id", "device_id", "app_id", "app_n", "app_v", "osn", "osv", "brand", "den".
  static std::map<std::string, std::string> getCommomProperties();
};

// Process resource figures of the periodic hardware report.
class QivLiveEventReportHardwareInfo {
 public:
  static float getCurrentCPU();         // percent of one core
  static float getCurrentMemoryUsed();  // MiB resident
  static float getCurrentElectric();    // battery level; -1.0: no battery monitoring here
};

class QivLiveDeviceInfo {
 public:
  static std::string getOSName() { return QivLiveEventReportInfoUtils::getSystemName(); }
  static std::string getOSVersion() { return QivLiveEventReportInfoUtils::getSystemVersion(); }
  static std::string getDeviceModelName() { return QivLiveEventReportInfoUtils::getDeviceModel(); }
};

#endif  // REPORT_QIV_LIVE_EVENT_REPORT_INFO_UTILS_H_
