// SSE2 helpers of the deblocking family: the luma 16 x 8 transposes of the vertical-edge
// wrappers, the non-zero count flags and the internal boundary strengths.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/deblocking_x86.h"

namespace PikeCommon {
namespace {

inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// 0xFFFFFFFF in each 32-bit lane (one motion vector) where a component of a and b differs by
// more than 3. Saturating differences keep the sign and stay above 3 when the true one does.
inline __m128i MvsDiffer(__m128i a, __m128i b) {
  const __m128i three = _mm_set1_epi16(3);
  const __m128i far = _mm_or_si128(_mm_cmpgt_epi16(_mm_subs_epi16(a, b), three),
                                   _mm_cmpgt_epi16(_mm_subs_epi16(b, a), three));
  return _mm_xor_si128(_mm_cmpeq_epi32(far, _mm_setzero_si128()), _mm_set1_epi32(-1));
}

// The four bytes of a pair of 4-byte flag groups ORed, widened to 32-bit lanes: 0 or not.
inline __m128i CodedLanes(uint32_t a, uint32_t b) {
  const __m128i bytes = _mm_cvtsi32_si128(static_cast<int32_t>(a | b));
  const __m128i words = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
  return _mm_unpacklo_epi16(words, _mm_setzero_si128());
}

// Four strengths (one 32-bit lane each) to four bytes at out: 2 where coded, else 1 where moved.
inline void StoreStrengths(uint8_t* out, __m128i coded, __m128i moved) {
  const __m128i is_coded = _mm_cmpgt_epi32(coded, _mm_setzero_si128());
  const __m128i two = _mm_and_si128(is_coded, _mm_set1_epi32(2));
  const __m128i one = _mm_andnot_si128(is_coded, _mm_and_si128(moved, _mm_set1_epi32(1)));
  const __m128i lanes = _mm_or_si128(two, one);
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(lanes, lanes), lanes);
  const int32_t word = _mm_cvtsi128_si32(packed);
  std::memcpy(out, &word, sizeof(word));
}

}  // namespace

void DeblockBsInternal4x4_sse2(const uint8_t* flags, const int16_t* mvs, bool compare_mvs,
                               uint8_t* bs) {
  const __m128i zero = _mm_setzero_si128();
  // Coded pairs from the 16 flags at once: byte 4r + c of `across_rows` is block (r, c) ORed with
  // the block above, of `along_rows` with the block to its left (the 4 x 4 byte transpose puts
  // that in edge order: byte 4c + r).
  const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags));
  const __m128i across_rows = _mm_or_si128(f, _mm_slli_si128(f, 4));
  const __m128i along_rows = _mm_or_si128(f, _mm_slli_si128(f, 1));
  const __m128i half = _mm_unpacklo_epi8(along_rows, _mm_srli_si128(along_rows, 8));
  const __m128i along_cols = _mm_unpacklo_epi8(half, _mm_srli_si128(half, 8));
  // Moved pairs: one 32-bit lane per vector, edges 1 .. 3 packed to bytes after a zero edge 0.
  __m128i moved[2] = {zero, zero};
  if (compare_mvs) {
    __m128i row[4];
    for (int32_t r = 0; r < 4; ++r)
      row[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mvs + 8 * r));
    // Columns from the 4 x 4 transpose of the 32-bit vectors.
    const __m128i t0 = _mm_unpacklo_epi32(row[0], row[1]);
    const __m128i t1 = _mm_unpacklo_epi32(row[2], row[3]);
    const __m128i t2 = _mm_unpackhi_epi32(row[0], row[1]);
    const __m128i t3 = _mm_unpackhi_epi32(row[2], row[3]);
    const __m128i column[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                               _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
    moved[0] = _mm_packs_epi16(
        _mm_packs_epi32(zero, MvsDiffer(column[0], column[1])),
        _mm_packs_epi32(MvsDiffer(column[1], column[2]), MvsDiffer(column[2], column[3])));
    moved[1] =
        _mm_packs_epi16(_mm_packs_epi32(zero, MvsDiffer(row[0], row[1])),
                        _mm_packs_epi32(MvsDiffer(row[1], row[2]), MvsDiffer(row[2], row[3])));
  }
  // 2 where coded, else 1 where moved; the four entries of edge 0 keep what bs holds.
  const __m128i edge0 = _mm_setr_epi32(-1, 0, 0, 0);
  const __m128i coded[2] = {along_cols, across_rows};
  for (int32_t d = 0; d < 2; ++d) {
    __m128i* out = reinterpret_cast<__m128i*>(bs + 16 * d);
    const __m128i uncoded = _mm_cmpeq_epi8(coded[d], zero);
    const __m128i value =
        _mm_or_si128(_mm_andnot_si128(uncoded, _mm_set1_epi8(2)),
                     _mm_and_si128(uncoded, _mm_and_si128(moved[d], _mm_set1_epi8(1))));
    const __m128i kept = _mm_and_si128(edge0, _mm_loadu_si128(out));
    _mm_storeu_si128(out, _mm_or_si128(kept, _mm_andnot_si128(edge0, value)));
  }
}

