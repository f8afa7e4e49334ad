/*
 * Builds the string tables that event reports carry and formats the local time and zone for them.
 * The shared instance fixes its session id and zone text at construction. The common and once
 * tables are filled on first request under mutex_ and handed out as copies, while the hardware
 * values are read afresh on each call without the lock.
 */
#include "report/qiv_live_event_report_common_params.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/pusher_support/uuid.h"
#include "common/rtcore/rtc_base/sdk_version.h"
#include "report/qiv_live_event_report_info_utils.h"

namespace {

// Seconds east of UTC as in force now, so daylight saving time is included.
int32_t LocalUtcOffsetSeconds() {
  const time_t now = time(nullptr);
  tm parts{};
  localtime_r(&now, &parts);
  return static_cast<int32_t>(parts.tm_gmtoff);
}

}  // namespace

QivLiveEventReportCommonParams& QivLiveEventReportCommonParams::shared() {
  static QivLiveEventReportCommonParams params;
  return params;
}

// The zone is taken once; a change of the system's zone later in the process does not reach the
// reports.
QivLiveEventReportCommonParams::QivLiveEventReportCommonParams()
    : sessionId_(createUUID()), zone_(TimeZoneText(LocalUtcOffsetSeconds())) {}

std::string QivLiveEventReportCommonParams::createUUID() { return avcore::CreateUuid(); }

// The zone is described as "GMT+8", "GMT-3:30", "GMT" (the mobile OS's form); only two
// characters after "GMT" are kept, so GMT+10 reads "UTC+1".
std::string QivLiveEventReportCommonParams::TimeZoneText(int32_t offset_seconds) {
  std::string description = "GMT";
  if (offset_seconds != 0) {
    // The sign is printed separately because division and remainder of a negative offset would
    // both be negative: -12600 seconds become 210 minutes and print as "-3:30".
    const int32_t minutes = std::abs(offset_seconds) / 60;
    char text[16];
    if (minutes % 60) {
      snprintf(text, sizeof(text), "%c%d:%02d", offset_seconds < 0 ? '-' : '+', minutes / 60,
               minutes % 60);
    } else {
      snprintf(text, sizeof(text), "%c%d", offset_seconds < 0 ? '-' : '+', minutes / 60);
    }
    description += text;
  }
  // For plain "GMT" the start equals the length, which substr allows, and the result is just
  // "UTC".
  const std::string after = description.substr(description.rfind("GMT") + 3);
  return "UTC" + after.substr(0, 2);
}

std::string QivLiveEventReportCommonParams::getTimeZone() const { return zone_; }

std::string QivLiveEventReportCommonParams::timeStamp() const {
  timeval now{};
  gettimeofday(&now, nullptr);
  const time_t seconds = now.tv_sec;
  tm parts{};
  localtime_r(&seconds, &parts);
  char text[48];
  const size_t used = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
  // Milliseconds come from the same reading as the seconds, so the two cannot disagree across a
  // second boundary. They are cut, not rounded: 7999 microseconds print as ".007".
  snprintf(text + used, sizeof(text) - used, ".%03d", static_cast<int>(now.tv_usec / 1000));
  return text;
}

// The caller holds mutex_. A value that is empty now stays left out for the process, since the
// table is filled once.
void QivLiveEventReportCommonParams::setupCommonParamDic() {
  using Info = QivLiveEventReportInfoUtils;
  const Params entries = {
      {"livesdkv", avbase::kSdkVersion},
      {"lv", "1.0.0"},
      {"tt", Info::getTerminalType()},
      {"den", Info::getDeviceModel()},
      {"osn", Info::getSystemName()},
      {"osv", Info::getSystemVersion()},
      {"duuid", Info::getPhoneUUID()},
      {"app_id", Info::getBundleId()},
      {"app_n", Info::getAppDisplayName()},
      {"sesid", sessionId_},
      {"zone", zone_},
      {"module", "QivLiveSDK"},
  };
  for (const auto& entry : entries) {
    if (!entry.second.empty()) commonParamDic_.insert(entry);
  }
}

// The caller holds mutex_. Unlike the common table, this one keeps entries whose value is empty.
void QivLiveEventReportCommonParams::setupOnceParamDic() {
  using Info = QivLiveEventReportInfoUtils;
  onceParamDic_ = {{"cp", Info::getCPUType()},
                   {"ci", "unSupport"},
                   {"gi", "unSupport"},
                   {"gl_v", Info::getOpenGLVersion()},
                   {"db", Info::getDeviceBrand()},
                   {"dma", Info::getDeviceManufactor()}};
}

QivLiveEventReportCommonParams::Params QivLiveEventReportCommonParams::getCommonParamsDic() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Emptiness serves as the "not built yet" mark; constant entries such as "lv" make sure a built
  // table is not empty.
  if (commonParamDic_.empty()) setupCommonParamDic();
  Params params = commonParamDic_;
  // The time goes into the copy, so the cached table holds no stale stamp.
  params["time"] = timeStamp();
  return params;
}

QivLiveEventReportCommonParams::Params QivLiveEventReportCommonParams::getCommonOnceParamDic() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (onceParamDic_.empty()) setupOnceParamDic();
  return onceParamDic_;
}

QivLiveEventReportCommonParams::Params QivLiveEventReportCommonParams::getCommonCyclistParamDic() {
  auto text = [](float value) {
    // The largest float prints as 39 digits, a point and 6 decimals, which fits with a sign and
    // the terminator.
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%f", value);
    return std::string(buffer);
  };
  return {{"cpu", text(QivLiveEventReportHardwareInfo::getCurrentCPU())},
          {"mem", text(QivLiveEventReportHardwareInfo::getCurrentMemoryUsed())},
          {"ele", text(QivLiveEventReportHardwareInfo::getCurrentElectric())}};
}
