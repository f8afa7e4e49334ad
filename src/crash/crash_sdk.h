// The process-wide crash SDK: holds the crash directory, the upload policy and the build
// description, owns the platform capture and the uploader, and serves clients through proxies.
// The first installed proxy arms the capture, the last uninstalled one disarms it. At its one
// initialisation the SDK turns the raw records of an earlier crash into report files, reads
// back the description of the last crash and uploads the stored crash files (the newest
// `maxUploadCount`) to the endpoint set by MORVO_CRASH_UPLOAD_URL; without it they stay.
#ifndef CRASH_CRASH_SDK_H_
#define CRASH_CRASH_SDK_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "crash/crash_desc_info.h"
#include "crash/crash_types.h"

namespace avbase {
namespace crash {

class CrashCapture;
class CrashFileDescriptor;
class CrashUploader;

inline constexpr char kCrashUploadUrlVariable[] = "MORVO_CRASH_UPLOAD_URL";

class CrashSDKProxy : public std::enable_shared_from_this<CrashSDKProxy> {
 public:
  using Callback = std::function<void(const CrashDescInfo&)>;

  std::shared_ptr<CrashSDKProxy> AddFilterModule(const std::string& module);
  // False for an empty key or value, or a key already present.
  bool AddBusinessInfo(const std::string& key, const std::string& value);
  void SetCrashCallback(Callback callback);
  bool Install();
  void Uninstall();

  const std::set<std::string>& filter_modules() const { return modules_; }
  const std::map<std::string, std::string>& business_info() const { return business_; }
  const Callback& callback() const { return callback_; }

 private:
  bool installed_ = false;
  Callback callback_;
  std::set<std::string> modules_;
  std::map<std::string, std::string> business_;
};

class CrashSDK : public CrashDumpInfoProvider {
 public:
  static std::shared_ptr<CrashSDK> GetInstance();
  ~CrashSDK() override;

  void InitSDK(const CrashSDKConfig& config, const CrashSDKInfo& info);
  bool AddProxy(const std::shared_ptr<CrashSDKProxy>& proxy);
  void RemoveProxy(const std::shared_ptr<CrashSDKProxy>& proxy);
  const CrashDescInfo& GetLastCrashDescInfo() const { return last_crash_; }

  CrashSDKInfo& GetSDKInfo() override { return info_; }
  const std::string& GetCrashDir() override { return crash_dir_; }
  std::vector<std::string> GetFilterModules() override;
  std::map<std::string, std::string> GetBusinessInfo() override;
  std::string GetSDKStartTime() override { return start_time_; }

  // Internal steps, reachable for tests.
  void checkUploadCrash(const std::string& dir);
  CrashDescInfo saveCrashDescInfo(const std::string& module, const CrashStackInfo& stack,
                                  CrashType type, CaptureResult result,
                                  const std::shared_ptr<CrashFileDescriptor>& file);
  void parseCrashDescInfo(const std::string& dir);
  void parseCrashDescContent(const std::string& text);
  // Called by the capture with a report it has written.
  void OnCrash(std::string& module, CrashType type, CaptureResult result, CrashStackInfo& stack,
               std::shared_ptr<CrashFileDescriptor> file);

 private:
  CrashSDK() = default;

  std::string start_time_;
  std::mutex init_lock_;
  std::atomic<bool> initialised_{false};
  std::string crash_dir_;
  bool upload_crash_ = true;
  int32_t max_upload_count_ = 10;
  CrashSDKInfo info_;
  // Recursive: installing the capture reads the filter modules under the same lock.
  std::recursive_mutex proxies_lock_;
  std::set<std::shared_ptr<CrashSDKProxy>> proxies_;
  std::shared_ptr<CrashUploader> uploader_;
  std::shared_ptr<CrashCapture> capture_;
  CrashDescInfo last_crash_;
};

// Applies the SDK family's build description, initialises the SDK once and returns a new
// proxy that already filters on the image holding the kit.
std::shared_ptr<CrashSDKProxy> CreateCrashSDKProxy(const CrashSDKConfig& config,
                                                   const CrashSDKInfo& info);
// Name of the image (shared library or executable) holding the kit's code.
std::string FrameworkImageName();

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_CRASH_SDK_H_
