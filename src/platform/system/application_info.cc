/*
 * Answers who the running program is: the injected record if one is set, else one built from
 * glibc's program_invocation_short_name with the remaining fields left empty. One mutex guards the
 * injected record, and callers get a copy, so a later injection or clear leaves theirs unchanged.
 */
#include "platform/system/application_info.h"

#include <errno.h>

#include <mutex>
#include <optional>

namespace platform {
namespace {

std::mutex& InjectionMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<ApplicationInfo>& Injected() {
  static std::optional<ApplicationInfo> info;
  return info;
}

}  // namespace

ApplicationInfo CurrentApplicationInfo() {
  {
    std::lock_guard<std::mutex> hold(InjectionMutex());
    if (Injected()) return *Injected();
  }
  ApplicationInfo info;
  info.identifier = program_invocation_short_name;
  info.name = program_invocation_short_name;
  return info;
}

void SetApplicationInfoForTesting(const ApplicationInfo& info) {
  std::lock_guard<std::mutex> hold(InjectionMutex());
  Injected() = info;
}

void ClearApplicationInfoForTesting() {
  std::lock_guard<std::mutex> hold(InjectionMutex());
  Injected().reset();
}

}  // namespace platform
