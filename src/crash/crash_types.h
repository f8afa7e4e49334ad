// The records every part of crash capture shares: crash kinds and capture results, the SDK's
// configuration and build description, and the provider interface through which the capture
// reads them.
#ifndef CRASH_CRASH_TYPES_H_
#define CRASH_CRASH_TYPES_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace avbase {
namespace crash {

enum CrashType : int32_t {
  kCrashTypeSignal = 0,
  kCrashTypeNewError = 1,
  kCrashTypeException = 2,
  kCrashTypeMachException = 3,  // no Linux form: faults arrive as signals
};

enum CaptureResult : int32_t {
  kCaptureSuccess = 0,
  kCaptureFailed = 1,
};

struct CrashSDKConfig {
  std::string crashDir;
  bool uploadCrash = true;
  int32_t maxUploadCount = 10;  // -1: no limit
};

struct CrashSDKInfo {
  std::string brisalId;
  std::string sdkVersion;
  std::string sdkSubVer = "release";
  std::string sdkBuildId;
  std::string sdkBuildTime;
  std::string sdkType;
  std::string appPkgName;
  std::string appVersion;
  std::string uid;
  std::string uploadVersion;

  // sdkVersion, then "-" and sdkType when that is set; computed once and cached.
  const std::string& getUploadVersion();
};

// What the capture and the report read of the SDK.
class CrashDumpInfoProvider {
 public:
  virtual ~CrashDumpInfoProvider() = default;
  virtual CrashSDKInfo& GetSDKInfo() = 0;
  virtual const std::string& GetCrashDir() = 0;
  virtual std::vector<std::string> GetFilterModules() = 0;
  virtual std::map<std::string, std::string> GetBusinessInfo() = 0;
  virtual std::string GetSDKStartTime() = 0;
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_CRASH_TYPES_H_