void DeblockBsEdge_sse2(const int8_t* counts, const int8_t* other_counts, const int16_t* mvs,
                        const int16_t* other_mvs, const int8_t* refs, const int8_t* other_refs,
                        int32_t direction, uint8_t* bs) {
  uint32_t own_counts;
  uint32_t far_counts;
  __m128i own_mvs;
  __m128i far_mvs;
  uint32_t own_refs;
  uint32_t far_refs;
  auto byte = [](const int8_t* p, int32_t k) {
    return static_cast<uint32_t>(static_cast<uint8_t>(p[k]));
  };
  if (direction == 0) {
    // The MB's first column (blocks 0, 4, 8, 12; quadrants 0, 0, 2, 2) against the neighbour's
    // last (blocks 3, 7, 11, 15; quadrants 1, 1, 3, 3).
    own_counts =
        byte(counts, 0) | byte(counts, 4) << 8 | byte(counts, 8) << 16 | byte(counts, 12) << 24;
    far_counts = byte(other_counts, 3) | byte(other_counts, 7) << 8 | byte(other_counts, 11) << 16 |
                 byte(other_counts, 15) << 24;
    int32_t v[4];
    int32_t w[4];
    for (int32_t i = 0; i < 4; ++i) {
      std::memcpy(&v[i], mvs + 8 * i, sizeof(v[i]));
      std::memcpy(&w[i], other_mvs + 8 * i + 6, sizeof(w[i]));
    }
    own_mvs = _mm_setr_epi32(v[0], v[1], v[2], v[3]);
    far_mvs = _mm_setr_epi32(w[0], w[1], w[2], w[3]);
    own_refs = byte(refs, 0) * 0x0101u | byte(refs, 2) * 0x01010000u;
    far_refs = byte(other_refs, 1) * 0x0101u | byte(other_refs, 3) * 0x01010000u;
  } else {
    // The MB's first row (blocks 0..3; quadrants 0, 0, 1, 1) against the neighbour's last
    // (blocks 12..15; quadrants 2, 2, 3, 3).
    std::memcpy(&own_counts, counts, sizeof(own_counts));
    std::memcpy(&far_counts, other_counts + 12, sizeof(far_counts));
    own_mvs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mvs));
    far_mvs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(other_mvs + 24));
    own_refs = byte(refs, 0) * 0x0101u | byte(refs, 1) * 0x01010000u;
    far_refs = byte(other_refs, 2) * 0x0101u | byte(other_refs, 3) * 0x01010000u;
  }
  // Reference indices differ: a non-zero byte of the XOR, widened to its 32-bit lane.
  const __m128i ref_bytes = _mm_cvtsi32_si128(static_cast<int32_t>(own_refs ^ far_refs));
  const __m128i ref_lanes =
      _mm_unpacklo_epi16(_mm_unpacklo_epi8(ref_bytes, _mm_setzero_si128()), _mm_setzero_si128());
  const __m128i refs_differ =
      _mm_xor_si128(_mm_cmpeq_epi32(ref_lanes, _mm_setzero_si128()), _mm_set1_epi32(-1));
  StoreStrengths(bs, CodedLanes(own_counts, far_counts),
                 _mm_or_si128(refs_differ, MvsDiffer(own_mvs, far_mvs)));
}

void DeblockLumaTransposeH2V_sse2(const uint8_t* pix, int32_t stride, uint8_t* scratch) {
  __m128i a[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const uint8_t* row = pix + static_cast<intptr_t>(2 * i) * stride;
    a[i] = _mm_unpacklo_epi8(Load8(row), Load8(row + stride));  // rows 2i, 2i + 1 interleaved
  }
  __m128i b[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);      // columns 0-3 of rows 4i..4i+3
    b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);  // columns 4-7
  }
  // c: columns (2j, 2j + 1) of rows 0-7; d: the same of rows 8-15.
  const __m128i c[4] = {_mm_unpacklo_epi32(b[0], b[2]), _mm_unpackhi_epi32(b[0], b[2]),
                        _mm_unpacklo_epi32(b[1], b[3]), _mm_unpackhi_epi32(b[1], b[3])};
  const __m128i d[4] = {_mm_unpacklo_epi32(b[4], b[6]), _mm_unpackhi_epi32(b[4], b[6]),
                        _mm_unpacklo_epi32(b[5], b[7]), _mm_unpackhi_epi32(b[5], b[7])};
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch + 32 * j), _mm_unpacklo_epi64(c[j], d[j]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch + 32 * j + 16),
                     _mm_unpackhi_epi64(c[j], d[j]));
  }
}

void DeblockLumaTransposeV2H_sse2(uint8_t* pix, int32_t stride, const uint8_t* scratch) {
  __m128i s[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)
    s[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scratch + 16 * i));
#pragma GCC unroll 2
  for (int half = 0; half < 2; ++half) {  // lines 0-7, then 8-15
    __m128i a[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      a[i] = half == 0 ? _mm_unpacklo_epi8(s[2 * i], s[2 * i + 1])
                       : _mm_unpackhi_epi8(s[2 * i], s[2 * i + 1]);
    }
    const __m128i b0 = _mm_unpacklo_epi16(a[0], a[1]), b1 = _mm_unpackhi_epi16(a[0], a[1]);
    const __m128i b2 = _mm_unpacklo_epi16(a[2], a[3]), b3 = _mm_unpackhi_epi16(a[2], a[3]);
    const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2),
                          _mm_unpacklo_epi32(b1, b3), _mm_unpackhi_epi32(b1, b3)};
    uint8_t* row = pix + static_cast<intptr_t>(8 * half) * stride;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      Store8(row + static_cast<intptr_t>(2 * j) * stride, c[j]);
      Store8(row + static_cast<intptr_t>(2 * j + 1) * stride, _mm_srli_si128(c[j], 8));
    }
  }
}

void NonZeroCountFlags_sse2(uint8_t* counts) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i* first = reinterpret_cast<__m128i*>(counts);
  _mm_storeu_si128(first, _mm_min_epu8(_mm_loadu_si128(first), one));
  Store8(counts + 16, _mm_min_epu8(Load8(counts + 16), one));
}

}  // namespace PikeCommon
