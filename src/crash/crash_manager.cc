/*
 * Sets up crash capture for the live pusher and reports a crash left over from the previous run.
 * Init checks its preconditions, prepares the crash directory, and installs a proxy configured
 * with the build and app details. It then sends an installed event and, if the SDK holds a
 * description of an earlier crash, a second event with that description. A set proxy_ marks the
 * handler as installed: it blocks a second Init and tells the destructor to uninstall.
 */
#include "crash/crash_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/pusher_records/common_names.h"
#include "common/pusher_support/cloud_config_manager.h"
#include "common/pusher_support/common_params.h"
#include "common/pusher_support/event_monitor.h"
#include "common/pusher_support/string_map_json.h"
#include "common/rtcore/rtc_base/logging.h"
#include "crash/crash_sdk.h"
#include "platform/system/paths.h"

namespace avcore {
namespace {

constexpr char kLogFile[] = "crash_manager.cpp";
#define CRASH_MANAGER_LOG(sev) RTC_LOG_IF_ENABLED(sev, kLogFile, __LINE__, ::rtc::sev)

constexpr char kSdkVersion[] = "4.4.8";
constexpr char kAppName[] = "morvo-livepusher-ios";
constexpr char kAppNameDev[] = "morvo-livepusher-ios-dev";
constexpr char kBuildType[] = "release";
constexpr char kBuildId[] = "27322521";
constexpr char kBuildTime[] = "221202105848";
constexpr char kSdkType[] = "none";
constexpr char kPusherModule[] = "MorvoLivePusher";
constexpr int32_t kMaxUploadCount = 10;
constexpr int32_t kMonitorValue = 1;

// Any version containing "snapshot" in all lower or all upper case selects the development name;
// "4.4.8" gives the normal one.
std::string AppName() {
  const std::string version = kSdkVersion;
  const bool snapshot = version.find("snapshot") != std::string::npos ||
                        version.find("SNAPSHOT") != std::string::npos;
  return snapshot ? kAppNameDev : kAppName;
}

std::map<std::string, std::string> BuildInfoMap() {
  return {{"build_timestamp", kBuildTime},
          {"build_git_hash", "5af9b0e"},
          {"build_version_name", "1.6.0-RELEASE-SNAPSHOT"},
          {"build_version_code", "none"},
          {"build_id", kBuildId},
          {"build_sdk_type", kSdkType}};
}

// Both values are JSON text inside string fields, so the receiver has to decode them a second
// time.
void ReportMonitor(const std::string& event, const std::string& crash_info) {
  ReportEventMonitor(kMonitorValue, event,
                     {{"build_info", StringMapToJson(BuildInfoMap())}, {"crash_info", crash_info}});
}

}  // namespace

// The stack values become a JSON string of their own under "crash_stack_info", since the map holds
// only strings. "module_match_exactly" is derived here by comparing the two first-frame indexes: 3
// and 3 give "1", 2 and 5 give "0".
std::map<std::string, std::string> MakeCrashDescMap(const avbase::crash::CrashDescInfo& d) {
  const std::map<std::string, std::string> stack = {
      {"app_first_index", std::to_string(d.appFirstIndex)},
      {"module_first_index", std::to_string(d.moduleFirstIndex)},
      {"stack_deep", std::to_string(d.stackDeep)},
      {"crash_tag", d.crashTag},
      {"crash_msg", d.crashMsg},
      {"stack_id", d.stackId},
      {"module_match_exactly", d.appFirstIndex == d.moduleFirstIndex ? "1" : "0"}};
  return {{"crash_module", d.crashModule},
          {"crash_time", d.crashTime},
          {"crash_type", std::to_string(d.crashType)},
          {"crash_file_name", d.crashFileName},
          {"crash_file_path", d.crashFilePath},
          {"capture_result", std::to_string(d.captureResult)},
          {"crash_id", d.crashId},
          {"crash_stack_info", StringMapToJson(stack)}};
}

// The handler is uninstalled before the proxy is released, and only if Init got as far as creating
// one. owner_checker_ ties this to the same caller as Init.
CrashManager::~CrashManager() {
  RTC_DCHECK_ONE_CALLER(owner_checker_);
  if (proxy_) {
    CRASH_MANAGER_LOG(kLogInfo) << "uninstall crash handler";
    proxy_->Uninstall();
    proxy_.reset();
  }
  crash_params_.clear();
}

// Each early return comes before proxy_ is set, so a later call can try again once the cause is
// gone.
void CrashManager::Init() {
  RTC_DCHECK_ONE_CALLER(owner_checker_);
  if (!CloudConfigManager::GetInstance()->GetSdkConfigBool(kCloudPrefixCrash, "sdk_enabled",
                                                           false)) {
    CRASH_MANAGER_LOG(kLogError) << "cloud config set crash sdk disabled!!!";
    return;
  }
  if (proxy_) {
    CRASH_MANAGER_LOG(kLogError) << "already installed crash handler!!!";
    return;
  }
  // Must be checked before GetInstance, whose paths and ids are used below.
  if (!CommonParams::IsInitialized()) {
    CRASH_MANAGER_LOG(kLogError) << "common instance not initialized!!!";
    return;
  }
  CommonParams* common = CommonParams::GetInstance();
  std::string dir;
  if (common->cache_log_path().empty()) {
    CRASH_MANAGER_LOG(kLogError) << "crash dir is null!!!";
  } else {
    // mkdir creates only the last level, so the cache log path itself has to exist already. If
    // "crash" exists but is not writable, mkdir fails as well and Init stops.
    dir = common->cache_log_path() + "/crash/";
  }
  // Crash files hold stacks and the device id: the directory is owner-only.
  if (dir.empty() ||
      (!platform::IsWritable(dir) && mkdir(dir.c_str(), platform::kPrivateDirMode) != 0)) {
    CRASH_MANAGER_LOG(kLogError) << "create crash log directory failed!!! " << dir;
    return;
  }

  avbase::crash::CrashSDKConfig config;
  config.crashDir = dir;
  config.uploadCrash = true;
  config.maxUploadCount = kMaxUploadCount;
  avbase::crash::CrashSDKInfo info;
  info.brisalId = AppName();
  info.sdkVersion = kSdkVersion;
  info.sdkSubVer = kBuildType;
  info.sdkBuildId = kBuildId;
  info.sdkBuildTime = kBuildTime;
  info.sdkType = kSdkType;
  info.appPkgName = common->GetAppId();
  info.appVersion = common->GetAppVersion();
  info.uid = common->GetDeviceId();

  // This map is used several times: in the log, in crash_params_, as business info on the proxy
  // and in the installed event. A key added here shows up in all of them.
  const std::map<std::string, std::string> params = {{"upload_crash", "1"},
                                                     {"crash_dir", dir},
                                                     {"brisal_id", AppName()},
                                                     {"sdk_version", kSdkVersion},
                                                     {"sdk_type", kSdkType}};
  CRASH_MANAGER_LOG(kLogInfo) << "crash params: " << StringMapToJson(params);
  // insert keeps entries that already exist, so a key set earlier is not overwritten.
  crash_params_.insert(params.begin(), params.end());

  proxy_ = avbase::crash::CreateCrashSDKProxy(config, info);
  CRASH_MANAGER_LOG(kLogInfo) << "AddFilterModule: " << kPusherModule;
  // The filter module and business info are handed over before Install, so they are already set
  // when the handler starts.
  proxy_->AddFilterModule(kPusherModule);
  const std::map<std::string, std::string> build_info = BuildInfoMap();
  CRASH_MANAGER_LOG(kLogInfo) << "build info map: " << StringMapToJson(build_info);
  for (const auto* map : {&build_info, &params}) {
    for (const auto& [key, value] : *map) {
      // The SDK type prefixes each key, so "build_id" is stored as "none_build_id" and "crash_dir"
      // as "none_crash_dir".
      proxy_->AddBusinessInfo(std::string(kSdkType) + "_" + key, value);
    }
  }
  // A crash is recorded raw and reported at the next start ("sdkLastExitWithCrash"), so no
  // crash-time callback is set.
  proxy_->Install();
  ReportMonitor(kEventSdkCrashInstalled, StringMapToJson(params));
  CRASH_MANAGER_LOG(kLogInfo) << "install crash handler success!";

  const avbase::crash::CrashDescInfo& last =
      avbase::crash::CrashSDK::GetInstance()->GetLastCrashDescInfo();
  // Both fields must be filled. A default description has them empty and therefore counts as a
  // normal exit.
  if (!last.crashFileName.empty() && !last.crashId.empty()) {
    std::map<std::string, std::string> desc = MakeCrashDescMap(last);
    // Adds this run's parameters beside the old crash; on equal keys the crash description wins.
    // The SDK version in the event is therefore that of the running build, not one stored with the
    // crash.
    desc.insert(crash_params_.begin(), crash_params_.end());
    const std::string text = StringMapToJson(desc);
    ReportMonitor(kEventSdkLastExitWithCrash, text);
    CRASH_MANAGER_LOG(kLogError) << "exit crash last time! " << text;
  } else {
    CRASH_MANAGER_LOG(kLogInfo) << "exit normally last time";
  }
}

}  // namespace avcore
