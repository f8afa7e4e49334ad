// SSSE3 deblocking kernels. The samples are widened to 16-bit lanes (8 positions per register)
// where the standard's formulas hold exactly; masks select the filtered positions, so
// unfiltered samples are written back unchanged. Luma takes the 16 positions of an edge as two
// halves; chroma puts the 8 positions of Cb and of Cr in one register each side. The helpers
// are inlined and their two-half loops unrolled, so that their register arrays never go through
// the stack.
#include <tmmintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/deblocking_x86.h"

namespace PikeCommon {
namespace {

// Zero extension gives lanes of 0 to 255, so signed 16-bit subtraction and comparison below cannot
// wrap.
inline __m128i Lo16(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
inline __m128i Hi16(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// The comparison is strict, so a limit of 0 rejects every position, even one where both samples
// are equal.
inline __m128i AbsDiffLess(__m128i a, __m128i b, __m128i limit) {
  return _mm_cmplt_epi16(_mm_abs_epi16(_mm_sub_epi16(a, b)), limit);
}
// Works bit by bit, so each lane of mask must be all ones or all zeros, as the compare
// instructions produce.
inline __m128i Select(__m128i mask, __m128i if_set, __m128i otherwise) {
  return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, otherwise));
}
// Limits v to the range from -bound to bound and expects bound to be non-negative. With a bound of
// -1 the result is -1 whatever v is, so callers must mask off such lanes.
inline __m128i Clamp(__m128i v, __m128i bound) {
  return _mm_min_epi16(_mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), bound)), bound);
}

struct Limits {
  // Both thresholds are reduced to their low 8 bits before being copied to all lanes. The third
  // value is the tighter p0/q0 limit of the strong luma filter: alpha 40 gives (40 >> 2) + 2 = 12.
  Limits(int32_t alpha_in, int32_t beta_in)
      : alpha(_mm_set1_epi16(static_cast<int16_t>(alpha_in & 0xff))),
        beta(_mm_set1_epi16(static_cast<int16_t>(beta_in & 0xff))),
        strong(_mm_set1_epi16(static_cast<int16_t>(((alpha_in & 0xff) >> 2) + 2))) {}
  __m128i alpha, beta, strong;
};

// A position is filtered when the step across the edge is below alpha and the step next to it on
// each side is below beta. Larger steps count as picture content and are left alone.
inline __m128i EdgeActive(__m128i p1, __m128i p0, __m128i q0, __m128i q1, const Limits& l) {
  return _mm_and_si128(AbsDiffLess(p0, q0, l.alpha),
                       _mm_and_si128(AbsDiffLess(p1, p0, l.beta), AbsDiffLess(q1, q0, l.beta)));
}

// The clipped p0/q0 correction, zero where `mask` is clear.
inline __m128i Delta(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i tc, __m128i mask) {
  // Computes (4 * (q0 - p0) + (p1 - q1) + 4) >> 3 with an arithmetic shift, so negative values
  // keep their sign. For p1, p0, q0, q1 = 60, 62, 70, 72 that is (32 - 12 + 4) >> 3 = 3; with tc =
  // 2 it is clipped to 2, moving p0 to 64 and q0 to 68.
  const __m128i raw = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1)),
                    _mm_set1_epi16(4)),
      3);
  // The mask has to come after the clamp, because a lane with a negative tc leaves the clamp as a
  // non-zero value.
  return _mm_and_si128(Clamp(raw, tc), mask);
}

