// SSE2 members of the down-sampler's general kernels: one interpolated sample per step from
// 4-byte loads of the two rows, the weights in 16-bit lanes. The shared driver runs a step only
// where its loads stay inside both rows; the rest follows the portable rule, so the samples equal
// the portable member's.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/processing/downsampling.h"
#include "codec/h264/processing/resample_formula.h"

namespace DudoZE {

namespace {

// Samples x .. x + 1 of both rows as 16-bit lanes a, b, c, d (then four more, unused).
__m128i FetchPairs(const uint8_t* top, const uint8_t* bottom, int32_t x) {
  int32_t t, u;
  std::memcpy(&t, top + x, 4);
  std::memcpy(&u, bottom + x, 4);
  const __m128i rows = _mm_unpacklo_epi16(_mm_cvtsi32_si128(t), _mm_cvtsi32_si128(u));
  return _mm_unpacklo_epi8(rows, _mm_setzero_si128());
}

}  // namespace

void ResampleBilinearLuma_sse2(uint8_t* dst, int32_t dst_stride, int32_t dw, int32_t dh,
                               const uint8_t* src, int32_t src_stride, int32_t sw, int32_t sh) {
  auto groups = [](uint8_t* out, int64_t xs, int64_t x_origin, const uint8_t* top,
                   const uint8_t* bottom, uint32_t fy, int32_t count) {
    const int16_t fy0 = static_cast<int16_t>(fy);
    const int16_t fy1 = static_cast<int16_t>(0x7FFF - fy);
    // Lanes (fy', fy', fy, fy) meet (fx', fx, fx', fx): the four weights of a, b, c, d.
    const __m128i fyv = _mm_setr_epi16(fy1, fy1, fy0, fy0, 0, 0, 0, 0);
    for (int32_t j = 0; j < count; ++j) {
      const int64_t xpos = x_origin + j * xs;
      const int16_t fx = static_cast<int16_t>(xpos & 0xFFFF);
      const int16_t fx1 = static_cast<int16_t>(0xFFFF - (xpos & 0xFFFF));
      const __m128i w = _mm_mulhi_epu16(_mm_setr_epi16(fx1, fx, fx1, fx, 0, 0, 0, 0), fyv);
      const __m128i s =
          _mm_madd_epi16(w, FetchPairs(top, bottom, static_cast<int32_t>(xpos >> 16)));
      const int32_t v = _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 4)));
      // (v + 16384) >> 15 equals ((v >> 14) + 1) >> 1.
      out[j] = static_cast<uint8_t>(std::min((v + 16384) >> 15, 255));
    }
  };
  ResampleBilinear<true>(dst, dst_stride, dw, dh, src, src_stride, sw, sh, 1, 0, groups);
}

void ResampleBilinearChroma_sse2(uint8_t* dst, int32_t dst_stride, int32_t dw, int32_t dh,
                                 const uint8_t* src, int32_t src_stride, int32_t sw, int32_t sh) {
  auto groups = [](uint8_t* out, int64_t xs, int64_t x_origin, const uint8_t* top,
                   const uint8_t* bottom, uint32_t fy, int32_t count) {
    const __m128i fyv =
        _mm_setr_epi32(static_cast<int32_t>(0x7FFF - fy), 0, static_cast<int32_t>(fy), 0);
    for (int32_t j = 0; j < count; ++j) {
      const int64_t xpos = x_origin + j * xs;
      const int16_t fx = static_cast<int16_t>(xpos & 0x7FFF);
      const int16_t fx1 = static_cast<int16_t>(0x7FFF - fx);
      // Row sums fx' a + fx b and fx' c + fx d (below 2^23) in lanes 0 and 1, moved to 0 and 2.
      const __m128i rows =
          _mm_madd_epi16(_mm_setr_epi16(fx1, fx, fx1, fx, 0, 0, 0, 0),
                         FetchPairs(top, bottom, static_cast<int32_t>(xpos >> 15)));
      const __m128i p = _mm_mul_epu32(_mm_shuffle_epi32(rows, _MM_SHUFFLE(3, 1, 2, 0)), fyv);
      const __m128i v = _mm_add_epi64(p, _mm_srli_si128(p, 8));
      const __m128i r = _mm_srli_epi64(_mm_add_epi64(v, _mm_set_epi64x(0, int64_t{1} << 29)), 30);
      out[j] = static_cast<uint8_t>(std::min(_mm_cvtsi128_si32(r), 255));
    }
  };
  ResampleBilinear<false>(dst, dst_stride, dw, dh, src, src_stride, sw, sh, 1, 0, groups);
}

}  // namespace DudoZE
