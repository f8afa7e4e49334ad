// AVX2 members of the SAD family: the 16-wide blocks two rows per 32-byte register (the upper
// lane the odd row), their four-neighbour SADs likewise, and the 8x8 SADs of a row of blocks,
// four blocks per 32-byte row with the rest of the row going to the SSE2 member. Every row is read
// with exactly its own bytes.
#include <immintrin.h>

#include "codec/h264/encoder/x86/sample_sad.h"

namespace PikeCommon {
namespace {

// Rows y and y + 1 of a 16-wide block, row y in the low lane.
inline __m256i RowPair(const uint8_t* p, intptr_t stride) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride)), 1);
}

template <int height>
uint32_t Sad16(const uint8_t* source, intptr_t source_stride, const uint8_t* reference,
               intptr_t reference_stride) {
  // Two accumulators keep the adds of consecutive row pairs independent. Unrolled, with rows
  // 2 and 3 of each group of four at 2 and 3 strides (addressing modes take both), so the loop
  // spends no instructions on addresses beyond one step per group.
  __m256i sum0 = _mm256_setzero_si256();
  __m256i sum1 = _mm256_setzero_si256();
  const intptr_t source_stride3 = 3 * source_stride;
  const intptr_t reference_stride3 = 3 * reference_stride;
  auto pair = [](const uint8_t* p, intptr_t first, intptr_t second) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + first))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + second)), 1);
  };
#pragma GCC unroll 4
  for (int32_t y = 0; y < height; y += 4) {
    sum0 = _mm256_add_epi64(sum0, _mm256_sad_epu8(pair(source, 0, source_stride),
                                                  pair(reference, 0, reference_stride)));
    sum1 = _mm256_add_epi64(
        sum1, _mm256_sad_epu8(pair(source, 2 * source_stride, source_stride3),
                              pair(reference, 2 * reference_stride, reference_stride3)));
    source += 4 * source_stride;
    reference += 4 * reference_stride;
  }
  // Four 64-bit partial sums, each below 2^32.
  const __m256i sum = _mm256_add_epi64(sum0, sum1);
  const __m128i half =
      _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(half) +
                               _mm_cvtsi128_si32(_mm_unpackhi_epi64(half, half)));
}

// SADs against the reference one row up, one row down, one sample left and right, two rows per
// register. The rows below one pair are the rows above the next, so each reference row pair of
// the vertical neighbours is loaded once.
template <int height>
void SadFour16(const uint8_t* source, intptr_t source_stride, const uint8_t* reference,
               intptr_t reference_stride, uint32_t out[4]) {
  __m256i up = _mm256_setzero_si256();
  __m256i down = _mm256_setzero_si256();
  __m256i left = _mm256_setzero_si256();
  __m256i right = _mm256_setzero_si256();
  __m256i above = RowPair(reference - reference_stride, reference_stride);
  for (int32_t y = 0; y < height; y += 2) {
    const __m256i s = RowPair(source, source_stride);
    const __m256i below = RowPair(reference + reference_stride, reference_stride);
    up = _mm256_add_epi64(up, _mm256_sad_epu8(s, above));
    down = _mm256_add_epi64(down, _mm256_sad_epu8(s, below));
    left = _mm256_add_epi64(left, _mm256_sad_epu8(s, RowPair(reference - 1, reference_stride)));
    right = _mm256_add_epi64(right, _mm256_sad_epu8(s, RowPair(reference + 1, reference_stride)));
    above = below;
    source += 2 * source_stride;
    reference += 2 * reference_stride;
  }
  // Every 64-bit partial sum is below 2^16: up and down share the lanes' two halves, left and
  // right too, and the two 128-bit lanes and then the two halves of each fold into one order.
  const __m256i vertical = _mm256_or_si256(up, _mm256_slli_epi64(down, 32));
  const __m256i horizontal = _mm256_or_si256(left, _mm256_slli_epi64(right, 32));
  const __m128i v =
      _mm_add_epi32(_mm256_castsi256_si128(vertical), _mm256_extracti128_si256(vertical, 1));
  const __m128i h =
      _mm_add_epi32(_mm256_castsi256_si128(horizontal), _mm256_extracti128_si256(horizontal, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_add_epi32(_mm_unpacklo_epi64(v, h), _mm_unpackhi_epi64(v, h)));
}

}  // namespace

void PikeSampleSadFour16x16_avx2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride,
                                 uint32_t out[4]) {
  SadFour16<16>(source, source_stride, reference, reference_stride, out);
}

void PikeSampleSadFour16x8_avx2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride,
                                uint32_t out[4]) {
  SadFour16<8>(source, source_stride, reference, reference_stride, out);
}

uint32_t PikeSampleSad16x16_avx2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride) {
  return Sad16<16>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSad16x8_avx2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride) {
  return Sad16<8>(source, source_stride, reference, reference_stride);
}

