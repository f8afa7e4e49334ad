/*
 * Turns the six-digit SDP value into a profile and a level. The map lookup supplies a default when
 * the key is absent and otherwise passes the text to the string parser. That one builds a 24-bit
 * number, splits it into three bytes, resolves the level first and then searches the pattern table
 * with the constraint flags. A failure at any step gives nullopt, never the default.
 */
#include "qos_client/zamo/rtcore/common_video/h264/profile_level_id.h"

#include <cstdint>

namespace rtcore_qos {
namespace H264 {
namespace {

constexpr char kProfileLevelId[] = "profile-level-id";
// constraint_set3_flag, which turns level_idc 11 into level 1b.
constexpr uint8_t kConstraintSet3Flag = 0x10;

struct ProfilePattern {
  uint8_t profile_idc;
  uint8_t profile_iop_mask;
  uint8_t profile_iop_value;
  Profile profile;
};

// Searched in order: the first row whose profile_idc matches and whose masked constraint
// flags equal its value names the profile.
constexpr ProfilePattern kProfilePatterns[] = {
    {0x42, 0x4F, 0x40, kProfileConstrainedBaseline},
    {0x4D, 0x8F, 0x80, kProfileConstrainedBaseline},
    {0x58, 0xCF, 0xC0, kProfileConstrainedBaseline},
    {0x42, 0x4F, 0x00, kProfileBaseline},
    {0x58, 0xCF, 0x80, kProfileBaseline},
    {0x4D, 0xAF, 0x00, kProfileMain},
    {0x64, 0xFF, 0x00, kProfileHigh},
    {0x64, 0xFF, 0x0C, kProfileConstrainedHigh},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Level> ParseLevel(uint8_t level_idc, uint8_t profile_iop) {
  switch (level_idc) {
    case kLevel1_1:
      // Level 1b is told apart by the flag alone: 42f00b has flags 0xF0 and gives 1b, 42e00b has
      // 0xE0 and gives 1.1.
      return (profile_iop & kConstraintSet3Flag) ? kLevel1_b : kLevel1_1;
    case kLevel1:
    case kLevel1_2:
    case kLevel1_3:
    case kLevel2:
    case kLevel2_1:
    case kLevel2_2:
    case kLevel3:
    case kLevel3_1:
    case kLevel3_2:
    case kLevel4:
    case kLevel4_1:
    case kLevel4_2:
    case kLevel5:
    case kLevel5_1:
    case kLevel5_2:
      return static_cast<Level>(level_idc);
    default:
      // A level_idc of 0 ends here too, although kLevel1_b has that value: 1b is reached through
      // 11 alone.
      return std::nullopt;
  }
}

}  // namespace

std::optional<ProfileAndLevel> ParseSdpProfileLevelId(
    const std::map<std::string, std::string>& params) {
  // RFC 6184's default when the parameter is absent.
  static const ProfileAndLevel kDefault = {kProfileConstrainedBaseline, kLevel3_1};
  const auto it = params.find(kProfileLevelId);
  if (it == params.end()) return kDefault;
  return ParseProfileLevelIdString(it->second);
}

std::optional<ProfileAndLevel> ParseProfileLevelIdString(const std::string& text) {
  if (text.size() != 6) return std::nullopt;
  // The leading hexadecimal digits; text that starts otherwise reads as 0.
  uint32_t value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    // Stopping early leaves at most five digits, so profile_idc is at most 0x0F, which matches no
    // row. Text with a bad digit is therefore refused further down.
    if (digit < 0) break;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  if (value == 0) return std::nullopt;
  const uint8_t level_idc = value & 0xFF;
  const uint8_t profile_iop = (value >> 8) & 0xFF;
  const uint8_t profile_idc = (value >> 16) & 0xFF;
  const std::optional<Level> level = ParseLevel(level_idc, profile_iop);
  if (!level) return std::nullopt;
  for (const ProfilePattern& pattern : kProfilePatterns) {
    // For 42e01f the flags 0xE0 masked with 0x4F give 0x40, the first row. For 42001f they give
    // 0x00, which falls through to the Baseline row.
    if (pattern.profile_idc == profile_idc &&
        (profile_iop & pattern.profile_iop_mask) == pattern.profile_iop_value) {
      return ProfileAndLevel{pattern.profile, *level};
    }
  }
  return std::nullopt;
}

}  // namespace H264
}  // namespace rtcore_qos
