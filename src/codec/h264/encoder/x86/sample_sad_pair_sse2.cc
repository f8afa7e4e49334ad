// SSE2 two-block SAD: row y of the u block in the low half of a register and row y of the v block
// in the high half, so one SAD instruction per row gives both blocks' sums in separate halves.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/sample_sad_pair.h"

namespace PikeCommon {

namespace {

// Eight bytes of u in the low half, eight of v in the high half (no alignment needed).
inline __m128i LoadPair(const uint8_t* u, const uint8_t* v) {
  const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u));
  return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(low), reinterpret_cast<const double*>(v)));
}

}  // namespace

void PikeSampleSadPair8x8_sse2(const uint8_t* source_u, const uint8_t* source_v,
                               int32_t source_stride, const uint8_t* reference_u,
                               const uint8_t* reference_v, int32_t reference_stride,
                               uint32_t out[2]) {
  const intptr_t ss = source_stride;
  const intptr_t rs = reference_stride;
  __m128i sum = _mm_setzero_si128();
  // Two groups of four rows, each row addressed from the group's first (offsets 0, 1, 2 and 3
  // strides), so the pointers move once per group.
#pragma GCC unroll 2
  for (int32_t group = 0; group < 2; ++group) {
#pragma GCC unroll 4
    for (intptr_t y = 0; y < 4; ++y) {
      const __m128i s = LoadPair(source_u + y * ss, source_v + y * ss);
      const __m128i r = LoadPair(reference_u + y * rs, reference_v + y * rs);
      sum = _mm_add_epi64(sum, _mm_sad_epu8(s, r));
    }
    source_u += 4 * ss;
    source_v += 4 * ss;
    reference_u += 4 * rs;
    reference_v += 4 * rs;
  }
  out[0] = static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
  out[1] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum)));
}

}  // namespace PikeCommon
