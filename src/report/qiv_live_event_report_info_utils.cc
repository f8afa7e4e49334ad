/*
 * Gathers the device, application and process facts that event reports carry, largely by asking
 * the platform layer. The device identifier has the longest path: getPhoneUUID reads it from a
 * file, checks it with IsDeviceId, and otherwise makes one and hands it to StoreDeviceId. The
 * model name and the GL answer are cached for the process, while application facts are asked for
 * on each call.
 */
#include "report/qiv_live_event_report_info_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>

#include "common/pusher_support/uuid.h"
#include "platform/gl/egl_context.h"
#include "platform/system/application_info.h"
#include "platform/system/device_model.h"
#include "platform/system/paths.h"
#include "platform/system/process_usage.h"

namespace {

std::string WithoutDashes(std::string text) {
  // std::remove only moves the kept characters forward; erase then cuts the leftover tail. A UUID
  // of 36 characters becomes 32.
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

// Accepts lower-case digits only, the form getPhoneUUID stores. The cast matters because isdigit
// is undefined for negative char values.
bool IsDeviceId(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

// Writes the identifier through a private temporary file renamed into place, so a reader
// never sees half a value and the file is never readable by others.
bool StoreDeviceId(const std::string& path, const std::string& id) {
  const std::string temporary = path + ".tmp";
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, and the rename is then skipped, so an identifier already at
  // the final path is not replaced by a partial one.
  const bool written = write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
  close(fd);
  return written && rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

std::string QivLiveEventReportInfoUtils::generateUUID() {
  return WithoutDashes(avcore::CreateUuid());
}

std::string QivLiveEventReportInfoUtils::getPhoneUUID() {
  static std::mutex mutex;
  // Held over reading, creating and storing: otherwise two threads could both find no file and
  // return different identifiers. It also guards the two statics below.
  std::lock_guard<std::mutex> hold(mutex);
  const std::string path = platform::ApplicationDirectory() + "/" + kDeviceIdFileName;
  std::string stored;
  // A missing file leaves the string empty, which fails the check like damaged content does.
  // Reading one line also tolerates a trailing line break.
  std::getline(std::ifstream(path), stored);
  if (IsDeviceId(stored)) return stored;
  // An identifier that could not be stored is kept for the process, so the reports and the
  // device identifier do not change from call to call.
  static std::string unstored_path;
  static std::string unstored_id;
  // The path is compared so that another application directory does not inherit the identifier.
  // Before any failure unstored_path is empty and cannot match, since path contains at least the
  // slash and file name.
  if (path == unstored_path) return unstored_id;
  // This platform has no vendor identifier: a new random one stands for it.
  std::string id = generateUUID();
  // Without lower case IsDeviceId could reject the stored value at the next call, and the
  // identifier would keep changing.
  std::transform(id.begin(), id.end(), id.begin(),
                 [](char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); });
  if (!StoreDeviceId(path, id)) {
    unstored_path = path;
    unstored_id = id;
  }
  return id;
}

// "iPad8,1" gives "pad"; a name with neither word, such as "x86_64", counts as a phone.
std::string QivLiveEventReportInfoUtils::TerminalTypeOf(const std::string& model_name) {
  if (model_name.find("iPhone") != std::string::npos) return "phone";
  if (model_name.find("iPad") != std::string::npos) return "pad";
  return "phone";
}

std::string QivLiveEventReportInfoUtils::getTerminalType() {
  return TerminalTypeOf(getDeviceBrand());
}

std::string QivLiveEventReportInfoUtils::getDeviceModel() { return platform::HardwareModel(); }

std::string QivLiveEventReportInfoUtils::getBundleId() {
  return platform::CurrentApplicationInfo().identifier;
}

std::string QivLiveEventReportInfoUtils::getAppDisplayName() {
  const platform::ApplicationInfo info = platform::CurrentApplicationInfo();
  return info.display_name.empty() ? info.name : info.display_name;
}

std::string QivLiveEventReportInfoUtils::getAppVersion() {
  const platform::ApplicationInfo info = platform::CurrentApplicationInfo();
  return info.short_version.empty() ? info.version : info.short_version;
}

std::string QivLiveEventReportInfoUtils::getSystemVersion() {
  return platform::SystemVersionText();
}

// The device's model name; here the hardware model, read once per process.
std::string QivLiveEventReportInfoUtils::getDeviceBrand() {
  static const std::string brand = platform::HardwareModel();
  return brand;
}

std::string QivLiveEventReportInfoUtils::getOpenGLVersion() {
  // The value tells whether a context could be created, not which version it has. Being static,
  // the attempt is made once per process.
  static const std::string version = platform::EglContext::Create(nullptr) ? "3" : "0";
  return version;
}

std::string QivLiveEventReportInfoUtils::getCPUType() {
#if defined(__aarch64__)
  return "ARM64";
#elif defined(__arm__)
  return "ARM";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  // The macros describe the build, not the machine: a 32-bit build can run on 64-bit hardware, so
  // the hardware model decides.
  return platform::HardwareModel() == "x86_64" ? "x86_64" : "x86";
#else
  return "unSupport";
#endif
}

std::map<std::string, std::string> QivLiveEventReportInfoUtils::getCommomProperties() {
  // "unique_id" is new on each call, whereas "device_id" is the persistent identifier.
  return {{"unique_id", generateUUID()},  {"device_id", getPhoneUUID()}, {"app_id", getBundleId()},
          {"app_n", getAppDisplayName()}, {"app_v", getAppVersion()},    {"osn", getSystemName()},
          {"osv", getSystemVersion()},    {"brand", getDeviceBrand()},   {"den", getDeviceModel()}};
}

float QivLiveEventReportHardwareInfo::getCurrentCPU() { return platform::ProcessCpuPercent(); }

float QivLiveEventReportHardwareInfo::getCurrentMemoryUsed() {
  // Bytes become mebibytes in double before narrowing to float: 52428800 bytes give 50.
  return static_cast<float>(platform::ResidentMemoryBytes() / 1024.0 / 1024.0);
}

// Battery monitoring is never enabled on this platform.
float QivLiveEventReportHardwareInfo::getCurrentElectric() { return -1.0f; }
