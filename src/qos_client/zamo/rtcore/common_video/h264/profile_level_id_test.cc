/*
 * Checks the parser against a table of accepted strings, a list of refused ones and the SDP map
 * lookup. The accepted strings cover the five profiles, both readings of level_idc 11 and digits
 * in either case. The refused ones fail at different steps of the parse.
 */
#include "qos_client/zamo/rtcore/common_video/h264/profile_level_id.h"

#include "gtest/gtest.h"

namespace rtcore_qos {
namespace H264 {
namespace {

TEST(ProfileLevelIdTest, ParsesProfilesAndLevels) {
  struct Case {
    const char* text;
    Profile profile;
    Level level;
  };
  const Case cases[] = {
      {"42e01f", kProfileConstrainedBaseline, kLevel3_1},
      {"42001f", kProfileBaseline, kLevel3_1},
      {"4d001f", kProfileMain, kLevel3_1},
      {"640c1f", kProfileConstrainedHigh, kLevel3_1},
      {"64001f", kProfileHigh, kLevel3_1},
      {"42f00b", kProfileConstrainedBaseline, kLevel1_b},
      {"42e00b", kProfileConstrainedBaseline, kLevel1_1},
      {"42e01e", kProfileConstrainedBaseline, kLevel3},
      {"4D8034", kProfileConstrainedBaseline, kLevel5_2},
      {"58C00A", kProfileConstrainedBaseline, kLevel1},
      {"588028", kProfileBaseline, kLevel4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ProfileAndLevel> parsed = ParseProfileLevelIdString(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->profile, c.profile);
    EXPECT_EQ(parsed->level, c.level);
  }
  // 42e00e has the unknown level 14, 64011f has a flag that neither High row allows, and 6e001f
  // has an unknown profile_idc. In 42e0zz the digits stop after 42e0, so 0xE0 is taken as the
  // level and refused.
  for (const char* bad :
       {"42e00e", "42e01", "42e01f0", "", "000000", "x2e01f", "42e0zz", "64011f", "6e001f"}) {
    EXPECT_FALSE(ParseProfileLevelIdString(bad)) << bad;
  }
}

TEST(ProfileLevelIdTest, SdpParameterDefaultsToConstrainedBaseline31) {
  std::optional<ProfileAndLevel> parsed = ParseSdpProfileLevelId({});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->profile, kProfileConstrainedBaseline);
  EXPECT_EQ(parsed->level, kLevel3_1);

  // 640c2a is flags 0x0C, the Constrained High row, and level_idc 0x2A, which is 42.
  parsed = ParseSdpProfileLevelId({{"packetization-mode", "1"}, {"profile-level-id", "640c2a"}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->profile, kProfileConstrainedHigh);
  EXPECT_EQ(parsed->level, kLevel4_2);
  // A malformed value has no default.
  EXPECT_FALSE(ParseSdpProfileLevelId({{"profile-level-id", "42e0"}}));
}

}  // namespace
}  // namespace H264
}  // namespace rtcore_qos
