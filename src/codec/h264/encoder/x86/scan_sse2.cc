// SSE2 4x4 scans and counts.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/scan.h"

namespace PikeCommon {
namespace {

constexpr uint8_t kRunCost[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

inline __m128i Load(const int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Bit i set when coefficient i is non-zero. Packing with signed saturation never turns a
// non-zero value (256, -32768) into zero.
inline uint32_t NonZeroMask(const int16_t* coefs) {
  const __m128i bytes = _mm_packs_epi16(Load(coefs), Load(coefs + 8));
  return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) &
         0xFFFF;
}

// Cost of the non-zero positions of an 8-bit mask, each with its run of zeros below it inside
// the byte; `skip_lowest` leaves out the lowest set position (its run continues below the byte).
constexpr uint8_t ByteCost(uint32_t mask, bool skip_lowest) {
  int32_t cost = 0;
  int32_t below = -1;  // the next lower non-zero position in the byte
  for (int32_t i = 0; i < 8; ++i) {
    if ((mask >> i) & 1) {
      if (below >= 0 || !skip_lowest) cost += kRunCost[i - below - 1];
      below = i;
    }
  }
  return static_cast<uint8_t>(cost);
}

struct CostTables {
  uint8_t low[256];
  uint8_t high[256];
};

constexpr CostTables MakeCostTables() {
  CostTables t{};
  for (uint32_t m = 0; m < 256; ++m) {
    t.low[m] = ByteCost(m, false);
    t.high[m] = ByteCost(m, true);
  }
  return t;
}

constexpr CostTables kCost = MakeCostTables();

// Bits set in each byte value.
struct PopTable {
  uint8_t count[256];
};
constexpr PopTable MakePopTable() {
  PopTable t{};
  for (uint32_t v = 1; v < 256; ++v) t.count[v] = static_cast<uint8_t>(t.count[v >> 1] + (v & 1));
  return t;
}
constexpr PopTable kPop = MakePopTable();

}  // namespace

// Word extracts and inserts from the raster halves: each output half keeps the words already in
// place (0, 1 of the lower half; 14, 15 of the upper) and takes the other six.
void ScanZigzag4x4_sse2(int16_t* levels, const int16_t* coefs) {
  const __m128i lo = Load(coefs), hi = Load(coefs + 8);  // raster 0..7, 8..15
  // Raster 0, 1, 4, 8, 5, 2, 3, 6.
  __m128i out_lo = _mm_insert_epi16(lo, _mm_extract_epi16(lo, 4), 2);
  out_lo = _mm_insert_epi16(out_lo, _mm_extract_epi16(hi, 0), 3);
  out_lo = _mm_insert_epi16(out_lo, _mm_extract_epi16(lo, 5), 4);
  out_lo = _mm_insert_epi16(out_lo, _mm_extract_epi16(lo, 2), 5);
  out_lo = _mm_insert_epi16(out_lo, _mm_extract_epi16(lo, 3), 6);
  out_lo = _mm_insert_epi16(out_lo, _mm_extract_epi16(lo, 6), 7);
  // Raster 9, 12, 13, 10, 7, 11, 14, 15.
  __m128i out_hi = _mm_insert_epi16(hi, _mm_extract_epi16(hi, 1), 0);
  out_hi = _mm_insert_epi16(out_hi, _mm_extract_epi16(hi, 4), 1);
  out_hi = _mm_insert_epi16(out_hi, _mm_extract_epi16(hi, 5), 2);
  out_hi = _mm_insert_epi16(out_hi, _mm_extract_epi16(hi, 2), 3);
  out_hi = _mm_insert_epi16(out_hi, _mm_extract_epi16(lo, 7), 4);
  out_hi = _mm_insert_epi16(out_hi, _mm_extract_epi16(hi, 3), 5);
  Store(levels, out_lo);
  Store(levels + 8, out_hi);
}

void ScanZigzag4x4Ac_sse2(int16_t* levels, const int16_t* coefs) {
  alignas(16) int16_t full[16];
  ScanZigzag4x4_sse2(full, coefs);
  // Down one coefficient, a zero on top.
  Store(levels, _mm_or_si128(_mm_srli_si128(Load(full), 2), _mm_slli_si128(Load(full + 8), 14)));
  Store(levels + 8, _mm_srli_si128(Load(full + 8), 2));
}

int32_t NonZeroCount4x4_sse2(const int16_t* coefs) {
  const uint32_t mask = NonZeroMask(coefs);
  return kPop.count[mask & 0xFF] + kPop.count[mask >> 8];
}

int32_t SingleCoeffCost4x4_sse2(const int16_t* coefs) {
  const uint32_t mask = NonZeroMask(coefs);
  const uint32_t low = mask & 0xFF, high = mask >> 8;
  // The lowest non-zero of 8..15 runs down to the highest of 1..7 (or to 0; position 0 needs
  // no look, the cost is 0 from 6 zeros on).
  const int32_t lowest_high = high ? 8 + __builtin_ctz(high) : 16;
  const uint32_t low_above_zero = low & 0xFE;
  const int32_t highest_low = low_above_zero ? 31 - __builtin_clz(low_above_zero) : 0;
  const int32_t gap = lowest_high - highest_low - 1;
  return kCost.low[low] + kCost.high[high] + kRunCost[gap];
}

}  // namespace PikeCommon
