// AVX2 deblocking kernels: the 16 positions of a luma edge, or the 8 of each chroma plane, widened
// to the 16-bit lanes of one register, where the SSSE3 kernels take two halves of 8. Same formulas
// and masks, so the samples are the portable kernels'.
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

// The normal filter of 16 positions (16-bit lanes); tc0 negative = position not filtered.
__attribute__((always_inline)) inline void LumaNormal16(__m256i p2, __m256i* p1, __m256i* p0,
                                                        __m256i* q0, __m256i* q1, __m256i q2,
                                                        __m256i tc0, const Limits& l) {
  const __m256i filter = _mm256_and_si256(EdgeActive(*p1, *p0, *q0, *q1, l),
                                          _mm256_cmpgt_epi16(tc0, _mm256_set1_epi16(-1)));
  const __m256i ap = _mm256_and_si256(AbsDiffLess(p2, *p0, l.beta), filter);
  const __m256i aq = _mm256_and_si256(AbsDiffLess(q2, *q0, l.beta), filter);
  const __m256i tc = _mm256_sub_epi16(_mm256_sub_epi16(tc0, ap), aq);  // masks are -1
  const __m256i avg = _mm256_avg_epu16(*p0, *q0);
  const __m256i dp1 =
      _mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(p2, avg), _mm256_slli_epi16(*p1, 1)), 1);
  const __m256i dq1 =
      _mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(q2, avg), _mm256_slli_epi16(*q1, 1)), 1);
  const __m256i raw = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(_mm256_sub_epi16(*q0, *p0), 2),
                                        _mm256_sub_epi16(*p1, *q1)),
                       _mm256_set1_epi16(4)),
      3);
  const __m256i delta = _mm256_and_si256(Clamp(raw, tc), filter);
  *p1 = _mm256_add_epi16(*p1, _mm256_and_si256(Clamp(dp1, tc0), ap));
  *q1 = _mm256_add_epi16(*q1, _mm256_and_si256(Clamp(dq1, tc0), aq));
  *p0 = _mm256_add_epi16(*p0, delta);
  *q0 = _mm256_sub_epi16(*q0, delta);
}

// The strong filter of 16 positions; v[0..7] = p3, p2, p1, p0, q0, q1, q2, q3, of which
// v[1..6] are filtered.
__attribute__((always_inline)) inline void LumaStrong16(__m256i v[8], const Limits& l) {
  const __m256i p3 = v[0], p2 = v[1], p1 = v[2], p0 = v[3];
  const __m256i q0 = v[4], q1 = v[5], q2 = v[6], q3 = v[7];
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
  v[1] = Select(ap, p2s, p2);
  v[2] = Select(ap, p1s, p1);
  v[3] = Select(filter, Select(ap, p0s, p0w), p0);
  v[4] = Select(filter, Select(aq, q0s, q0w), q0);
  v[5] = Select(aq, q1s, q1);
  v[6] = Select(aq, q2s, q2);
}

// The 8 bytes p3 .. q3 of 16 rows, both 8 x 8 halves transposed at once: lane 0 of each register
// holds rows 0-7, lane 1 rows 8-15; c01 has column 0 in the low 8 bytes of each lane and column 1
// in the high 8, and so on. Packing two columns of 16-bit lanes gives back this layout.
struct Columns8x2 {
  __m256i c01, c23, c45, c67;
};
// Rows 8-15 may come from elsewhere: `high` holds row 8 (both chroma planes in one go).
__attribute__((always_inline)) inline Columns8x2 TransposeRows16(const uint8_t* p, const uint8_t* high,
                                                                  intptr_t stride) {
  // Four row pointers and stride multiples that addressing modes take (base + index * 1 or 2).
  const intptr_t s3 = 3 * stride;
  const uint8_t* const base[4] = {p, p + 4 * stride, high, high + 4 * stride};
  auto load = [&](int i) {
    const uint8_t* b = base[i >> 2];
    const intptr_t offset = (i & 3) == 3 ? s3 : (i & 3) * stride;
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + offset));
  };
  auto rows = [&](int i) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load(i)), load(i + 8), 1);
  };
  const __m256i a0 = _mm256_unpacklo_epi8(rows(0), rows(1));
  const __m256i a1 = _mm256_unpacklo_epi8(rows(2), rows(3));
  const __m256i a2 = _mm256_unpacklo_epi8(rows(4), rows(5));
  const __m256i a3 = _mm256_unpacklo_epi8(rows(6), rows(7));
  const __m256i b0 = _mm256_unpacklo_epi16(a0, a1), b1 = _mm256_unpackhi_epi16(a0, a1);
  const __m256i b2 = _mm256_unpacklo_epi16(a2, a3), b3 = _mm256_unpackhi_epi16(a2, a3);
  return {_mm256_unpacklo_epi32(b0, b2), _mm256_unpackhi_epi32(b0, b2),
          _mm256_unpacklo_epi32(b1, b3), _mm256_unpackhi_epi32(b1, b3)};
}
__attribute__((always_inline)) inline Columns8x2 TransposeRows16(const uint8_t* p,
                                                                  intptr_t stride) {
  return TransposeRows16(p, p + 8 * stride, stride);
}

