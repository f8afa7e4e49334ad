// The pusher's link to the crash SDK. Init (on every initialisation of the owner) checks the
// cloud switch, prepares the owner-only crash directory under the cache log path, describes
// this build to the SDK, installs a proxy and reports "sdkCrashInstalled" and, when the last
// run ended in a crash of the kit, "sdkLastExitWithCrash" as event-monitor events. Destruction
// uninstalls the proxy. Init and destruction run on the owner's thread.
#ifndef CRASH_CRASH_MANAGER_H_
#define CRASH_CRASH_MANAGER_H_

#include <map>
#include <memory>
#include <string>

#include "common/rtcore/rtc_base/thread_checker.h"

namespace avbase {
namespace crash {
class CrashSDKProxy;
struct CrashDescInfo;
}  // namespace crash
}  // namespace avbase

namespace avcore {

// The crash description as report pairs, "crash_stack_info" a nested JSON text.
std::map<std::string, std::string> MakeCrashDescMap(const avbase::crash::CrashDescInfo& desc);

class CrashManager {
 public:
  CrashManager() = default;
  virtual ~CrashManager();
  CrashManager(const CrashManager&) = delete;
  CrashManager& operator=(const CrashManager&) = delete;

  void Init();

  const std::map<std::string, std::string>& crash_params() const { return crash_params_; }
  const std::shared_ptr<avbase::crash::CrashSDKProxy>& proxy() const { return proxy_; }

 private:
  std::shared_ptr<avbase::crash::CrashSDKProxy> proxy_;
  std::map<std::string, std::string> crash_params_;
  rtc::SingleCallerChecker owner_checker_;  // Init and destruction: the owner, one at a time
};

}  // namespace avcore

#endif  // CRASH_CRASH_MANAGER_H_