// Luma normal filter of 8 positions (16-bit lanes); tc0 negative = position not filtered.
__attribute__((always_inline)) inline void LumaNormal8(__m128i p2, __m128i* p1, __m128i* p0,
                                                       __m128i* q0, __m128i* q1, __m128i q2,
                                                       __m128i tc0, const Limits& l) {
  // A tc0 of 0 still passes this test: p1 and q1 then stay put, but p0 and q0 can move if ap or aq
  // raises tc above 0.
  const __m128i filter =
      _mm_and_si128(EdgeActive(*p1, *p0, *q0, *q1, l), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
  // ap and aq mark the sides that are smooth up to the third sample. Including filter here keeps
  // the p1 and q1 updates off at unfiltered positions without another test.
  const __m128i ap = _mm_and_si128(AbsDiffLess(p2, *p0, l.beta), filter);
  const __m128i aq = _mm_and_si128(AbsDiffLess(q2, *q0, l.beta), filter);
  // Subtracting a mask of -1 adds 1, so tc is tc0 plus one for each smooth side: tc0 = 2 with both
  // sides smooth gives 4.
  const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);  // masks are -1
  const __m128i avg = _mm_avg_epu16(*p0, *q0);
  // Moves p1 halfway towards the mean of p2 and the rounded average of p0 and q0. With p2 = 58, p1
  // = 60, p0 = 62, q0 = 70 the average is 66 and the step is (58 + 66 - 120) >> 1 = 2, which is
  // then clipped to tc0, not to the larger tc.
  const __m128i dp1 =
      _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(p2, avg), _mm_slli_epi16(*p1, 1)), 1);
  const __m128i dq1 =
      _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(q2, avg), _mm_slli_epi16(*q1, 1)), 1);
  // Must be computed before the updates below, since it needs the unfiltered p1 and q1. The new p0
  // and q0 can leave 0 to 255 and rely on the caller's saturating pack.
  const __m128i delta = Delta(*p1, *p0, *q0, *q1, tc, filter);
  *p1 = _mm_add_epi16(*p1, _mm_and_si128(Clamp(dp1, tc0), ap));
  *q1 = _mm_add_epi16(*q1, _mm_and_si128(Clamp(dq1, tc0), aq));
  *p0 = _mm_add_epi16(*p0, delta);
  *q0 = _mm_sub_epi16(*q0, delta);
}

// Luma strong filter of 8 positions; v[0..7] = p3, p2, p1, p0, q0, q1, q2, q3.
__attribute__((always_inline)) inline void LumaStrong8(__m128i v[8], const Limits& l) {
  // Copies of the inputs let every formula below use unfiltered samples although v is overwritten
  // at the end.
  const __m128i p3 = v[0], p2 = v[1], p1 = v[2], p0 = v[3];
  const __m128i q0 = v[4], q1 = v[5], q2 = v[6], q3 = v[7];
  const __m128i filter = EdgeActive(p1, p0, q0, q1, l);
  const __m128i strong = _mm_and_si128(AbsDiffLess(p0, q0, l.strong), filter);
  // Each side chooses its own filter. Where the side is smooth and the p0/q0 step is small, three
  // samples change; elsewhere an active position changes just p0 or q0 with the short filter.
  const __m128i ap = _mm_and_si128(AbsDiffLess(p2, p0, l.beta), strong);
  const __m128i aq = _mm_and_si128(AbsDiffLess(q2, q0, l.beta), strong);
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  // The sum shared by all the long filters. Their weights add up to at most 8, so the largest sum
  // is 8 * 255 + 4 = 2044, far inside a 16-bit lane.
  const __m128i p0q0 = _mm_add_epi16(p0, q0);
  // p side
  const __m128i p0_strong = _mm_srli_epi16(
      _mm_add_epi16(
          _mm_add_epi16(_mm_add_epi16(p2, q1), _mm_slli_epi16(_mm_add_epi16(p1, p0q0), 1)), four),
      3);
  const __m128i p1_strong =
      _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(p2, p1), p0q0), two), 2);
  const __m128i p2_strong = _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p3, 1),
                                                _mm_mullo_epi16(p2, _mm_set1_epi16(3))),
                                  _mm_add_epi16(p1, p0q0)),
                    four),
      3);
  // The short filter leaves out q0. With p1 = p0 = 10 and q1 = 18 it gives (20 + 10 + 18 + 2) >> 2
  // = 12.
  const __m128i p0_weak = _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), _mm_add_epi16(p0, q1)), two), 2);
  // q side
  const __m128i q0_strong = _mm_srli_epi16(
      _mm_add_epi16(
          _mm_add_epi16(_mm_add_epi16(q2, p1), _mm_slli_epi16(_mm_add_epi16(q1, p0q0), 1)), four),
      3);
  const __m128i q1_strong =
      _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_add_epi16(q2, q1), p0q0), two), 2);
  const __m128i q2_strong = _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q3, 1),
                                                _mm_mullo_epi16(q2, _mm_set1_epi16(3))),
                                  _mm_add_epi16(q1, p0q0)),
                    four),
      3);
  const __m128i q0_weak = _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), _mm_add_epi16(q0, p1)), two), 2);
  // ap lies inside filter, so the inner choice matters just at active positions. p3 and q3 in v[0]
  // and v[7] are inputs and are not written.
  v[3] = Select(filter, Select(ap, p0_strong, p0_weak), p0);
  v[2] = Select(ap, p1_strong, p1);
  v[1] = Select(ap, p2_strong, p2);
  v[4] = Select(filter, Select(aq, q0_strong, q0_weak), q0);
  v[5] = Select(aq, q1_strong, q1);
  v[6] = Select(aq, q2_strong, q2);
}