// The inverse of TransposeRows16: the 8 bytes of each of the 16 rows back at p, p + stride, ...
// (rows 8-15 at high, high + stride, ...).
__attribute__((always_inline)) inline void StoreRows16(uint8_t* p, uint8_t* high, intptr_t stride,
                                                       const Columns8x2& c) {
  const __m256i t0 = _mm256_unpacklo_epi8(c.c01, c.c23), t1 = _mm256_unpackhi_epi8(c.c01, c.c23);
  const __m256i t2 = _mm256_unpacklo_epi8(c.c45, c.c67), t3 = _mm256_unpackhi_epi8(c.c45, c.c67);
  const __m256i u0 = _mm256_unpacklo_epi8(t0, t1), u1 = _mm256_unpackhi_epi8(t0, t1);
  const __m256i u2 = _mm256_unpacklo_epi8(t2, t3), u3 = _mm256_unpackhi_epi8(t2, t3);
  const __m256i w[4] = {_mm256_unpacklo_epi32(u0, u2), _mm256_unpackhi_epi32(u0, u2),
                        _mm256_unpacklo_epi32(u1, u3), _mm256_unpackhi_epi32(u1, u3)};
  // w[k]: rows 2k and 2k + 1 in lane 0, rows 2k + 8 and 2k + 9 in lane 1.
  const intptr_t s3 = 3 * stride;
  uint8_t* const base[4] = {p, p + 4 * stride, high, high + 4 * stride};
  auto store_low = [](uint8_t* at, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), v);
  };
  // The high 8 bytes via movhps: its intrinsic, unlike movhpd's, makes no aligned typed store.
  auto store_high = [](uint8_t* at, __m128i v) {
    _mm_storeh_pi(reinterpret_cast<__m64*>(at), _mm_castsi128_ps(v));
  };
  const __m128i w1 = _mm256_extracti128_si256(w[0], 1), w3 = _mm256_extracti128_si256(w[1], 1);
  const __m128i w5 = _mm256_extracti128_si256(w[2], 1), w7 = _mm256_extracti128_si256(w[3], 1);
  store_low(base[0], _mm256_castsi256_si128(w[0]));
  store_high(base[0] + stride, _mm256_castsi256_si128(w[0]));
  store_low(base[0] + 2 * stride, _mm256_castsi256_si128(w[1]));
  store_high(base[0] + s3, _mm256_castsi256_si128(w[1]));
  store_low(base[1], _mm256_castsi256_si128(w[2]));
  store_high(base[1] + stride, _mm256_castsi256_si128(w[2]));
  store_low(base[1] + 2 * stride, _mm256_castsi256_si128(w[3]));
  store_high(base[1] + s3, _mm256_castsi256_si128(w[3]));
  store_low(base[2], w1);
  store_high(base[2] + stride, w1);
  store_low(base[2] + 2 * stride, w3);
  store_high(base[2] + s3, w3);
  store_low(base[3], w5);
  store_high(base[3] + stride, w5);
  store_low(base[3] + 2 * stride, w7);
  store_high(base[3] + s3, w7);
}
__attribute__((always_inline)) inline void StoreRows16(uint8_t* p, intptr_t stride,
                                                       const Columns8x2& c) {
  StoreRows16(p, p + 8 * stride, stride, c);
}

