/*
 * Builds the name of a crash file from a time and the SDK info, or takes an existing name and
 * reads the crash time back out of it. Both ways store the name and clear the cached path, which
 * GetFilePath then joins again on its next call. Since "_" separates the fields, values such as
 * the version and uid are cleaned of it first; a stray one would shift the time away from index 4,
 * where parsing looks for it.
 */
#include "crash/crash_file_descriptor.h"

#include <stdio.h>

#include "crash/crash_log.h"
#include "crash/crash_types.h"

namespace avbase {
namespace crash {
namespace {

constexpr char kUnit[] = "morvo_crash_capture_impl";
constexpr size_t kMaxNameChars = 511;
constexpr size_t kTimeDigits = 14;

// Replaces "_" (the name's separator) by "-".
std::string SanitizeNameField(const std::string& label, const std::string& value) {
  std::string clean = value;
  bool replaced = false;
  for (char& c : clean) {
    if (c == '_') {
      c = '-';
      replaced = true;
    }
  }
  if (replaced) {
    CRASH_LOG(4, kUnit, "Param(%s) include inValid char: crashSplit(%s)", label.c_str(), "_");
  }
  return clean;
}

}  // namespace

// Joins version and type once and caches the result in the record, for example "4.4.8" and "none"
// as "4.4.8-none". Once the cache is filled, later changes to sdkVersion or sdkType no longer
// show.
const std::string& CrashSDKInfo::getUploadVersion() {
  if (uploadVersion.empty()) {
    uploadVersion = sdkVersion + (sdkType.empty() ? "" : "-" + sdkType);
  }
  return uploadVersion;
}

// A name that fails the time check is still stored, while crash_time_ keeps its earlier value.
bool CrashFileDescriptor::ParseFileName(const std::string& name) {
  name_ = name;
  path_.clear();
  return parseCrashTime(name, "_", 4);
}

void CrashFileDescriptor::MakeFileName(time_t crash_time, CrashDumpInfoProvider* provider) {
  crash_time_ = crash_time;
  struct tm local {};
  localtime_r(&crash_time, &local);
  CrashSDKInfo& info = provider->GetSDKInfo();
  const std::string version =
      SanitizeNameField("sdkInfo.getUploadVersion()", info.getUploadVersion());
  const std::string build_time = SanitizeNameField("sdkInfo.sdkBuildTime", info.sdkBuildTime);
  const std::string uid = SanitizeNameField("sdkInfo.uid", info.uid);
  const std::string sub_ver = SanitizeNameField("sdkInfo.sdkSubVer", info.sdkSubVer);
  char name[kMaxNameChars + 1];
  // snprintf cuts a name longer than kMaxNameChars, so long SDK values cannot overrun the buffer
  // but may cost the name its tail.
  snprintf(name, sizeof(name), "%s_%s_%s_%s_%4d%02d%02d%02d%02d%02d_0_%s.crash",
           info.brisalId.c_str(), version.c_str(), build_time.c_str(), uid.c_str(),
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec, sub_ver.c_str());
  name_ = name;
  for (char& c : name_) {
    if (c == ' ') c = '-';
  }
  // A "/" from the SDK info would put the file outside the crash directory.
  for (char& c : name_) {
    if (c == '/') c = '-';
  }
  path_.clear();
}

const std::string& CrashFileDescriptor::GetFilePath() {
  if (path_.empty() && !name_.empty()) path_ = dir_ + PathSeparator() + name_;
  return path_;
}

bool CrashFileDescriptor::parseCrashTime(const std::string& input, const std::string& split,
                                         int index) {
  CRASH_LOG(2, kUnit, "parseCrashTime: input=%s, split=%s, index=%d", input.c_str(), split.c_str(),
            index);
  std::string field;
  bool found = false;
  if (!input.empty() && !split.empty() && index >= 0) {
    int number = 0;
    size_t start = 0;
    for (size_t i = 0; i < input.size(); ++i) {
      if (split.find(input[i]) == std::string::npos) continue;
      // `number` counts the separators passed so far. In "a_b_c_d_20240102030405_0_r.crash" the
      // fifth "_" is met with number at 4, and start already points behind the fourth, which cuts
      // out the 14 digits.
      if (number == index) {
        field = input.substr(start, i - start);
        found = true;
        break;
      }
      ++number;
      start = i + 1;
    }
  }
  if (!found || field.empty()) {
    CRASH_LOG(2, kUnit, "parseCrashTime: not found or empty");
    return false;
  }
  CRASH_LOG(2, kUnit, "parseCrashTime: %s", field.c_str());
  if (field.size() != kTimeDigits) return false;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
  }
  struct tm local {};
  if (sscanf(field.c_str(), "%4d%02d%02d%02d%02d%02d", &local.tm_year, &local.tm_mon,
             &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec) != 6) {
    return false;
  }
  // struct tm counts years from 1900 and months from 0, so 2024 and 01 become 124 and 0. With
  // tm_isdst at -1, mktime works out itself whether daylight saving time applied.
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  crash_time_ = mktime(&local);
  CRASH_LOG(2, kUnit, "parseCrashTime success");
  return true;
}

}  // namespace crash
}  // namespace avbase
