// AVX2 luma deblocking kernels: the 16 positions of an edge widened to the 16-bit lanes of one
// register, where the SSSE3 kernels take two halves of 8. Same formulas and masks, so the
// samples are the portable kernels'.
#include <immintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/deblocking_x86.h"

namespace PikeCommon {
namespace {

inline __m256i Widen(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// Back to bytes: the pack works within each 128-bit lane, so qwords 0 and 2 hold the result.
inline void Narrow(uint8_t* p, __m256i v) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
}

inline __m256i AbsDiffLess(__m256i a, __m256i b, __m256i limit) {
  return _mm256_cmpgt_epi16(limit, _mm256_abs_epi16(_mm256_sub_epi16(a, b)));
}
inline __m256i Select(__m256i mask, __m256i if_set, __m256i otherwise) {
  return _mm256_blendv_epi8(otherwise, if_set, mask);
}
inline __m256i Clamp(__m256i v, __m256i bound) {
  return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_sub_epi16(_mm256_setzero_si256(), bound)),
                          bound);
}

struct Limits {
  Limits(int32_t alpha_in, int32_t beta_in)
      : alpha(_mm256_set1_epi16(static_cast<int16_t>(alpha_in & 0xff))),
        beta(_mm256_set1_epi16(static_cast<int16_t>(beta_in & 0xff))),
        strong(_mm256_set1_epi16(static_cast<int16_t>(((alpha_in & 0xff) >> 2) + 2))) {}
  __m256i alpha, beta, strong;
};

inline __m256i EdgeActive(__m256i p1, __m256i p0, __m256i q0, __m256i q1, const Limits& l) {
  return _mm256_and_si256(
      AbsDiffLess(p0, q0, l.alpha),
      _mm256_and_si256(AbsDiffLess(p1, p0, l.beta), AbsDiffLess(q1, q0, l.beta)));
}

// tc0[k] in the four lanes of positions 4k .. 4k + 3.
inline __m256i SpreadTc(const int8_t* tc0) {
  int32_t word;
  std::memcpy(&word, tc0, sizeof(word));
  const __m128i t = _mm_cvtepi8_epi16(_mm_cvtsi32_si128(word));  // t0 t1 t2 t3
  const __m128i pairs = _mm_unpacklo_epi16(t, t);                // t0 t0 t1 t1 t2 t2 t3 t3
  return _mm256_set_m128i(_mm_unpackhi_epi32(pairs, pairs), _mm_unpacklo_epi32(pairs, pairs));
}

}  // namespace

void DeblockLumaLt4V_avx2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                          const int8_t* tc0_in) {
  const Limits l(alpha, beta);
  const intptr_t s = stride;
  const __m256i p2 = Widen(pix - 3 * s), p1 = Widen(pix - 2 * s), p0 = Widen(pix - s);
  const __m256i q0 = Widen(pix), q1 = Widen(pix + s), q2 = Widen(pix + 2 * s);
  const __m256i tc0 = SpreadTc(tc0_in);
  const __m256i filter = _mm256_and_si256(EdgeActive(p1, p0, q0, q1, l),
                                          _mm256_cmpgt_epi16(tc0, _mm256_set1_epi16(-1)));
  const __m256i ap = _mm256_and_si256(AbsDiffLess(p2, p0, l.beta), filter);
  const __m256i aq = _mm256_and_si256(AbsDiffLess(q2, q0, l.beta), filter);
  const __m256i tc = _mm256_sub_epi16(_mm256_sub_epi16(tc0, ap), aq);  // masks are -1
  const __m256i avg = _mm256_avg_epu16(p0, q0);
  const __m256i dp1 =
      _mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(p2, avg), _mm256_slli_epi16(p1, 1)), 1);
  const __m256i dq1 =
      _mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(q2, avg), _mm256_slli_epi16(q1, 1)), 1);
  const __m256i raw = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(_mm256_sub_epi16(q0, p0), 2),
                                        _mm256_sub_epi16(p1, q1)),
                       _mm256_set1_epi16(4)),
      3);
  const __m256i delta = _mm256_and_si256(Clamp(raw, tc), filter);
  Narrow(pix - 2 * s, _mm256_add_epi16(p1, _mm256_and_si256(Clamp(dp1, tc0), ap)));
  Narrow(pix - s, _mm256_add_epi16(p0, delta));
  Narrow(pix, _mm256_sub_epi16(q0, delta));
  Narrow(pix + s, _mm256_add_epi16(q1, _mm256_and_si256(Clamp(dq1, tc0), aq)));
}

void DeblockLumaEq4V_avx2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta) {
  const Limits l(alpha, beta);
  const intptr_t s = stride;
  const __m256i p3 = Widen(pix - 4 * s), p2 = Widen(pix - 3 * s), p1 = Widen(pix - 2 * s);
  const __m256i p0 = Widen(pix - s), q0 = Widen(pix), q1 = Widen(pix + s);
  const __m256i q2 = Widen(pix + 2 * s), q3 = Widen(pix + 3 * s);
  const __m256i filter = EdgeActive(p1, p0, q0, q1, l);
  const __m256i strong = _mm256_and_si256(AbsDiffLess(p0, q0, l.strong), filter);
  const __m256i ap = _mm256_and_si256(AbsDiffLess(p2, p0, l.beta), strong);
  const __m256i aq = _mm256_and_si256(AbsDiffLess(q2, q0, l.beta), strong);
  const __m256i two = _mm256_set1_epi16(2), four = _mm256_set1_epi16(4);
  const __m256i p0q0 = _mm256_add_epi16(p0, q0);
  // Each side's strong and weak values; the q side mirrors the p side.
  auto side = [&](__m256i x3, __m256i x2, __m256i x1, __m256i x0, __m256i y1, __m256i* n0_strong,
                  __m256i* n1_strong, __m256i* n2_strong, __m256i* n0_weak) {
    *n0_strong = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(x2, y1),
                                          _mm256_slli_epi16(_mm256_add_epi16(x1, p0q0), 1)),
                         four),
        3);
    *n1_strong = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(x2, x1), p0q0), two), 2);
    *n2_strong = _mm256_srli_epi16(
        _mm256_add_epi16(
            _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(x3, 1),
                                              _mm256_mullo_epi16(x2, _mm256_set1_epi16(3))),
                             _mm256_add_epi16(x1, p0q0)),
            four),
        3);
    *n0_weak = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(x1, 1), _mm256_add_epi16(x0, y1)), two),
        2);
  };
  __m256i p0s, p1s, p2s, p0w, q0s, q1s, q2s, q0w;
  side(p3, p2, p1, p0, q1, &p0s, &p1s, &p2s, &p0w);
  side(q3, q2, q1, q0, p1, &q0s, &q1s, &q2s, &q0w);
  Narrow(pix - 3 * s, Select(ap, p2s, p2));
  Narrow(pix - 2 * s, Select(ap, p1s, p1));
  Narrow(pix - s, Select(filter, Select(ap, p0s, p0w), p0));
  Narrow(pix, Select(filter, Select(aq, q0s, q0w), q0));
  Narrow(pix + s, Select(aq, q1s, q1));
  Narrow(pix + 2 * s, Select(aq, q2s, q2));
}

}  // namespace PikeCommon