// The 4 bytes of each of 16 rows at p, p + stride, ...: rows 0-3 in the dwords of lane 0 of
// r03, rows 4-7 in lane 0 of r47, rows 8-11 and 12-15 in their lanes 1.
__attribute__((always_inline)) inline void StoreRows4(uint8_t* p, intptr_t stride, __m256i r03,
                                                      __m256i r47) {
  auto store4 = [&](int32_t row, int32_t word) { std::memcpy(p + row * stride, &word, 4); };
  auto store_rows = [&](int32_t first, __m128i v) {
    store4(first, _mm_cvtsi128_si32(v));
    store4(first + 1, _mm_extract_epi32(v, 1));
    store4(first + 2, _mm_extract_epi32(v, 2));
    store4(first + 3, _mm_extract_epi32(v, 3));
  };
  store_rows(0, _mm256_castsi256_si128(r03));
  store_rows(4, _mm256_castsi256_si128(r47));
  store_rows(8, _mm256_extracti128_si256(r03, 1));
  store_rows(12, _mm256_extracti128_si256(r47, 1));
}

// Columns 2k and 2k + 1 of a Columns8x2 register as 16-bit lanes, rows 0-15 in order.
inline __m256i EvenColumn(__m256i c) { return _mm256_unpacklo_epi8(c, _mm256_setzero_si256()); }
inline __m256i OddColumn(__m256i c) { return _mm256_unpackhi_epi8(c, _mm256_setzero_si256()); }

// 16 bytes of one column from its 16-bit lanes.
inline __m128i Pack(__m256i v) {
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08));
}

// Writes word i of `rows` at p + i * stride (the extract takes a constant lane).
template <int i>
inline void StoreWord(uint8_t* p, intptr_t stride, __m128i rows) {
  const uint16_t v = static_cast<uint16_t>(_mm_extract_epi16(rows, i));
  std::memcpy(p + i * stride, &v, 2);
}

// Writes the 2 bytes of each of 8 rows held in `rows` at p, p + stride, ...
inline void StoreRows2(uint8_t* p, intptr_t stride, __m128i rows) {
  StoreWord<0>(p, stride, rows);
  StoreWord<1>(p, stride, rows);
  StoreWord<2>(p, stride, rows);
  StoreWord<3>(p, stride, rows);
  StoreWord<4>(p, stride, rows);
  StoreWord<5>(p, stride, rows);
  StoreWord<6>(p, stride, rows);
  StoreWord<7>(p, stride, rows);
}

// Chroma: the 8 positions of Cb in lanes 0-7, those of Cr in lanes 8-15; tc[k] for positions
// 2k and 2k + 1 of each plane.
inline __m256i ChromaTc(const int8_t* tc) {
  int32_t word;
  std::memcpy(&word, tc, sizeof(word));
  const __m128i t = _mm_cvtepi8_epi16(_mm_cvtsi32_si128(word));  // t0 t1 t2 t3
  return _mm256_broadcastsi128_si256(_mm_unpacklo_epi16(t, t));  // t0 t0 t1 t1 .. t3 t3
}

// The chroma filters of p0 and q0; tc 0 or below = position not filtered.
__attribute__((always_inline)) inline void Chroma16(__m256i* p0, __m256i* q0, __m256i p1,
                                                    __m256i q1, const int8_t* tc, bool strong,
                                                    const Limits& l) {
  const __m256i filter = EdgeActive(p1, *p0, *q0, q1, l);
  if (strong) {
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i np0 = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(p1, 1), _mm256_add_epi16(*p0, q1)),
                         two),
        2);
    const __m256i nq0 = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(q1, 1), _mm256_add_epi16(*q0, p1)),
                         two),
        2);
    *p0 = Select(filter, np0, *p0);
    *q0 = Select(filter, nq0, *q0);
    return;
  }
  const __m256i tc16 = ChromaTc(tc);
  const __m256i mask = _mm256_and_si256(filter, _mm256_cmpgt_epi16(tc16, _mm256_setzero_si256()));
  const __m256i raw = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(_mm256_sub_epi16(*q0, *p0), 2),
                                        _mm256_sub_epi16(p1, q1)),
                       _mm256_set1_epi16(4)),
      3);
  const __m256i delta = _mm256_and_si256(Clamp(raw, tc16), mask);
  *p0 = _mm256_add_epi16(*p0, delta);
  *q0 = _mm256_sub_epi16(*q0, delta);
}

