// AVX2 members of the down-sampler's general kernels: eight interpolated samples per step, the
// sample pairs fetched with 32-bit gathers. The shared driver runs a step only where its
// gathers stay inside both rows; the rest of a row, the last column and the last row follow the
// portable rule, so the samples equal the portable member's.
#include <immintrin.h>

#include "codec/h264/processing/downsampling.h"
#include "codec/h264/processing/resample_formula.h"

namespace DudoZE {

namespace {

// Steps need 32-bit positions: wider sources take the portable rule throughout.
constexpr int32_t kMaxGroupedSourceWidth = 16384;

// Eight 32-bit values (each at most 255) as bytes at `out`.
void Store8(uint8_t* out, __m256i v) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(v, v), 0xD8);
  const __m128i low = _mm256_castsi256_si128(words);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, low));
}

// Positions of samples j .. j + 7 and the two sample pairs of each from the two rows.
struct Group {
  __m256i pos, a, b, c, d;
};

Group Fetch(int64_t xs, int64_t x_origin, int32_t j, int32_t x_bits, const uint8_t* top,
            const uint8_t* bottom) {
  Group g;
  g.pos = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(x_origin + j * xs)),
                           _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                              _mm256_set1_epi32(static_cast<int32_t>(xs))));
  const __m256i x = _mm256_srli_epi32(g.pos, x_bits);
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i t = _mm256_i32gather_epi32(reinterpret_cast<const int*>(top), x, 1);
  const __m256i u = _mm256_i32gather_epi32(reinterpret_cast<const int*>(bottom), x, 1);
  g.a = _mm256_and_si256(t, byte);
  g.b = _mm256_and_si256(_mm256_srli_epi32(t, 8), byte);
  g.c = _mm256_and_si256(u, byte);
  g.d = _mm256_and_si256(_mm256_srli_epi32(u, 8), byte);
  return g;
}

}  // namespace

void ResampleBilinearLuma_avx2(uint8_t* dst, int32_t dst_stride, int32_t dw, int32_t dh,
                               const uint8_t* src, int32_t src_stride, int32_t sw, int32_t sh) {
  auto groups = [](uint8_t* out, int64_t xs, int64_t x_origin, const uint8_t* top,
                   const uint8_t* bottom, uint32_t fy, int32_t count) {
    const __m256i fyv = _mm256_set1_epi32(static_cast<int32_t>(fy));
    const __m256i fy1 = _mm256_set1_epi32(static_cast<int32_t>(0x7FFF - fy));
    for (int32_t j = 0; j < count; j += 8) {
      const Group g = Fetch(xs, x_origin, j, 16, top, bottom);
      const __m256i fx = _mm256_and_si256(g.pos, _mm256_set1_epi32(0xFFFF));
      const __m256i fx1 = _mm256_sub_epi32(_mm256_set1_epi32(0xFFFF), fx);
      auto weight = [](__m256i p, __m256i q) {
        return _mm256_srli_epi32(_mm256_mullo_epi32(p, q), 16);
      };
      __m256i v = _mm256_mullo_epi32(weight(fx1, fy1), g.a);
      v = _mm256_add_epi32(v, _mm256_mullo_epi32(weight(fx, fy1), g.b));
      v = _mm256_add_epi32(v, _mm256_mullo_epi32(weight(fx1, fyv), g.c));
      v = _mm256_add_epi32(v, _mm256_mullo_epi32(weight(fx, fyv), g.d));
      const __m256i t = _mm256_add_epi32(_mm256_srli_epi32(v, 14), _mm256_set1_epi32(1));
      Store8(out + j, _mm256_min_epu32(_mm256_srli_epi32(t, 1), _mm256_set1_epi32(255)));
    }
  };
  ResampleBilinear<true>(dst, dst_stride, dw, dh, src, src_stride, sw, sh,
                         sw < kMaxGroupedSourceWidth ? 8 : 0, 0, groups);
}

void ResampleBilinearChroma_avx2(uint8_t* dst, int32_t dst_stride, int32_t dw, int32_t dh,
                                 const uint8_t* src, int32_t src_stride, int32_t sw, int32_t sh) {
  auto groups = [](uint8_t* out, int64_t xs, int64_t x_origin, const uint8_t* top,
                   const uint8_t* bottom, uint32_t fy, int32_t count) {
    const __m256i fyv = _mm256_set1_epi32(static_cast<int32_t>(fy));
    const __m256i fy1 = _mm256_set1_epi32(static_cast<int32_t>(0x7FFF - fy));
    const __m256i round = _mm256_set1_epi64x(int64_t{1} << 29);
    for (int32_t j = 0; j < count; j += 8) {
      const Group g = Fetch(xs, x_origin, j, 15, top, bottom);
      const __m256i fx = _mm256_and_si256(g.pos, _mm256_set1_epi32(0x7FFF));
      const __m256i fx1 = _mm256_sub_epi32(_mm256_set1_epi32(0x7FFF), fx);
      // Row sums below 2^23; their weighted total needs 64 bits (even and odd lanes apart).
      const __m256i upper =
          _mm256_add_epi32(_mm256_mullo_epi32(fx1, g.a), _mm256_mullo_epi32(fx, g.b));
      const __m256i lower =
          _mm256_add_epi32(_mm256_mullo_epi32(fx1, g.c), _mm256_mullo_epi32(fx, g.d));
      auto total = [&](__m256i p, __m256i q) {
        const __m256i v = _mm256_add_epi64(_mm256_mul_epu32(p, fy1), _mm256_mul_epu32(q, fyv));
        return _mm256_srli_epi64(_mm256_add_epi64(v, round), 30);
      };
      const __m256i even = total(upper, lower);
      const __m256i odd = total(_mm256_srli_epi64(upper, 32), _mm256_srli_epi64(lower, 32));
      const __m256i v = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
      Store8(out + j, _mm256_min_epu32(v, _mm256_set1_epi32(255)));
    }
  };
  ResampleBilinear<false>(dst, dst_stride, dw, dh, src, src_stride, sw, sh,
                          sw < kMaxGroupedSourceWidth ? 8 : 0, 0, groups);
}

}  // namespace DudoZE