// Chroma filters of 16 positions (Cb in lanes of `lo`, Cr of `hi`): p1, p0, q0, q1 as bytes.
__attribute__((always_inline)) inline void Chroma16(__m128i* p0, __m128i* q0, __m128i p1,
                                                    __m128i q1, const int8_t* tc, bool strong,
                                                    const Limits& l) {
  __m128i tc16 = _mm_setzero_si128();
  // The strong filter has no clipping bound, so tc is not read on that path and may be null.
  if (!strong) {
    int16_t lanes[8];
    // Each of the four tc entries covers two neighbouring chroma positions: 1, 0, 2, 3 becomes 1,
    // 1, 0, 0, 2, 2, 3, 3. Both planes use the same eight lanes.
    for (int i = 0; i < 8; ++i) lanes[i] = tc[i >> 1];
    std::memcpy(&tc16, lanes, sizeof(lanes));
  }
  __m128i out_p0[2], out_q0[2];
#pragma GCC unroll 2
  // Half 0 widens the low eight bytes, which are Cb, and half 1 the high eight, which are Cr.
  for (int half = 0; half < 2; ++half) {
    auto widen = [half](__m128i v) { return half == 0 ? Lo16(v) : Hi16(v); };
    const __m128i wp1 = widen(p1), wp0 = widen(*p0), wq0 = widen(*q0), wq1 = widen(q1);
    const __m128i filter = EdgeActive(wp1, wp0, wq0, wq1, l);
    if (strong) {
      const __m128i two = _mm_set1_epi16(2);
      const __m128i np0 = _mm_srli_epi16(
          _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(wp1, 1), _mm_add_epi16(wp0, wq1)), two), 2);
      const __m128i nq0 = _mm_srli_epi16(
          _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(wq1, 1), _mm_add_epi16(wq0, wp1)), two), 2);
      out_p0[half] = Select(filter, np0, wp0);
      out_q0[half] = Select(filter, nq0, wq0);
    } else {
      // Here tc is already the final clipping bound, with no smoothness bonus as in luma, so zero
      // and negative entries both mean no change.
      const __m128i mask = _mm_and_si128(filter, _mm_cmpgt_epi16(tc16, _mm_setzero_si128()));
      const __m128i delta = Delta(wp1, wp0, wq0, wq1, tc16, mask);
      out_p0[half] = _mm_add_epi16(wp0, delta);
      out_q0[half] = _mm_sub_epi16(wq0, delta);
    }
  }
  *p0 = _mm_packus_epi16(out_p0[0], out_p0[1]);
  *q0 = _mm_packus_epi16(out_q0[0], out_q0[1]);
}

