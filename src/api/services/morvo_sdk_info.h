// The kit's fixed identity.
#ifndef API_SERVICES_MORVO_SDK_INFO_H_
#define API_SERVICES_MORVO_SDK_INFO_H_

#include <string>

// Hands out constant strings through static methods, so callers need no instance; each call
// returns a new std::string that the caller owns.
class MorVOSDKInfo {
 public:
  static std::string version() { return "1.6.0"; }
  static std::string buildId() { return "27322521"; }
  static std::string commitId() { return "uxo:2d25eff|core:f7830c1"; }
  static std::string componentName() { return "live_pusher_rtc"; }
  static std::string componentId() { return "111100"; }
};

#endif  // API_SERVICES_MORVO_SDK_INFO_H_
