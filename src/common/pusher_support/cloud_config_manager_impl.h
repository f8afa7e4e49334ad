// The state behind CloudConfigManager. One process-wide instance (Instance()); tests make
// their own. The fetch thread holds a reference to the instance, so it may outlive the caller
// (a timed-out wait) and even the process-wide handle at exit.
#ifndef COMMON_PUSHER_SUPPORT_CLOUD_CONFIG_MANAGER_IMPL_H_
#define COMMON_PUSHER_SUPPORT_CLOUD_CONFIG_MANAGER_IMPL_H_

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/pusher_support/cloud_config_manager.h"

struct JsonObject;
struct JsonValue;

namespace avcore {

// Name of the cache file inside the cache directory.
inline constexpr char kCloudConfigCacheFile[] = "cloud_config_cache_v2.dat";
// Path of the service on its host.
inline constexpr char kCloudConfigPath[] = "/configservice/v2/getLivePushConfig";
// Environment variable holding the full endpoint URL.
inline constexpr char kCloudConfigUrlVariable[] = "MORVO_CLOUD_CONFIG_URL";
// Fetched documents of this size or more are ignored.
constexpr size_t kCloudConfigMaxBytes = 10485760;

class CloudConfigManagerImpl : public std::enable_shared_from_this<CloudConfigManagerImpl> {
 public:
  CloudConfigManagerImpl();
  ~CloudConfigManagerImpl();

  static CloudConfigManagerImpl* Instance();

  void Init(int32_t environment, const std::string& cache_dir);
  bool LoadCache();
  bool Start(const CloudConfigDeviceInfo& info, bool join, int32_t timeout_ms, bool wait);
  // The JSON request body built from the request record.
  std::string BuildRequest();
  bool ParseConfig(const std::string& text, bool save);
  // What the fetch thread does with the text it fetched, given the configuration text it
  // started from: refuses an oversized text, keeps the configuration on an empty (failed)
  // one, and parses and caches a changed one.
  void ApplyFetchedText(const std::string& text, const std::string& last_text);
  bool SaveCache(const std::string& text);

  bool GetBool(const std::string& module, const std::string& key, bool default_value);
  int32_t GetInt(const std::string& module, const std::string& key, int32_t default_value);

  // For tests: waits until the fetch, if one was started, has finished; false on time-out.
  bool WaitForFetchForTesting(int32_t timeout_ms);
  std::string endpoint_url() const { return url_; }
  bool cache_valid() const { return cache_valid_; }

 private:
  void RunFetch(bool join, bool wait, int32_t timeout_ms);
  std::string FetchConfig(const std::string& url);
  void FetchBody(std::string last_text, std::string url, std::promise<int> done);
  std::string CachePath() const;
  // Finds the module's object; call with the lock held.
  JsonObject* FindModule(const std::string& module);

  // Engines set up and start from their own threads, possibly at once: only the first set-up
  // and the first start count. What they store is read unguarded by the start that follows
  // the set-up (the engine sets up first) and its fetch thread, as nothing changes it later.
  std::mutex setup_lock_;  // guards the members up to info_ while they are written
  bool set_up_ = false;
  bool wait_ = false;
  bool cache_valid_ = false;
  bool started_ = false;  // the fetch runs at most once per instance (so once per process)
  std::string url_;
  std::string cache_dir_;
  CloudConfigDeviceInfo info_;

  std::mutex lock_;                             // guards everything below and every look-up
  std::map<std::string, JsonObject*> modules_;  // borrowed from tree_
  JsonValue* tree_ = nullptr;
  std::string last_text_;
  std::shared_future<int> fetch_done_;
};

}  // namespace avcore

#endif  // COMMON_PUSHER_SUPPORT_CLOUD_CONFIG_MANAGER_IMPL_H_