// cb and cr point at the first row below the edge. Two rows on each side are read, but just the
// nearest one on each side is written.
__attribute__((always_inline)) inline void ChromaHorEdge(uint8_t* cb, uint8_t* cr, int32_t stride,
                                                         int32_t alpha, int32_t beta,
                                                         const int8_t* tc, bool strong) {
  const Limits l(alpha, beta);
  // The row offset is pointer-sized, so the product with stride is computed at that width and the
  // negative rows above the edge address correctly.
  auto rows = [&](intptr_t k) {
    return _mm_unpacklo_epi64(Load8(cb + k * stride), Load8(cr + k * stride));
  };
  const __m128i p1 = rows(-2), q1 = rows(1);
  __m128i p0 = rows(-1), q0 = rows(0);
  Chroma16(&p0, &q0, p1, q1, tc, strong, l);
  Store8(cb - stride, p0);
  Store8(cr - stride, _mm_srli_si128(p0, 8));
  Store8(cb, q0);
  Store8(cr, _mm_srli_si128(q0, 8));
}

// Columns p1, p0, q0, q1 of 8 rows of one plane: low 8 bytes of *p1p0 = p1, high = p0, and so on.
__attribute__((always_inline)) inline void TransposeIn(const uint8_t* pix, int32_t stride,
                                                       __m128i* p1p0, __m128i* q0q1) {
  __m128i r[8];
  for (int i = 0; i < 8; ++i) {
    int32_t word;
    // Reads exactly the four bytes p1, p0, q0, q1 around the edge; memcpy allows any alignment.
    std::memcpy(&word, pix - 2 + static_cast<intptr_t>(i) * stride, 4);
    r[i] = _mm_cvtsi32_si128(word);
  }
  // After the byte and 16-bit interleaves, b0 holds four-byte groups of p1, p0, q0 and q1 for rows
  // 0 to 3, and b1 the same for rows 4 to 7. The 32-bit interleave then joins the two into runs of
  // eight.
  const __m128i b0 =
      _mm_unpacklo_epi16(_mm_unpacklo_epi8(r[0], r[1]), _mm_unpacklo_epi8(r[2], r[3]));
  const __m128i b1 =
      _mm_unpacklo_epi16(_mm_unpacklo_epi8(r[4], r[5]), _mm_unpacklo_epi8(r[6], r[7]));
  *p1p0 = _mm_unpacklo_epi32(b0, b1);
  *q0q1 = _mm_unpackhi_epi32(b0, b1);
}

// Writes the p0, q0 pairs of 8 rows (lanes 0-7 of p0 and q0, from byte `first`).
__attribute__((always_inline)) inline void TransposeOut(uint8_t* pix, int32_t stride, __m128i p0,
                                                        __m128i q0) {
  // Interleaving gives p0, q0 of row 0, then of row 1, and so on, so each row takes two bytes at
  // offset 2 * i. Writing from column -1 leaves p1 and q1 untouched.
  alignas(16) uint8_t pairs[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(pairs), _mm_unpacklo_epi8(p0, q0));
  for (int i = 0; i < 8; ++i)
    std::memcpy(pix - 1 + static_cast<intptr_t>(i) * stride, pairs + 2 * i, 2);
}

__attribute__((always_inline)) inline void ChromaVerEdge(uint8_t* cb, uint8_t* cr, int32_t stride,
                                                         int32_t alpha, int32_t beta,
                                                         const int8_t* tc, bool strong) {
  const Limits l(alpha, beta);
  __m128i cb_p, cb_q, cr_p, cr_q;
  TransposeIn(cb, stride, &cb_p, &cb_q);
  TransposeIn(cr, stride, &cr_p, &cr_q);
  // The outer samples sit in opposite halves: p1 in the low half of the p registers, q1 in the
  // high half of the q registers. Each result has Cb low and Cr high, as Chroma16 expects.
  const __m128i p1 = _mm_unpacklo_epi64(cb_p, cr_p), q1 = _mm_unpackhi_epi64(cb_q, cr_q);
  __m128i p0 = _mm_unpackhi_epi64(cb_p, cr_p), q0 = _mm_unpacklo_epi64(cb_q, cr_q);
  Chroma16(&p0, &q0, p1, q1, tc, strong, l);
  TransposeOut(cb, stride, p0, q0);
  // TransposeOut takes its samples from the low eight bytes, so the Cr half is shifted down first.
  TransposeOut(cr, stride, _mm_srli_si128(p0, 8), _mm_srli_si128(q0, 8));
}

}  // namespace

