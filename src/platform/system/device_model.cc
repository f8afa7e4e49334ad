/*
 * Reports the machine and release fields of uname, each unless a text has been injected for it.
 * The two injected texts share one mutex but are set independently, and an empty text counts as
 * not set.
 */
#include "platform/system/device_model.h"

#include <sys/utsname.h>

#include <mutex>

namespace platform {
namespace {

std::mutex& InjectionMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& InjectedModel() {
  static std::string model;
  return model;
}
std::string& InjectedVersion() {
  static std::string version;
  return version;
}

}  // namespace

std::string HardwareModel() {
  {
    // The lock covers both the check and the copy into the return value, so a concurrent setter
    // cannot change the text between them.
    std::lock_guard<std::mutex> lock(InjectionMutex());
    if (!InjectedModel().empty()) return InjectedModel();
  }
  utsname name{};
  // A failed uname gives an empty text, which callers must be ready for.
  if (uname(&name) != 0) return std::string();
  return name.machine;
}

std::string DeviceBrand() { return "linux"; }

std::string SystemVersionText() {
  {
    std::lock_guard<std::mutex> lock(InjectionMutex());
    if (!InjectedVersion().empty()) return InjectedVersion();
  }
  utsname name{};
  if (uname(&name) != 0) return std::string();
  return name.release;
}

void SetHardwareModelForTesting(const std::string& model) {
  std::lock_guard<std::mutex> lock(InjectionMutex());
  InjectedModel() = model;
}

void SetSystemVersionForTesting(const std::string& version) {
  std::lock_guard<std::mutex> lock(InjectionMutex());
  InjectedVersion() = version;
}

}  // namespace platform