// A horizontal chroma edge: row k of both planes (8 samples each) as 16 lanes.
__attribute__((always_inline)) inline void ChromaHorEdge(uint8_t* cb, uint8_t* cr, intptr_t stride,
                                                         int32_t alpha, int32_t beta,
                                                         const int8_t* tc, bool strong) {
  const Limits l(alpha, beta);
  auto row = [&](intptr_t k) {
    return _mm256_cvtepu8_epi16(
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + k * stride)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + k * stride))));
  };
  __m256i p0 = row(-1), q0 = row(0);
  Chroma16(&p0, &q0, row(-2), row(1), tc, strong, l);
  const __m128i p = Pack(p0), q = Pack(q0);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(cb - stride), p);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(cr - stride), _mm_srli_si128(p, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(cb), q);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(cr), _mm_srli_si128(q, 8));
}

// Columns p1, p0, q0, q1 of 8 rows of one plane: low 8 bytes of *p1p0 = p1, high = p0, and so on.
__attribute__((always_inline)) inline void ChromaColumns(const uint8_t* pix, intptr_t stride,
                                                         __m128i* p1p0, __m128i* q0q1) {
  auto row = [&](intptr_t i) {
    int32_t word;
    std::memcpy(&word, pix - 2 + i * stride, 4);
    return _mm_cvtsi32_si128(word);
  };
  const __m128i b0 =
      _mm_unpacklo_epi16(_mm_unpacklo_epi8(row(0), row(1)), _mm_unpacklo_epi8(row(2), row(3)));
  const __m128i b1 =
      _mm_unpacklo_epi16(_mm_unpacklo_epi8(row(4), row(5)), _mm_unpacklo_epi8(row(6), row(7)));
  *p1p0 = _mm_unpacklo_epi32(b0, b1);
  *q0q1 = _mm_unpackhi_epi32(b0, b1);
}

// A vertical chroma edge: the columns of both planes transposed into 16 lanes.
__attribute__((always_inline)) inline void ChromaVerEdge(uint8_t* cb, uint8_t* cr, intptr_t stride,
                                                         int32_t alpha, int32_t beta,
                                                         const int8_t* tc, bool strong) {
  const Limits l(alpha, beta);
  __m128i cb_p, cb_q, cr_p, cr_q;
  ChromaColumns(cb, stride, &cb_p, &cb_q);
  ChromaColumns(cr, stride, &cr_p, &cr_q);
  const __m256i p1 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(cb_p, cr_p));
  const __m256i q1 = _mm256_cvtepu8_epi16(_mm_unpackhi_epi64(cb_q, cr_q));
  __m256i p0 = _mm256_cvtepu8_epi16(_mm_unpackhi_epi64(cb_p, cr_p));
  __m256i q0 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(cb_q, cr_q));
  Chroma16(&p0, &q0, p1, q1, tc, strong, l);
  const __m128i p = Pack(p0), q = Pack(q0);
  StoreRows2(cb - 1, stride, _mm_unpacklo_epi8(p, q));
  StoreRows2(cr - 1, stride, _mm_unpackhi_epi8(p, q));
}

}  // namespace

void DeblockLumaLt4V_avx2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                          const int8_t* tc0) {
  const Limits l(alpha, beta);
  const intptr_t s = stride;
  __m256i p1 = Widen(pix - 2 * s), p0 = Widen(pix - s), q0 = Widen(pix), q1 = Widen(pix + s);
  LumaNormal16(Widen(pix - 3 * s), &p1, &p0, &q0, &q1, Widen(pix + 2 * s), SpreadTc(tc0), l);
  Narrow(pix - 2 * s, p1);
  Narrow(pix - s, p0);
  Narrow(pix, q0);
  Narrow(pix + s, q1);
}

void DeblockLumaEq4V_avx2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta) {
  const Limits l(alpha, beta);
  const intptr_t s = stride;
  __m256i v[8];
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) v[k] = Widen(pix + (k - 4) * s);
  LumaStrong16(v, l);
#pragma GCC unroll 6
  for (int k = 1; k < 7; ++k) Narrow(pix + (k - 4) * s, v[k]);
}

void DeblockLumaLt4H_avx2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                          const int8_t* tc0) {
  const Limits l(alpha, beta);
  Columns8x2 c = TransposeRows16(pix - 4, stride);
  __m256i p1 = EvenColumn(c.c23), p0 = OddColumn(c.c23);
  __m256i q0 = EvenColumn(c.c45), q1 = OddColumn(c.c45);
  LumaNormal16(OddColumn(c.c01), &p1, &p0, &q0, &q1, EvenColumn(c.c67), SpreadTc(tc0), l);
  // Only p1 .. q1 change: one 4-byte store per row.
  const __m256i p1p0 = _mm256_packus_epi16(p1, p0), q0q1 = _mm256_packus_epi16(q0, q1);
  const __m256i p1q0 = _mm256_unpacklo_epi8(p1p0, q0q1), p0q1 = _mm256_unpackhi_epi8(p1p0, q0q1);
  // Rows 0-3 and 4-7 as dwords p1 p0 q0 q1 (lane 1: rows 8-11 and 12-15).
  StoreRows4(pix - 2, stride, _mm256_unpacklo_epi8(p1q0, p0q1), _mm256_unpackhi_epi8(p1q0, p0q1));
}