// pix points at the first row below the edge. Three rows on each side are read and two on each
// side are written back.
void DeblockLumaLt4V_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                           const int8_t* tc0) {
  const Limits l(alpha, beta);
  const intptr_t s = stride;
  const __m128i p2 = Load16(pix - 3 * s), p1 = Load16(pix - 2 * s), p0 = Load16(pix - s);
  const __m128i q0 = Load16(pix), q1 = Load16(pix + s), q2 = Load16(pix + 2 * s);
  __m128i out[2][4];
#pragma GCC unroll 2
  for (int half = 0; half < 2; ++half) {
    auto widen = [half](__m128i v) { return half == 0 ? Lo16(v) : Hi16(v); };
    // The intrinsic lists the highest lane first, so the later tc0 entry comes first. Each entry
    // covers four columns: half 0 uses entries 0 and 1, half 1 entries 2 and 3.
    const __m128i tc =
        _mm_set_epi16(tc0[2 * half + 1], tc0[2 * half + 1], tc0[2 * half + 1], tc0[2 * half + 1],
                      tc0[2 * half], tc0[2 * half], tc0[2 * half], tc0[2 * half]);
    out[half][0] = widen(p1);
    out[half][1] = widen(p0);
    out[half][2] = widen(q0);
    out[half][3] = widen(q1);
    LumaNormal8(widen(p2), &out[half][0], &out[half][1], &out[half][2], &out[half][3], widen(q2),
                tc, l);
  }
  // The unsigned saturating pack is the final clip to 0 to 255: a p0 of 254 raised by 3 is stored
  // as 255.
  Store16(pix - 2 * s, _mm_packus_epi16(out[0][0], out[1][0]));
  Store16(pix - s, _mm_packus_epi16(out[0][1], out[1][1]));
  Store16(pix, _mm_packus_epi16(out[0][2], out[1][2]));
  Store16(pix + s, _mm_packus_epi16(out[0][3], out[1][3]));
}

void DeblockLumaEq4V_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta) {
  const Limits l(alpha, beta);
  const intptr_t s = stride;
  __m128i rows[8];
  // Row k - 4 goes to index k, which is the p3 to q3 order LumaStrong8 requires.
  for (int k = 0; k < 8; ++k) rows[k] = Load16(pix + (k - 4) * s);
  __m128i lo[8], hi[8];
  for (int k = 0; k < 8; ++k) {
    lo[k] = Lo16(rows[k]);
    hi[k] = Hi16(rows[k]);
  }
  LumaStrong8(lo, l);
  LumaStrong8(hi, l);
  // Skips indices 0 and 7, because p3 and q3 are unchanged by the filter.
  for (int k = 1; k < 7; ++k) Store16(pix + (k - 4) * s, _mm_packus_epi16(lo[k], hi[k]));
}

// The V variants filter across a horizontal edge, with p and q samples one stride apart; the H
// variants filter across a vertical edge, with samples in adjacent columns.
void DeblockChromaLt4V_ssse3(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta,
                             const int8_t* tc) {
  ChromaHorEdge(cb, cr, stride, alpha, beta, tc, false);
}
void DeblockChromaEq4V_ssse3(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha,
                             int32_t beta) {
  ChromaHorEdge(cb, cr, stride, alpha, beta, nullptr, true);
}
// cb and cr point at the first column right of the edge, so each of the eight rows is read from
// two bytes before the pointer.
void DeblockChromaLt4H_ssse3(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta,
                             const int8_t* tc) {
  ChromaVerEdge(cb, cr, stride, alpha, beta, tc, false);
}
void DeblockChromaEq4H_ssse3(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha,
                             int32_t beta) {
  ChromaVerEdge(cb, cr, stride, alpha, beta, nullptr, true);
}

}  // namespace PikeCommon
