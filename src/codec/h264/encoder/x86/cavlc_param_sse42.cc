// SSE4.2 CAVLC parameters: a reversed non-zero mask, one population count and one bit scan, then
// at most four table-driven steps over groups of four positions, from the group of the highest
// non-zero level down to group 0. A group's 4-bit pattern (bit 0 for its highest position) selects
// a byte shuffle that lists its non-zero levels in descending order, and a run entry: byte 0 =
// zeros of the group above its first non-zero level (4 for an empty group), bytes 1..3 = for each
// non-zero level in descending order, the zeros below it within the group.
#include <nmmintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/cavlc_param.h"

namespace PikeCommon {
namespace {

struct GroupTables {
  uint8_t shuffle[16][16];  // pattern -> words of the group's non-zero levels, descending
  uint32_t runs[16];        // pattern -> run entry, byte 0 lowest
  uint8_t count[16];        // pattern -> non-zero levels in the group
};

constexpr GroupTables MakeGroupTables() {
  GroupTables t{};
  for (int n = 0; n < 16; ++n) {
    int count = 0;
    uint8_t bytes[4] = {0, 0, 0, 0};
    int previous = -1;  // position in the group (3 highest) of the last non-zero seen
    for (int i = 0; i < 16; ++i) t.shuffle[n][i] = 0x80;
    for (int b = 0; b < 4; ++b) {  // bit b: position 3 - b of the group
      if (((n >> b) & 1) == 0) continue;
      const int position = 3 - b;
      t.shuffle[n][2 * count] = static_cast<uint8_t>(2 * position);
      t.shuffle[n][2 * count + 1] = static_cast<uint8_t>(2 * position + 1);
      if (previous < 0) {
        bytes[0] = static_cast<uint8_t>(3 - position);
      } else {
        bytes[count] = static_cast<uint8_t>(previous - position - 1);
      }
      previous = position;
      ++count;
    }
    if (count == 0) {
      bytes[0] = 4;
    } else if (count < 4) {
      bytes[count] = static_cast<uint8_t>(previous);  // the last one's zeros below it
    }
    t.runs[n] = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    t.count[n] = static_cast<uint8_t>(count);
  }
  return t;
}

constexpr GroupTables kGroups = MakeGroupTables();

}  // namespace

int32_t CavlcParamCal_sse42(const int16_t* coefs, uint8_t* runs, int16_t* levels,
                            int32_t* total_coefficients, int32_t end_index) {
  __m128i lo, hi = _mm_setzero_si128();
  if (end_index > 3) {
    lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs));
    hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs + 8));
  } else {
    lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(coefs));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(runs), _mm_setzero_si128());
  // Bit i set when position 15 - i is non-zero (saturating packs never turn non-zero to zero).
  const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m128i bytes = _mm_shuffle_epi8(_mm_packs_epi16(lo, hi), reverse);
  const uint32_t mask =
      ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) &
      0xFFFF;
  const int32_t count = _mm_popcnt_u32(mask);
  *total_coefficients = count;
  if (count == 0) return 0;
  const int32_t i0 = __builtin_ctz(mask);  // the highest non-zero position is 15 - i0
  int32_t level_position = 0;
  int32_t previous_count = 0;
  bool first = true;
  for (int32_t g = (15 - i0) / 4; g >= 0; --g) {
    const uint32_t pattern = (mask >> (12 - 4 * g)) & 0xF;
    level_position += previous_count;
    const __m128i group = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(coefs + 4 * g));
    const __m128i selected = _mm_shuffle_epi8(
        group, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kGroups.shuffle[pattern])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(levels + level_position), selected);
    uint32_t entry = kGroups.runs[pattern];
    if (first) {
      // The first group: zeros above its first non-zero level do not count.
      entry >>= 8;
      std::memcpy(runs, &entry, sizeof(entry));
      first = false;
    } else {
      // The previous non-zero level's run grows by this group's zeros above its first one.
      entry = (entry & 0xFFFFFF00u) | ((entry + runs[level_position - 1]) & 0xFF);
      std::memcpy(runs + level_position - 1, &entry, sizeof(entry));
    }
    previous_count = kGroups.count[pattern];
    // Empty groups below the lowest non-zero level still run to group 0: their zeros belong to
    // that level's run (stopping early would leave it short by four per group).
  }
  return 16 - count - i0;
}

}  // namespace PikeCommon
