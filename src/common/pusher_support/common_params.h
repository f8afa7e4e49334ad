// Two process-wide text stores the host fills once before streaming and other components read
// later: the common report parameters (with the kit's build identity under "build_info") and
// the cache/log directory, and the SDK common configuration. Every pusher sets the common
// parameters again when it is made, possibly on several threads at once: that store locks and
// hands out copies. The SDK configuration is only read.
#ifndef COMMON_PUSHER_SUPPORT_COMMON_PARAMS_H_
#define COMMON_PUSHER_SUPPORT_COMMON_PARAMS_H_

#include <map>
#include <mutex>
#include <string>

namespace avcore {

class CommonParams {
 public:
  CommonParams() = default;
  virtual ~CommonParams();

  static CommonParams* GetInstance();

  // Replaces every parameter by `params` and adds "build_info"; an empty map changes nothing.
  void SetCommonParams(const std::map<std::string, std::string>& params);
  // Keeps `path` only when it exists.
  void SetCacheLogPath(const std::string& path);

  std::string GetAppId() const;
  std::string GetAppVersion() const;
  std::string GetDeviceId() const;
  // Every parameter, "build_info" included (the crash manager reports them).
  std::map<std::string, std::string> params() const;
  std::string cache_log_path() const;

  static bool IsInitialized();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> params_;
  std::string cache_log_path_;
};

class SDKCommonConfig {
 public:
  SDKCommonConfig() = default;
  virtual ~SDKCommonConfig() = default;

  static SDKCommonConfig* GetInstance();

  std::string GetSdcardFilePath() const;
  std::string GetPackageName() const;

 private:
  std::map<std::string, std::string> config_;  // nothing stores into it in this kit
};

}  // namespace avcore

#endif  // COMMON_PUSHER_SUPPORT_COMMON_PARAMS_H_
