// The kit's version string: the engine reports it through GetSDKVersion, event reports carry it,
// and the public API returns it. Kept in the base so that every library can name it without
// reaching into the engine.
#ifndef COMMON_RTCORE_RTC_BASE_SDK_VERSION_H_
#define COMMON_RTCORE_RTC_BASE_SDK_VERSION_H_

namespace avbase {

inline constexpr char kSdkVersion[] = "4.4.8";

}  // namespace avbase

#endif  // COMMON_RTCORE_RTC_BASE_SDK_VERSION_H_