void DeblockLumaEq4H_avx2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta) {
  const Limits l(alpha, beta);
  Columns8x2 c = TransposeRows16(pix - 4, stride);
  __m256i v[8] = {EvenColumn(c.c01), OddColumn(c.c01), EvenColumn(c.c23), OddColumn(c.c23),
                  EvenColumn(c.c45), OddColumn(c.c45), EvenColumn(c.c67), OddColumn(c.c67)};
  LumaStrong16(v, l);
  c.c01 = _mm256_packus_epi16(v[0], v[1]);
  c.c23 = _mm256_packus_epi16(v[2], v[3]);
  c.c45 = _mm256_packus_epi16(v[4], v[5]);
  c.c67 = _mm256_packus_epi16(v[6], v[7]);
  StoreRows16(pix - 4, stride, c);
}

void DeblockLumaMbVerEdges_avx2(uint8_t* pix, int32_t stride, const uint8_t* alpha,
                                const uint8_t* beta, const int8_t* tc, bool strong_edge0) {
  // Columns -4 .. 3, 4 .. 11 and 8 .. 15 of the 16 rows; edge e reads columns 4e - 3 .. 4e + 2
  // (the strong edge 0 columns -4 .. 3) and changes 4e - 2 .. 4e + 1 (-3 .. 2), so edge e + 1
  // starts from what edge e left in column 4e + 1.
  const Columns8x2 a = TransposeRows16(pix - 4, stride);
  const Columns8x2 b = TransposeRows16(pix + 4, stride);
  const Columns8x2 c = TransposeRows16(pix + 8, stride);
  const Limits mb_edge(alpha[0], beta[0]), inner(alpha[1], beta[1]);
  __m256i m4 = EvenColumn(a.c01), m3 = OddColumn(a.c01);
  __m256i m2 = EvenColumn(a.c23), m1 = OddColumn(a.c23);
  __m256i c0 = EvenColumn(a.c45), c1 = OddColumn(a.c45), c2 = EvenColumn(a.c67);
  __m256i c3 = OddColumn(a.c67), c4 = EvenColumn(b.c01), c5 = OddColumn(b.c01);
  __m256i c6 = EvenColumn(b.c23), c7 = OddColumn(b.c23), c8 = EvenColumn(b.c45);
  __m256i c9 = OddColumn(b.c45), c10 = EvenColumn(b.c67), c11 = OddColumn(b.c67);
  __m256i c12 = EvenColumn(c.c45), c13 = OddColumn(c.c45);
  if (strong_edge0) {
    __m256i v[8] = {m4, m3, m2, m1, c0, c1, c2, c3};
    LumaStrong16(v, mb_edge);
    m3 = v[1], m2 = v[2], m1 = v[3], c0 = v[4], c1 = v[5], c2 = v[6];
  } else {
    LumaNormal16(m3, &m2, &m1, &c0, &c1, c2, SpreadTc(tc), mb_edge);
  }
  LumaNormal16(c1, &c2, &c3, &c4, &c5, c6, SpreadTc(tc + 4), inner);
  LumaNormal16(c5, &c6, &c7, &c8, &c9, c10, SpreadTc(tc + 8), inner);
  LumaNormal16(c9, &c10, &c11, &c12, &c13, EvenColumn(c.c67), SpreadTc(tc + 12), inner);
  const __m256i m2m1 = _mm256_packus_epi16(m2, m1), c0c1 = _mm256_packus_epi16(c0, c1);
  const __m256i c2c3 = _mm256_packus_epi16(c2, c3), c4c5 = _mm256_packus_epi16(c4, c5);
  const __m256i c6c7 = _mm256_packus_epi16(c6, c7), c8c9 = _mm256_packus_epi16(c8, c9);
  const __m256i c10c11 = _mm256_packus_epi16(c10, c11);
  const __m256i c12c13 = _mm256_packus_epi16(c12, c13);
  if (strong_edge0) {
    // Columns -4 .. 13 back: from -4, from 4 and from 6 (the last two overlap with equal bytes).
    StoreRows16(pix - 4, stride, {_mm256_packus_epi16(m4, m3), m2m1, c0c1, c2c3});
    StoreRows16(pix + 4, stride, {c4c5, c6c7, c8c9, c10c11});
  } else {
    // Columns -2 .. 13 back, 16 bytes a row in two stores of 8.
    StoreRows16(pix - 2, stride, {m2m1, c0c1, c2c3, c4c5});
  }
  StoreRows16(pix + 6, stride, {c6c7, c8c9, c10c11, c12c13});
}

