// The application's identity, the stand-in for the mobile OS's main-bundle information: the
// program's name serves as bundle identifier and bundle name; there is no display name and
// no version. Tests (or a host) can inject other values.
#ifndef PLATFORM_SYSTEM_APPLICATION_INFO_H_
#define PLATFORM_SYSTEM_APPLICATION_INFO_H_

#include <string>

namespace platform {

struct ApplicationInfo {
  std::string identifier;     // bundle identifier
  std::string name;           // bundle name
  std::string display_name;   // empty when absent
  std::string short_version;  // empty when absent
  std::string version;        // empty when absent
};

ApplicationInfo CurrentApplicationInfo();

// Test control: replaces the information until ClearApplicationInfoForTesting.
void SetApplicationInfoForTesting(const ApplicationInfo& info);
void ClearApplicationInfoForTesting();

}  // namespace platform

#endif  // PLATFORM_SYSTEM_APPLICATION_INFO_H_
