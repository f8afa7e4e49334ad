// SSE2 intra activity: column sums fold to block sums by multiply-adds and a double-word shuffle.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/vaa_intra.h"

namespace PikeCommon {
namespace {

// Pairs by multiply-add, then pairs of pairs: lanes 0 and 2 of each register hold block sums.
inline __m128i Fold4(__m128i lo, __m128i hi) {
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i p = _mm_madd_epi16(lo, ones), q = _mm_madd_epi16(hi, ones);
  const __m128i p2 = _mm_add_epi32(p, _mm_srli_epi64(p, 32));
  const __m128i q2 = _mm_add_epi32(q, _mm_srli_epi64(q, 32));
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(p2), _mm_castsi128_ps(q2), 0x88));
}

}  // namespace
}  // namespace PikeCommon

#define MORVO_VAA_FOLD4(lo, hi) Fold4(lo, hi)
#include "codec/h264/encoder/x86/vaa_intra_body.inc"

namespace PikeCommon {

uint32_t AnalysisVaaInfoIntra_sse2(const uint8_t* block, int32_t stride) {
  return Activity(block, stride);
}

}  // namespace PikeCommon