void PikeSampleSad8x8Row_avx2(const uint8_t* source, int32_t source_stride,
                              const uint8_t* reference, int32_t reference_stride, int32_t count,
                              uint32_t* out) {
  int32_t i = 0;
  // Eight blocks at a time: the two 32-byte halves' sums interleave into one register, the
  // eight SADs in block order after one permutation.
  for (; i + 8 <= count; i += 8) {
    const uint8_t* s = source + 8 * i;
    const uint8_t* r = reference + 8 * i;
    __m256i left = _mm256_setzero_si256();
    __m256i right = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int32_t y = 0; y < 8; ++y) {
      const intptr_t sy = static_cast<intptr_t>(source_stride) * y;
      const intptr_t ry = static_cast<intptr_t>(reference_stride) * y;
      left = _mm256_add_epi64(
          left, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + sy)),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + ry))));
      right = _mm256_add_epi64(
          right,
          _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + sy + 32)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + ry + 32))));
    }
    // Each lane is below 2^14: block k of the left half in dword 2k, of the right in 2k + 1.
    const __m256i both = _mm256_or_si256(left, _mm256_slli_epi64(right, 32));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out + i),
        _mm256_permutevar8x32_epi32(both, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
  }
  for (; i + 4 <= count; i += 4) {
    // Each 64-bit lane of the 32-byte SAD is one block, left to right.
    __m256i sum = _mm256_setzero_si256();
    for (int32_t y = 0; y < 8; ++y) {
      const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
          source + static_cast<intptr_t>(source_stride) * y + 8 * i));
      const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
          reference + static_cast<intptr_t>(reference_stride) * y + 8 * i));
      sum = _mm256_add_epi64(sum, _mm256_sad_epu8(s, r));
    }
    // Each lane is below 2^14: the low 32 bits of the four lanes, packed.
    const __m128i packed = _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(sum, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
  if (i < count) {
    PikeSampleSad8x8Row_sse2(source + 8 * i, source_stride, reference + 8 * i, reference_stride,
                             count - i, out + i);
  }
}

namespace {

// Rows y and y + 1 of an 8-wide block widened to 16 bits, row y in the low lane.
inline __m256i RowPair8(const uint8_t* p, intptr_t stride) {
  return _mm256_cvtepu8_epi16(
      _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride))));
}

// Four rows from `y` of the 8x8 block against both references: squared differences of column
// pairs summed over the rows, [x0 + x1, x2 + x3, x4 + x5, x6 + x7] for each reference.
inline void SsdPairRows8x4(const uint8_t* source, intptr_t source_stride, const uint8_t* first,
                           intptr_t first_stride, const uint8_t* second, intptr_t second_stride,
                           int32_t y, __m128i* first_sum, __m128i* second_sum) {
  __m256i fs = _mm256_setzero_si256();
  __m256i ss = _mm256_setzero_si256();
#pragma GCC unroll 2
  for (int32_t r = y; r < y + 4; r += 2) {
    const __m256i s = RowPair8(source + r * source_stride, source_stride);
    const __m256i da = _mm256_sub_epi16(s, RowPair8(first + r * first_stride, first_stride));
    const __m256i db = _mm256_sub_epi16(s, RowPair8(second + r * second_stride, second_stride));
    fs = _mm256_add_epi32(fs, _mm256_madd_epi16(da, da));
    ss = _mm256_add_epi32(ss, _mm256_madd_epi16(db, db));
  }
  *first_sum = _mm_add_epi32(_mm256_castsi256_si128(fs), _mm256_extracti128_si256(fs, 1));
  *second_sum = _mm_add_epi32(_mm256_castsi256_si128(ss), _mm256_extracti128_si256(ss, 1));
}

// [x0 + x1, x2 + x3, y0 + y1, y2 + y3].
inline __m128i FoldPairs8(__m128i x, __m128i y) {
  const __m128 xf = _mm_castsi128_ps(x);
  const __m128 yf = _mm_castsi128_ps(y);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(xf, yf, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(xf, yf, _MM_SHUFFLE(3, 1, 3, 1))));
}

}  // namespace

void PikeSampleSsdPairParts8x8_avx2(const uint8_t* source, int32_t source_stride,
                                    const uint8_t* first, int32_t first_stride,
                                    const uint8_t* second, int32_t second_stride,
                                    uint32_t first_out[4], uint32_t second_out[4]) {
  __m128i first_top, second_top, first_bottom, second_bottom;
  SsdPairRows8x4(source, source_stride, first, first_stride, second, second_stride, 0, &first_top,
                 &second_top);
  SsdPairRows8x4(source, source_stride, first, first_stride, second, second_stride, 4,
                 &first_bottom, &second_bottom);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(first_out), FoldPairs8(first_top, first_bottom));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(second_out), FoldPairs8(second_top, second_bottom));
}

void PikeSampleSsdPairParts16x16_avx2(const uint8_t* source, int32_t source_stride,
                                      const uint8_t* first, int32_t first_stride,
                                      const uint8_t* second, int32_t second_stride,
                                      uint32_t first_out[16], uint32_t second_out[16]) {
  const intptr_t ss = source_stride, fs = first_stride, ds = second_stride;
  // Rows 4h..4h+3: parts 2(h & 1) and 2(h & 1) + 1 of quadrants 2(h >> 1) and 2(h >> 1) + 1.
  for (int32_t h = 0; h < 4; ++h) {
    __m256i first_sum = _mm256_setzero_si256();
    __m256i second_sum = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int32_t y = 4 * h; y < 4 * h + 4; ++y) {
      const __m256i s =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + y * ss)));
      const __m256i da = _mm256_sub_epi16(
          s,
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + y * fs))));
      const __m256i db = _mm256_sub_epi16(
          s,
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(second + y * ds))));
      first_sum = _mm256_add_epi32(first_sum, _mm256_madd_epi16(da, da));
      second_sum = _mm256_add_epi32(second_sum, _mm256_madd_epi16(db, db));
    }
    // Lane 0: the first reference's blocks 0 and 1 of the row, then the second's; lane 1 the
    // same for blocks 2 and 3.
    const __m256i sums = _mm256_hadd_epi32(first_sum, second_sum);
    const __m128i left = _mm256_castsi256_si128(sums);
    const __m128i right = _mm256_extracti128_si256(sums, 1);
    const int32_t part = 8 * (h >> 1) + 2 * (h & 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(first_out + part), left);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(first_out + part + 4), right);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(second_out + part), _mm_unpackhi_epi64(left, left));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(second_out + part + 4),
                     _mm_unpackhi_epi64(right, right));
  }
}

}  // namespace PikeCommon
