// The platform crash capture of this system: fatal signals (on an alternate stack), the
// terminate handler of an uncaught exception and the allocation-failure handler. At a crash a
// handler does only async-signal-safe work: when the failing stack passes through one of the
// SDK's filter modules it writes a raw record (see raw_crash_record.h), then hands the crash
// on to the handler installed before it. The next start turns each raw record into a report
// file (RecoverPendingCrashes) and passes it to the crash callback. One crash per process
// is recorded.
#ifndef CRASH_LINUX_CRASH_CAPTURE_H_
#define CRASH_LINUX_CRASH_CAPTURE_H_

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "crash/crash_capture.h"

namespace avbase {
namespace crash {

class LinuxCrashSubCapture {
 public:
  virtual ~LinuxCrashSubCapture() = default;
  virtual CrashType GetType() const = 0;
  virtual bool Install(std::string* error) = 0;

  bool installed = false;
};

class LinuxCrashCapture : public CrashCapture {
 public:
  static std::shared_ptr<LinuxCrashCapture> GetInstance();

  void RecoverPendingCrashes() override;
  void OnFilterModulesChanged() override;

  static bool MarkCrashHappened();
  static void ResetCrashHappened();
  bool installed() const { return installed_; }

 protected:
  bool DoInstall() override;
  void DoUninstall() override;

 private:
  bool PrepareWriter();

  std::atomic<bool> installed_{false};
  std::map<CrashType, std::shared_ptr<LinuxCrashSubCapture>> captures_;
};

// The platform capture, set up on first use.
std::shared_ptr<CrashCapture> CreateCrashCapture(CrashDumpInfoProvider* provider,
                                                 std::shared_ptr<CrashFileDescriptor> file,
                                                 CrashCapture::CrashCallback callback);
// The live capture of `type`, or a new one installed now; null on failure.
std::shared_ptr<LinuxCrashSubCapture> CreateSubCapture(CrashType type, std::string* error);

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_LINUX_CRASH_CAPTURE_H_
