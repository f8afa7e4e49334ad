/*
 * Text parameters are kept behind a mutex and looked up in copies. A write prepares the complete
 * new map first, takes the lock just to move it in, and raises the process-wide flag last. The
 * identity getters go through params(), so each locks once and then searches a map of its own. The
 * SDK configuration shares the lookup but takes no lock.
 */
#include "common/pusher_support/common_params.h"

#include <sys/stat.h>

#include <atomic>

#include "common/rtcore/rtc_base/logging.h"
#include "common/pusher_support/string_map_json.h"

namespace avcore {
namespace {

// Source file named in this unit's log lines.
constexpr char kLogFile[] = "common_params.cpp";

#define PARAMS_LOG(sev) RTC_LOG_IF_ENABLED(sev, kLogFile, __LINE__, ::rtc::sev)

// Shared by all instances: storing a non-empty map in one raises it, and the destructor of any
// lowers it.
std::atomic<bool> g_initialized{false};

const std::map<std::string, std::string>& BuildIdentity() {
  static const std::map<std::string, std::string> kIdentity = {
      {"build_git_hash", "5af9b0e"},  {"build_id", "27322521"},
      {"build_sdk_type", "none"},     {"build_timestamp", "221202105848"},
      {"build_version_code", "none"}, {"build_version_name", "1.6.0-RELEASE-SNAPSHOT"},
  };
  return kIdentity;
}

// A missing key and a key stored with empty text both give "", so callers can't tell them apart.
std::string Lookup(const std::map<std::string, std::string>& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

CommonParams::~CommonParams() { g_initialized = false; }

CommonParams* CommonParams::GetInstance() {
  static CommonParams params;
  return &params;
}

void CommonParams::SetCommonParams(const std::map<std::string, std::string>& params) {
  if (params.empty()) {
    PARAMS_LOG(kLogError) << "params null!!!";
    return;
  }
  std::map<std::string, std::string> all = params;
  // Assigned after the copy, so a host's own "build_info" entry is overwritten.
  all["build_info"] = StringMapToJson(BuildIdentity());
  // Logged before the move below empties `all`, and outside the lock.
  PARAMS_LOG(kLogInfo) << "common params: " << StringMapToJson(all);
  {
    std::lock_guard<std::mutex> lock(mu_);
    params_ = std::move(all);
  }
  g_initialized = true;
}

void CommonParams::SetCacheLogPath(const std::string& path) {
  struct stat info;
  // stat() succeeds for files as well as directories; a refused path leaves the earlier one in
  // place.
  if (path.empty() || stat(path.c_str(), &info) != 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cache_log_path_ = path;
  }
  PARAMS_LOG(kLogInfo) << "set cache log path: " << path;
}

std::string CommonParams::GetAppId() const { return Lookup(params(), "app_id"); }
std::string CommonParams::GetAppVersion() const { return Lookup(params(), "app_v"); }
std::string CommonParams::GetDeviceId() const { return Lookup(params(), "device_id"); }

std::map<std::string, std::string> CommonParams::params() const {
  std::lock_guard<std::mutex> lock(mu_);
  return params_;
}

std::string CommonParams::cache_log_path() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_log_path_;
}

bool CommonParams::IsInitialized() { return g_initialized; }

SDKCommonConfig* SDKCommonConfig::GetInstance() {
  static SDKCommonConfig config;
  return &config;
}

std::string SDKCommonConfig::GetSdcardFilePath() const {
  return Lookup(config_, "sdcard_file_path");
}
std::string SDKCommonConfig::GetPackageName() const { return Lookup(config_, "package_name"); }

}  // namespace avcore
