// SSSE3 intra activity: column sums fold to block sums by two horizontal adds.
#include <tmmintrin.h>

#include "codec/h264/encoder/x86/vaa_intra.h"

namespace PikeCommon {
namespace {

inline __m128i Fold4(__m128i lo, __m128i hi) {
  const __m128i pairs = _mm_hadd_epi16(lo, hi);  // at most 2040
  return _mm_unpacklo_epi16(_mm_hadd_epi16(pairs, pairs), _mm_setzero_si128());
}

}  // namespace
}  // namespace PikeCommon

#define MORVO_VAA_FOLD4(lo, hi) Fold4(lo, hi)
#include "codec/h264/encoder/x86/vaa_intra_body.inc"

namespace PikeCommon {

uint32_t AnalysisVaaInfoIntra_ssse3(const uint8_t* block, int32_t stride) {
  return Activity(block, stride);
}

}  // namespace PikeCommon
