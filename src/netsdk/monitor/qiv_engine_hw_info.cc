/*
 * Gathers facts about the machine as texts and joins them into an indented JSON object. The class
 * keeps no state: getPlatformInfo calls the getters, adds a few fixed or platform-supplied values,
 * and passes the ordered pairs to covertJsonString, which escapes each text through QuotedText.
 */
#include "netsdk/monitor/qiv_engine_hw_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "common/rtcore/rtc_base/json_value.h"
#include "netsdk/monitor/qiv_rtc_reachability.h"
#include "platform/system/device_model.h"

namespace {

// The JSON form of one text (quoted and escaped); false when it is not valid UTF-8.
bool QuotedText(const std::string& text, std::string* out) {
  JsonValue* value = JsonNewText(text.c_str());
  if (!value) return false;
  // The written text is a separate allocation that outlives the value, so it is copied out and
  // then freed on its own.
  char* written = JsonWriteToText(value);
  JsonValueFree(value);
  if (!written) return false;
  *out = written;
  JsonFreeText(written);
  return true;
}

}  // namespace

std::string QivEngineHWInfo::getDeviceName() { return platform::HardwareModel(); }

std::string QivEngineHWInfo::getDeviceModelName() {
  utsname name{};
  return uname(&name) == 0 ? std::string(name.machine) : std::string();
}

std::string QivEngineHWInfo::getOSVersion() { return platform::SystemVersionText(); }

std::string QivEngineHWInfo::getOSName() {
  utsname name{};
  return uname(&name) == 0 ? std::string(name.sysname) : std::string();
}

std::string QivEngineHWInfo::getPhysicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, which ends up as 0 here. Widening before the multiplication
  // avoids overflow where long has 32 bits: 2097152 pages of 4096 bytes are 8589934592.
  const long long bytes =
      pages > 0 && page_size > 0 ? static_cast<long long>(pages) * page_size : 0;
  char text[32];
  snprintf(text, sizeof(text), "%lld", bytes);
  return text;
}

std::string QivEngineHWInfo::CpuTypeOfMachine(const std::string& machine) {
  if (machine == "x86_64") return "x86_64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  // Matches names such as "i386" and "i686". The size is checked first because compare throws when
  // its start lies past the end.
  if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) return "x86";
  // A prefix match, so "armv7l" counts; "arm64" was already handled above.
  if (machine.compare(0, 3, "arm") == 0) return "arm";
  return "unknow";
}

std::string QivEngineHWInfo::getCPUTypeInfo() { return CpuTypeOfMachine(getDeviceModelName()); }

bool QivEngineHWInfo::getAudioPermissionInfo() { return true; }

std::string QivEngineHWInfo::covertJsonString(
    const std::vector<std::pair<std::string, std::string>>& dict) {
  if (dict.empty()) return "{\n\n}";
  std::string text = "{\n";
  for (size_t i = 0; i < dict.size(); ++i) {
    std::string key, value;
    if (!QuotedText(dict[i].first, &key) || !QuotedText(dict[i].second, &value)) return "";
    // The last pair gets no comma, since JSON does not allow a trailing one.
    text += "  " + key + " : " + value + (i + 1 < dict.size() ? ",\n" : "\n");
  }
  return text + "}";
}

std::string QivEngineHWInfo::getPlatformInfo() {
  return covertJsonString({
      {"os_name", getOSName()},
      {"os_version", getOSVersion()},
      {"devicename", getDeviceModelName()},
      {"brand", platform::DeviceBrand()},
      {"udid", "EmptyUDID.NotReady.Try.."},
      {"access", Qiv_RTC_Reachability::getNetwrokType()},
      {"cpu_type", getCPUTypeInfo()},
      {"physical_memory", getPhysicalMemory()},
  });
}
