// SSE2 members of the denoiser's filters: all eight samples of a run in 16-bit lanes; every sum
// fits without saturation, so the results equal the portable ones.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/processing/denoiser.h"

namespace DudoZE {

namespace {

__m128i Load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

}  // namespace

void BilateralLumaFilter8_sse2(uint8_t* p, int32_t stride) {
  const intptr_t s = stride;
  const intptr_t offsets[8] = {-s - 1, -s, -s + 1, -1, 1, s - 1, s, s + 1};
  const __m128i c = Load8(p);
  const __m128i k32 = _mm_set1_epi16(32);
  const __m128i k33 = _mm_set1_epi16(33);
  __m128i weights = _mm_setzero_si128();
  __m128i samples = _mm_setzero_si128();
  for (intptr_t o : offsets) {
    const __m128i n = Load8(p + o);
    const __m128i d = _mm_or_si128(_mm_subs_epu16(n, c), _mm_subs_epu16(c, n));
    const __m128i near = _mm_cmplt_epi16(d, k33);
    const __m128i r = _mm_sub_epi16(k32, d);
    const __m128i w = _mm_and_si128(near, _mm_srli_epi16(_mm_mullo_epi16(r, r), 5));
    weights = _mm_add_epi16(weights, w);
    samples = _mm_add_epi16(samples, _mm_mullo_epi16(w, n));
  }
  // (256 - W) x c + P never exceeds 256 x 255, so 16-bit lanes hold it exactly.
  const __m128i keep = _mm_sub_epi16(_mm_set1_epi16(256), weights);
  const __m128i v = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(keep, c), samples), 8);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
}

void WaverageChromaFilter8_sse2(uint8_t* p, int32_t stride) {
  static const int16_t kWeights[5][5] = {
      {1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {2, 4, 20, 4, 2}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1}};
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (int32_t y = -2; y <= 2; ++y) {
    // Columns -2..9 only: nothing past the window is read.
    alignas(16) uint8_t row[16] = {};
    std::memcpy(row, p + static_cast<intptr_t>(y) * stride - 2, 12);
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i shifted[5] = {b, _mm_srli_si128(b, 1), _mm_srli_si128(b, 2), _mm_srli_si128(b, 3),
                                _mm_srli_si128(b, 4)};
    for (int32_t x = 0; x < 5; ++x) {
      sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_unpacklo_epi8(shifted[x], zero),
                                               _mm_set1_epi16(kWeights[y + 2][x])));
    }
  }
  const __m128i v = _mm_srli_epi16(sum, 6);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
}

}  // namespace DudoZE
