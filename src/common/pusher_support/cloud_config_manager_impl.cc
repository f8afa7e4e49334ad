#include "common/pusher_support/cloud_config_manager_impl.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "common/pusher_records/common_names.h"
#include "common/pusher_support/engine_utils.h"
#include "common/pusher_support/event_monitor.h"
#include "common/pusher_support/http_request.h"
#include "common/rtcore/rtc_base/json_value.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "logging/log_printf.h"
#include "platform/system/device_model.h"
#include "platform/system/paths.h"

namespace avcore {
namespace {

// Source file and tag named in this unit's log lines.
constexpr char kLogFile[] = "cloud_config_manager_impl.cpp";
constexpr char kTag[] = "CloudConfig";

#define CLOUD_LOG(sev, ...) LogPrintf(::rtc::sev, kTag, kLogFile, __LINE__, __VA_ARGS__)

// The service hosts are not built in: the release (0), pre-release (1) and any other
// environment all take the endpoint from the setting, or stay without one.
std::string EndpointUrl() {
  const char* configured = getenv(kCloudConfigUrlVariable);
  return configured ? configured : "";
}

std::string NewSession() {
  constexpr uint64_t kModulus = 2147483647;
  uint32_t random = 0;
  // The platform's non-deterministic source; a failed read leaves 0, which becomes seed 1.
  if (getrandom(&random, sizeof(random), 0) != sizeof(random)) random = 0;
  uint64_t state = random % kModulus;
  if (state == 0) state = 1;
  static const char kHex[] = "0123456789abcdef";
  std::string session;
  for (int i = 0; i < 40; ++i) {
    state = state * 48271 % kModulus;
    session += kHex[state % 16];
  }
  return session;
}

// Truncates toward zero, saturating: a cast of an out-of-range double is undefined.
int32_t TruncateToInt32(double value) {
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

struct TreeDeleter {
  void operator()(JsonValue* value) const { JsonValueFree(value); }
};

}  // namespace

// The request names the platform the kit runs on, so the service can tell these devices apart.
CloudConfigDeviceInfo::CloudConfigDeviceInfo()
    : brand_name(platform::DeviceBrand()), os_name("linux"), session(NewSession()) {
  char buffer[128];
  GetDeviceModel(buffer, sizeof(buffer));
  device_name = buffer;
  GetSystemVersion(buffer, sizeof(buffer));
  os_version = buffer;
}

std::string MakeSdkConfigKey(const std::string& prefix, const std::string& key) {
  return prefix + "_" + key;
}

CloudConfigManagerImpl::CloudConfigManagerImpl() = default;

CloudConfigManagerImpl::~CloudConfigManagerImpl() { JsonValueFree(tree_); }

CloudConfigManagerImpl* CloudConfigManagerImpl::Instance() {
  static const std::shared_ptr<CloudConfigManagerImpl> instance =
      std::make_shared<CloudConfigManagerImpl>();
  return instance.get();
}

void CloudConfigManagerImpl::Init([[maybe_unused]] int32_t environment,
                                  const std::string& cache_dir) {
  std::lock_guard<std::mutex> hold(setup_lock_);
  if (set_up_) return;
  url_ = EndpointUrl();
  cache_dir_ = cache_dir;
  cache_valid_ = LoadCache();
  set_up_ = true;
}

std::string CloudConfigManagerImpl::CachePath() const { return cache_dir_ + kCloudConfigCacheFile; }

bool CloudConfigManagerImpl::LoadCache() {
  // Only a regular file smaller than the largest document a fetch keeps is read: a pipe would
  // block start-up, a device or a huge foreign file would be read without end.
  FILE* file = platform::OpenRegularFile(CachePath());
  if (!file) return false;
  struct stat info;
  const bool usable =
      fstat(fileno(file), &info) == 0 && static_cast<uint64_t>(info.st_size) < kCloudConfigMaxBytes;
  std::string text(usable ? static_cast<size_t>(info.st_size) : 0, '\0');
  text.resize(fread(&text[0], 1, text.size(), file));
  fclose(file);
  return usable && ParseConfig(text, false);
}

bool CloudConfigManagerImpl::SaveCache(const std::string& text) {
  // Written beside the cache and renamed over it once complete: a write cut short (a full
  // disk) would otherwise leave a truncated cache in place of the last good one.
  std::string temp = CachePath() + ".XXXXXX";
  const int fd = mkostemp(&temp[0], O_CLOEXEC);  // owner-only, as the cache holds user data
  if (fd < 0) return false;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (close(fd) == 0 && written == text.size() && rename(temp.c_str(), CachePath().c_str()) == 0) {
    return true;
  }
  unlink(temp.c_str());
  return false;
}

bool CloudConfigManagerImpl::Start(const CloudConfigDeviceInfo& info, bool join, int32_t timeout_ms,
                                   bool wait) {
  {
    std::lock_guard<std::mutex> hold(setup_lock_);
    wait_ = wait;
    if (started_) return true;
    started_ = true;
    info_ = info;
  }
  CLOUD_LOG(kLogWarning, "cloud config request: session=%s, sdk_version=%s", info.session.c_str(),
            info.sdk_version.c_str());
  RunFetch(join, wait, timeout_ms);
  CLOUD_LOG(kLogInfo, "fetch config return");
  return true;
}

void CloudConfigManagerImpl::RunFetch(bool join, bool wait, int32_t timeout_ms) {
  std::promise<int> done;
  std::shared_future<int> result = done.get_future().share();
  std::string last_text;
  {
    std::lock_guard<std::mutex> hold(lock_);
    last_text = last_text_;
    fetch_done_ = result;
  }
  // The thread keeps this object alive: a timed-out wait leaves it running.
  std::thread thread(&CloudConfigManagerImpl::FetchBody, shared_from_this(), std::move(last_text),
                     url_, std::move(done));
  if (wait) {
    thread.detach();
    if (!cache_valid_) {
      const bool arrived =
          result.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
      CLOUD_LOG(kLogInfo, "wait for fetch config result: %d", arrived ? 0 : 1);
    }
  } else if (join) {
    thread.join();
  } else {
    thread.detach();
  }
}

std::string CloudConfigManagerImpl::BuildRequest() {
  // JSON object members keep insertion order: this is the order the service expects.
  JsonValue* root = JsonNewObject();
  if (!root) return std::string();
  JsonObject* object = JsonValueAsObject(root);
  const std::pair<const char*, const std::string*> kMembers[] = {
      {"host", &info_.host},
      {"client_appid", &info_.client_appid},
      {"device_id", &info_.device_id},
      {"session", &info_.session},
      {"sdk_version", &info_.sdk_version},
      {"os_name", &info_.os_name},
      {"url", &info_.url},
      {"os_version", &info_.os_version},
      {"device_name", &info_.device_name},
      {"brand_name", &info_.brand_name},
  };
  for (const auto& [name, value] : kMembers) JsonObjectSetText(object, name, value->c_str());
  std::string request;
  if (char* text = JsonWriteToText(root)) {
    request = text;
    JsonFreeText(text);
  }
  JsonValueFree(root);
  return request;
}

std::string CloudConfigManagerImpl::FetchConfig(const std::string& url) {
  const HttpResult result = HttpPost(url, {}, BuildRequest());
  return result.status == 200 ? result.body : std::string();
}

void CloudConfigManagerImpl::FetchBody(std::string last_text, std::string url,
                                       std::promise<int> done) {
  const auto start = std::chrono::steady_clock::now();
  const std::string text = FetchConfig(url);
  // The report goes to another service: the address without its user part or query, and only
  // the start of the document.
  ReportEventMonitor(1, "cloudConfig",
                     {{"config_url", rtc::LoggableUrl(url)}, {"data", BoundedReportText(text)}});
  ApplyFetchedText(text, last_text);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  CLOUD_LOG(kLogInfo, "fetch config takes %lldms", static_cast<long long>(elapsed.count()));
  done.set_value(0);
}

void CloudConfigManagerImpl::ApplyFetchedText(const std::string& text,
                                              const std::string& last_text) {
  if (text.size() >= kCloudConfigMaxBytes) {
    CLOUD_LOG(kLogError, "config file size is so big, ignore this data, size=%lld",
              static_cast<long long>(text.size()));
  } else if (text.empty()) {
    // A failed fetch keeps the current configuration; parsing the empty text would empty it
    // for the rest of the process although the cache holds a good document.
  } else if (text != last_text) {
    ParseConfig(text, true);
  }
}

bool CloudConfigManagerImpl::ParseConfig(const std::string& text, bool save) {
  // The document is checked before the current one is dropped: a bad reply must not throw
  // away a good configuration.
  // The parser reads a C string: a NUL would end the document early and pass what follows it
  // unread into the cache.
  std::unique_ptr<JsonValue, TreeDeleter> root(
      text.find('\0') == std::string::npos ? JsonParseText(text.c_str()) : nullptr);
  if (!root) {
    CLOUD_LOG(kLogError, "parse json failed, data=%s", text.c_str());
    return false;
  }
  JsonObject* object = JsonValueAsObject(root.get());
  if (!object) return false;
  if (!JsonObjectHas(object, "code") || !JsonObjectHas(object, "msg")) {
    CLOUD_LOG(kLogError, "invalid config, not found 'code' or 'msg' item, root data:%s",
              text.c_str());
    return false;
  }
  const int32_t code = TruncateToInt32(JsonObjectGetNumber(object, "code"));
  if (code != 0) {
    const char* msg = JsonObjectGetText(object, "msg");
    CLOUD_LOG(kLogError, "invalid config, code=%d, error=%s", code, msg ? msg : "even no msg item");
    return false;
  }
  JsonObject* config = JsonObjectGetObject(object, "config");
  if (!config) {
    CLOUD_LOG(kLogError, "invalid config, can't find 'config' item");
    return false;
  }

  std::lock_guard<std::mutex> hold(lock_);
  JsonValueFree(tree_);
  tree_ = root.release();
  modules_.clear();
  for (const char* module :
       {kCloudModuleDeviceConfig, kCloudModuleSdkConfig, kCloudModuleNetworkConfig}) {
    modules_[module] = JsonObjectGetObject(config, module);
  }
  if (save) SaveCache(text);
  last_text_ = text;
  return true;
}

JsonObject* CloudConfigManagerImpl::FindModule(const std::string& module) {
  const auto it = modules_.find(module);
  return it == modules_.end() ? nullptr : it->second;
}

bool CloudConfigManagerImpl::GetBool(const std::string& module, const std::string& key,
                                     bool default_value) {
  std::lock_guard<std::mutex> hold(lock_);
  JsonObject* object = FindModule(module);
  if (!object) return default_value;
  const int32_t value = JsonObjectGetBool(object, key.c_str());
  if (value >= 0) return value == 1;
  CLOUD_LOG(kLogError, "invalid data type for module[%s] key[%s]", module.c_str(), key.c_str());
  return default_value;
}

int32_t CloudConfigManagerImpl::GetInt(const std::string& module, const std::string& key,
                                       int32_t default_value) {
  std::lock_guard<std::mutex> hold(lock_);
  JsonObject* object = FindModule(module);
  if (!object) return default_value;
  if (JsonObjectHasOfType(object, key.c_str(), kJsonNumber)) {
    return TruncateToInt32(JsonObjectGetNumber(object, key.c_str()));
  }
  CLOUD_LOG(kLogError, "invalid data type for module[%s] key[%s]", module.c_str(), key.c_str());
  return default_value;
}

bool CloudConfigManagerImpl::WaitForFetchForTesting(int32_t timeout_ms) {
  std::shared_future<int> done;
  {
    std::lock_guard<std::mutex> hold(lock_);
    done = fetch_done_;
  }
  return !done.valid() ||
         done.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
}

// ---- Facade -------------------------------------------------------------------------------

CloudConfigManager* CloudConfigManager::GetInstance() {
  static CloudConfigManager facade;
  return &facade;
}

bool CloudConfigManager::SetUp(int32_t environment, const std::string& cache_dir) {
  CloudConfigManagerImpl::Instance()->Init(environment, cache_dir);
  return true;
}

bool CloudConfigManager::StartFetch(const CloudConfigDeviceInfo& info, int32_t timeout_ms) {
  return CloudConfigManagerImpl::Instance()->Start(info, true, timeout_ms, true);
}

bool CloudConfigManager::GetSdkConfigBool(const std::string& prefix, const std::string& key,
                                          bool default_value) {
  return CloudConfigManagerImpl::Instance()->GetBool(kCloudModuleSdkConfig,
                                                     MakeSdkConfigKey(prefix, key), default_value);
}

bool CloudConfigManager::GetDeviceConfigBool(const std::string& key, bool default_value) {
  return CloudConfigManagerImpl::Instance()->GetBool(kCloudModuleDeviceConfig, key, default_value);
}

int32_t CloudConfigManager::GetDeviceConfigInt(const std::string& key, int32_t default_value) {
  return CloudConfigManagerImpl::Instance()->GetInt(kCloudModuleDeviceConfig, key, default_value);
}

}  // namespace avcore
