// AVX2 last non-zero and decimation score of 64 coefficients: 32 coefficients packed to bytes
// per step, the order across the two 128-bit lanes restored before the mask is taken. No explicit
// vzeroupper: the compiler may move a mask taken from a vector past it (seen in the
// ThreadSanitizer build, where the upper lanes then read as zero); it clears the upper state at
// the return itself.
#include <immintrin.h>

#include "codec/h264/encoder/x86/scan8x8.h"
#include "codec/h264/encoder/x86/scan8x8_body.inc"

namespace PikeCommon {
namespace {

// Coefficients 0..31 from `levels`, packed to bytes with signed saturation, in order.
inline __m256i PackedBytes(const int16_t* levels) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(levels));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(levels + 16));
  return _mm256_permute4x64_epi64(_mm256_packs_epi16(a, b), 0xD8);
}

inline uint64_t ZeroMask(__m256i lo, __m256i hi) {
  const __m256i zero = _mm256_setzero_si256();
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, zero))) |
         uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, zero)))} << 32;
}

}  // namespace

int32_t CoeffLast64_avx2(const int16_t* levels) {
  const uint64_t zero = ZeroMask(PackedBytes(levels), PackedBytes(levels + 32));
  return HighestSetBit(~zero);
}

int32_t DecimateScore64_avx2(const int16_t* levels) {
  const __m256i lo = PackedBytes(levels), hi = PackedBytes(levels + 32);
  // Byte magnitudes (saturated, -128 stays 0x80) are 0 or 1 exactly when min(|b|, 1) == |b|.
  const __m256i a = _mm256_abs_epi8(lo), b = _mm256_abs_epi8(hi);
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i small = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(a, one), a),
                                         _mm256_cmpeq_epi8(_mm256_min_epu8(b, one), b));
  const bool big = _mm256_movemask_epi8(small) != -1;
  const uint64_t zero = ZeroMask(lo, hi);
  return big ? 9 : ScoreOfMask(~zero);
}

}  // namespace PikeCommon
