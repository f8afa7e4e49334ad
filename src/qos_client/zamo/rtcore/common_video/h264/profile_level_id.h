// The H.264 "profile-level-id" SDP parameter (three bytes in hexadecimal: profile_idc,
// the constraint flags, level_idc) read as a profile and a level. Stateless; thread-safe.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_PROFILE_LEVEL_ID_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_PROFILE_LEVEL_ID_H_

#include <map>
#include <optional>
#include <string>

namespace rtcore_qos {
namespace H264 {

enum Profile {
  kProfileConstrainedBaseline = 0,
  kProfileBaseline = 1,
  kProfileMain = 2,
  kProfileConstrainedHigh = 3,
  kProfileHigh = 4,
};

// level_idc values; level 1b, which shares level_idc 11 with level 1.1, is 0.
enum Level {
  kLevel1_b = 0,
  kLevel1 = 10,
  kLevel1_1 = 11,
  kLevel1_2 = 12,
  kLevel1_3 = 13,
  kLevel2 = 20,
  kLevel2_1 = 21,
  kLevel2_2 = 22,
  kLevel3 = 30,
  kLevel3_1 = 31,
  kLevel3_2 = 32,
  kLevel4 = 40,
  kLevel4_1 = 41,
  kLevel4_2 = 42,
  kLevel5 = 50,
  kLevel5_1 = 51,
  kLevel5_2 = 52,
};

struct ProfileAndLevel {
  Profile profile;
  Level level;
};

// The parameter of an SDP format-parameter map; Constrained Baseline level 3.1 when the map
// has none, nothing when it is malformed.
std::optional<ProfileAndLevel> ParseSdpProfileLevelId(
    const std::map<std::string, std::string>& params);

// Six hexadecimal digits; nothing for any other text, an unknown level or an unknown profile.
std::optional<ProfileAndLevel> ParseProfileLevelIdString(const std::string& text);

}  // namespace H264
}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_VIDEO_H264_PROFILE_LEVEL_ID_H_