void DeblockLumaMbInnerVerEdges_avx2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                     const int8_t* tc) {
  // Columns 0 .. 15 of the 16 rows: the MB's own, so each row goes back whole.
  Columns8x2 a = TransposeRows16(pix, stride);
  Columns8x2 b = TransposeRows16(pix + 8, stride);
  const Limits l(alpha, beta);
  __m256i c2 = EvenColumn(a.c23), c3 = OddColumn(a.c23), c4 = EvenColumn(a.c45);
  __m256i c5 = OddColumn(a.c45), c6 = EvenColumn(a.c67), c7 = OddColumn(a.c67);
  __m256i c8 = EvenColumn(b.c01), c9 = OddColumn(b.c01), c10 = EvenColumn(b.c23);
  __m256i c11 = OddColumn(b.c23), c12 = EvenColumn(b.c45), c13 = OddColumn(b.c45);
  LumaNormal16(OddColumn(a.c01), &c2, &c3, &c4, &c5, c6, SpreadTc(tc), l);
  LumaNormal16(c5, &c6, &c7, &c8, &c9, c10, SpreadTc(tc + 4), l);
  LumaNormal16(c9, &c10, &c11, &c12, &c13, EvenColumn(b.c67), SpreadTc(tc + 8), l);
  a.c23 = _mm256_packus_epi16(c2, c3);
  a.c45 = _mm256_packus_epi16(c4, c5);
  a.c67 = _mm256_packus_epi16(c6, c7);
  b.c01 = _mm256_packus_epi16(c8, c9);
  b.c23 = _mm256_packus_epi16(c10, c11);
  b.c45 = _mm256_packus_epi16(c12, c13);
  StoreRows16(pix, stride, a);
  StoreRows16(pix + 8, stride, b);
}

void DeblockChromaMbVerEdges_avx2(uint8_t* cb, uint8_t* cr, int32_t stride, const uint8_t* alpha,
                                  const uint8_t* beta, const int8_t* tc, bool strong_edge0) {
  // Columns -2 .. 5 of the 8 rows of Cb (lanes 0-7) and Cr (lanes 8-15): p1 .. q1 of edge 0,
  // then of edge 2. The two edges share no sample.
  Columns8x2 c = TransposeRows16(cb - 2, cr - 2, stride);
  const __m256i p1 = EvenColumn(c.c01), q1 = OddColumn(c.c23);
  __m256i p0 = OddColumn(c.c01), q0 = EvenColumn(c.c23);
  Chroma16(&p0, &q0, p1, q1, tc, strong_edge0, Limits(alpha[0], beta[0]));
  const __m256i r1 = EvenColumn(c.c45), s1 = OddColumn(c.c67);
  __m256i r0 = OddColumn(c.c45), s0 = EvenColumn(c.c67);
  Chroma16(&r0, &s0, r1, s1, tc + 4, false, Limits(alpha[1], beta[1]));
  c = {_mm256_packus_epi16(p1, p0), _mm256_packus_epi16(q0, q1), _mm256_packus_epi16(r1, r0),
       _mm256_packus_epi16(s0, s1)};
  StoreRows16(cb - 2, cr - 2, stride, c);
}

void DeblockChromaLt4V_avx2(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta,
                            const int8_t* tc) {
  ChromaHorEdge(cb, cr, stride, alpha, beta, tc, false);
}
void DeblockChromaEq4V_avx2(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta) {
  ChromaHorEdge(cb, cr, stride, alpha, beta, nullptr, true);
}
void DeblockChromaLt4H_avx2(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta,
                            const int8_t* tc) {
  ChromaVerEdge(cb, cr, stride, alpha, beta, tc, false);
}
void DeblockChromaEq4H_avx2(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta) {
  ChromaVerEdge(cb, cr, stride, alpha, beta, nullptr, true);
}

}  // namespace PikeCommon
