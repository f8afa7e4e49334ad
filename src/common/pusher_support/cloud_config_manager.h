// The cloud configuration client: fetches the remote configuration document once per process
// on its own thread, keeps the last good document in "cloud_config_cache_v2.dat" in the
// engine's cache directory and answers typed look-ups by module and key from any thread.
//
// The endpoint is a setting: the environment variable MORVO_CLOUD_CONFIG_URL. Without it
// every fetch fails quietly and every look-up returns its default (or the cached value).
#ifndef COMMON_PUSHER_SUPPORT_CLOUD_CONFIG_MANAGER_H_
#define COMMON_PUSHER_SUPPORT_CLOUD_CONFIG_MANAGER_H_

#include <cstdint>
#include <string>

namespace avcore {

// The request record sent to the configuration service.
struct CloudConfigDeviceInfo {
  // Fills brand, device, OS and a new 40-hex-digit session.
  CloudConfigDeviceInfo();

  std::string client_appid;
  std::string sdk_version;
  std::string brand_name;
  std::string device_name;
  std::string os_name;
  std::string os_version;
  std::string device_id;
  std::string session;
  std::string url;
  std::string host;
};

// prefix + "_" + key.
std::string MakeSdkConfigKey(const std::string& prefix, const std::string& key);

// Facade over the process-wide implementation.
class CloudConfigManager {
 public:
  static CloudConfigManager* GetInstance();

  // Only the first call counts: chooses the endpoint and reads the cache in `cache_dir`
  // (a directory path ending in '/').
  bool SetUp(int32_t environment, const std::string& cache_dir);
  // Only the first call counts: starts the fetch and, when no valid cache exists, waits up to
  // `timeout_ms` for its result.
  bool StartFetch(const CloudConfigDeviceInfo& info, int32_t timeout_ms);

  bool GetSdkConfigBool(const std::string& prefix, const std::string& key, bool default_value);
  bool GetDeviceConfigBool(const std::string& key, bool default_value);
  int32_t GetDeviceConfigInt(const std::string& key, int32_t default_value);
};

}  // namespace avcore

#endif  // COMMON_PUSHER_SUPPORT_CLOUD_CONFIG_MANAGER_H_
