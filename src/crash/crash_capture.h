// Base of the platform crash capture: set up once with the SDK (as provider of names and
// modules), a descriptor of the crash directory and the crash callback; switched on and off by
// Install and Uninstall.
#ifndef CRASH_CRASH_CAPTURE_H_
#define CRASH_CRASH_CAPTURE_H_

#include <functional>
#include <memory>
#include <string>

#include "crash/crash_desc_info.h"
#include "crash/crash_types.h"

namespace avbase {
namespace crash {

class CrashFileDescriptor;

class CrashCapture {
 public:
  using CrashCallback =
      std::function<void(std::string& module, CrashType type, CaptureResult result,
                         CrashStackInfo& stack, std::shared_ptr<CrashFileDescriptor> file)>;

  virtual ~CrashCapture() = default;

  // Only the first call has an effect. The provider must outlive the capture.
  void Setup(CrashDumpInfoProvider* provider, std::shared_ptr<CrashFileDescriptor> file,
             CrashCallback callback);
  bool Install() { return setup_ && DoInstall(); }
  void Uninstall() {
    if (setup_) DoUninstall();
  }

  // Turns the records that an earlier process left at its crash into reports, each passed to
  // the crash callback.
  virtual void RecoverPendingCrashes() {}
  // The filter modules or business info changed while installed.
  virtual void OnFilterModulesChanged() {}

 protected:
  virtual bool DoInstall() = 0;
  virtual void DoUninstall() = 0;

  bool setup_ = false;
  CrashDumpInfoProvider* provider_ = nullptr;
  std::shared_ptr<CrashFileDescriptor> file_;
  CrashCallback callback_;
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_CRASH_CAPTURE_H_
