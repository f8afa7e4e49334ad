// SSE2 members of the SAD family (SSE2 is the x86-64 baseline: no extra compiler flags). The 4x4
// member keeps its historical _mmx name; it works on 4-byte rows in SSE2 registers. Every row is
// read with exactly its own bytes, so a block at the end of a mapping is safe.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/sample_sad.h"

namespace PikeCommon {
namespace {

inline const uint8_t* Row(const uint8_t* base, intptr_t stride, int32_t y) {
  return base + stride * y;
}

// One row of `width` samples (4, 8 or 16) in the low bytes of a register, the rest zero.
template <int width>
inline __m128i LoadRow(const uint8_t* p) {
  if constexpr (width == 16) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else if constexpr (width == 8) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  } else {
    int32_t word;
    std::memcpy(&word, p, sizeof(word));
    return _mm_cvtsi32_si128(word);
  }
}

// The two 64-bit halves of a _mm_sad_epu8 accumulator added (each half is below 2^32).
inline uint32_t FoldSad(__m128i sum) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum) +
                               _mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum)));
}

// Rows y and y + 1 of an 8-wide block in one register, row y in the low half.
inline __m128i RowPair8(const uint8_t* p, intptr_t stride) {
  return _mm_unpacklo_epi64(LoadRow<8>(p), LoadRow<8>(p + stride));
}

template <int width, int height>
uint32_t Sad(const uint8_t* source, intptr_t source_stride, const uint8_t* reference,
             intptr_t reference_stride) {
  __m128i sum = _mm_setzero_si128();
  if constexpr (width == 8 && height % 2 == 0) {
    // Two rows per SAD instruction.
    for (int32_t y = 0; y < height; y += 2) {
      const __m128i s = RowPair8(Row(source, source_stride, y), source_stride);
      const __m128i r = RowPair8(Row(reference, reference_stride, y), reference_stride);
      sum = _mm_add_epi64(sum, _mm_sad_epu8(s, r));
    }
    return FoldSad(sum);
  }
  for (int32_t y = 0; y < height; ++y) {
    const __m128i s = LoadRow<width>(Row(source, source_stride, y));
    const __m128i r = LoadRow<width>(Row(reference, reference_stride, y));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(s, r));
  }
  return FoldSad(sum);
}

template <int width, int height>
void SadFour(const uint8_t* source, int32_t source_stride, const uint8_t* reference,
             int32_t reference_stride, uint32_t out[4]) {
  __m128i up = _mm_setzero_si128();
  __m128i down = _mm_setzero_si128();
  __m128i left = _mm_setzero_si128();
  __m128i right = _mm_setzero_si128();
  // Row y - 1 of the reference; the down neighbour of one row is the current row of the next.
  __m128i above = LoadRow<width>(Row(reference, reference_stride, -1));
  __m128i current = LoadRow<width>(reference);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* ref_row = Row(reference, reference_stride, y);
    const __m128i s = LoadRow<width>(Row(source, source_stride, y));
    const __m128i below = LoadRow<width>(Row(reference, reference_stride, y + 1));
    up = _mm_add_epi64(up, _mm_sad_epu8(s, above));
    down = _mm_add_epi64(down, _mm_sad_epu8(s, below));
    left = _mm_add_epi64(left, _mm_sad_epu8(s, LoadRow<width>(ref_row - 1)));
    right = _mm_add_epi64(right, _mm_sad_epu8(s, LoadRow<width>(ref_row + 1)));
    above = current;
    current = below;
  }
  out[0] = FoldSad(up);
  out[1] = FoldSad(down);
  out[2] = FoldSad(left);
  out[3] = FoldSad(right);
}

}  // namespace

uint32_t PikeSampleSad4x4_mmx(const uint8_t* source, int32_t source_stride,
                              const uint8_t* reference, int32_t reference_stride) {
  return Sad<4, 4>(source, source_stride, reference, reference_stride);
}

// The 8x8 SAD gives the same result at every reference address; the reference rows are read
// with plain unaligned 8-byte loads, never with the aligned words around them (which would read
// up to 7 bytes outside the block).
uint32_t PikeSampleSad8x8Shifted_sse2(const uint8_t* source, int32_t source_stride,
                                      const uint8_t* reference, int32_t reference_stride) {
  return Sad<8, 8>(source, source_stride, reference, reference_stride);
}

void PikeSampleSad8x8Row_sse2(const uint8_t* source, int32_t source_stride,
                              const uint8_t* reference, int32_t reference_stride, int32_t count,
                              uint32_t* out) {
  int32_t i = 0;
  for (; i + 2 <= count; i += 2) {
    // The two halves of the 16-byte SAD are the left and the right block.
    __m128i sum = _mm_setzero_si128();
    for (int32_t y = 0; y < 8; ++y) {
      const __m128i s = LoadRow<16>(Row(source + 8 * i, source_stride, y));
      const __m128i r = LoadRow<16>(Row(reference + 8 * i, reference_stride, y));
      sum = _mm_add_epi64(sum, _mm_sad_epu8(s, r));
    }
    out[i] = static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
    out[i + 1] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum)));
  }
  if (i < count) {
    out[i] = Sad<8, 8>(source + 8 * i, source_stride, reference + 8 * i, reference_stride);
  }
}

uint32_t PikeSampleSad16x8_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride) {
  return Sad<16, 8>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSad8x16_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride) {
  return Sad<8, 16>(source, source_stride, reference, reference_stride);
}

uint32_t PikeSampleSad16x16_sse2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride) {
  return Sad<16, 16>(source, source_stride, reference, reference_stride);
}

uint32_t PixelSad16x16_sse2(const uint8_t* first, intptr_t first_stride, const uint8_t* second,
                            intptr_t second_stride) {
  return Sad<16, 16>(first, first_stride, second, second_stride);
}

uint32_t PixelSad16x8_sse2(const uint8_t* first, intptr_t first_stride, const uint8_t* second,
                           intptr_t second_stride) {
  return Sad<16, 8>(first, first_stride, second, second_stride);
}

uint32_t PixelSad8x16_mmx2(const uint8_t* first, intptr_t first_stride, const uint8_t* second,
                           intptr_t second_stride) {
  return Sad<8, 16>(first, first_stride, second, second_stride);
}

uint32_t PixelSad8x8_mmx2(const uint8_t* first, intptr_t first_stride, const uint8_t* second,
                          intptr_t second_stride) {
  return Sad<8, 8>(first, first_stride, second, second_stride);
}

void PikeSampleSadFour16x16_sse2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride,
                                 uint32_t out[4]) {
  SadFour<16, 16>(source, source_stride, reference, reference_stride, out);
}

void PikeSampleSadFour16x8_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride,
                                uint32_t out[4]) {
  SadFour<16, 8>(source, source_stride, reference, reference_stride, out);
}

void PikeSampleSadFour8x16_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride,
                                uint32_t out[4]) {
  SadFour<8, 16>(source, source_stride, reference, reference_stride, out);
}

void PikeSampleSadFour8x8_sse2(const uint8_t* source, int32_t source_stride,
                               const uint8_t* reference, int32_t reference_stride,
                               uint32_t out[4]) {
  SadFour<8, 8>(source, source_stride, reference, reference_stride, out);
}

void PikeSampleSadFour4x4_sse2(const uint8_t* source, int32_t source_stride,
                               const uint8_t* reference, int32_t reference_stride,
                               uint32_t out[4]) {
  SadFour<4, 4>(source, source_stride, reference, reference_stride, out);
}

namespace {

// The 4x4 SSDs of an 8x4 block, left to out[0], right to out[1].
inline void Ssd8x4(const uint8_t* source, intptr_t source_stride, const uint8_t* reference,
                   intptr_t reference_stride, uint32_t* out) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = _mm_setzero_si128();
  for (int32_t y = 0; y < 4; ++y) {
    const __m128i s = _mm_unpacklo_epi8(LoadRow<8>(Row(source, source_stride, y)), zero);
    const __m128i r = _mm_unpacklo_epi8(LoadRow<8>(Row(reference, reference_stride, y)), zero);
    const __m128i d = _mm_sub_epi16(s, r);
    sum = _mm_add_epi32(sum, _mm_madd_epi16(d, d));  // pairs of samples 0-1, 2-3, 4-5, 6-7
  }
  // Lanes 0 + 1 are the left 4x4 block, lanes 2 + 3 the right one.
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  out[0] = static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
  out[1] =
      static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(sum, _MM_SHUFFLE(3, 2, 3, 2))));
}

// An 8x8 block as two 8x4 halves: top-left, top-right, bottom-left, bottom-right.
inline void Ssd8x8(const uint8_t* source, intptr_t source_stride, const uint8_t* reference,
                   intptr_t reference_stride, uint32_t* out) {
  Ssd8x4(source, source_stride, reference, reference_stride, out);
  Ssd8x4(Row(source, source_stride, 4), source_stride, Row(reference, reference_stride, 4),
         reference_stride, out + 2);
}

}  // namespace

void PikeSampleSsd8x4_sse2(const uint8_t* source, int32_t source_stride, const uint8_t* reference,
                           int32_t reference_stride, uint32_t out[2]) {
  Ssd8x4(source, source_stride, reference, reference_stride, out);
}

void PikeSampleSsdParts8x8_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride,
                                uint32_t out[4]) {
  Ssd8x8(source, source_stride, reference, reference_stride, out);
}

void PikeSampleSsdParts16x16_sse2(const uint8_t* source, int32_t source_stride,
                                  const uint8_t* reference, int32_t reference_stride,
                                  uint32_t out[16]) {
  for (int32_t q = 0; q < 4; ++q) {
    const int32_t x = (q & 1) * 8;
    const int32_t y = (q >> 1) * 8;
    Ssd8x8(Row(source, source_stride, y) + x, source_stride,
           Row(reference, reference_stride, y) + x, reference_stride, out + 4 * q);
  }
}

namespace {

// Squared differences of one 16-bit row against two others, added pairwise into the sums.
inline void AddSquaredPair(__m128i s, __m128i a, __m128i b, __m128i* sum_a, __m128i* sum_b) {
  const __m128i da = _mm_sub_epi16(s, a);
  const __m128i db = _mm_sub_epi16(s, b);
  *sum_a = _mm_add_epi32(*sum_a, _mm_madd_epi16(da, da));
  *sum_b = _mm_add_epi32(*sum_b, _mm_madd_epi16(db, db));
}

// [x0 + x1, x2 + x3, y0 + y1, y2 + y3].
inline __m128i FoldPairs(__m128i x, __m128i y) {
  const __m128 xf = _mm_castsi128_ps(x);
  const __m128 yf = _mm_castsi128_ps(y);
  return _mm_add_epi32(_mm_castps_si128(_mm_shuffle_ps(xf, yf, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(xf, yf, _MM_SHUFFLE(3, 1, 3, 1))));
}

// Four 16-wide rows: the left 8 samples' two 4x4 SSDs to out_left[0..1], the right 8's to
// out_right[0..1], for both references.
inline void SsdPair16x4(const uint8_t* source, intptr_t source_stride, const uint8_t* first,
                        intptr_t first_stride, const uint8_t* second, intptr_t second_stride,
                        uint32_t* first_left, uint32_t* first_right, uint32_t* second_left,
                        uint32_t* second_right) {
  const __m128i zero = _mm_setzero_si128();
  __m128i first_lo = zero, first_hi = zero, second_lo = zero, second_hi = zero;
  for (int32_t y = 0; y < 4; ++y) {
    const __m128i s = LoadRow<16>(Row(source, source_stride, y));
    const __m128i a = LoadRow<16>(Row(first, first_stride, y));
    const __m128i b = LoadRow<16>(Row(second, second_stride, y));
    AddSquaredPair(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(a, zero),
                   _mm_unpacklo_epi8(b, zero), &first_lo, &second_lo);
    AddSquaredPair(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(a, zero),
                   _mm_unpackhi_epi8(b, zero), &first_hi, &second_hi);
  }
  const __m128i first_sums = FoldPairs(first_lo, first_hi);
  const __m128i second_sums = FoldPairs(second_lo, second_hi);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(first_left), first_sums);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(first_right),
                   _mm_unpackhi_epi64(first_sums, first_sums));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(second_left), second_sums);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(second_right),
                   _mm_unpackhi_epi64(second_sums, second_sums));
}

// Four 8-wide rows of both references, the sums pairwise (lanes 0 + 1 left, 2 + 3 right).
inline void SsdPair8x4Sums(const uint8_t* source, intptr_t source_stride, const uint8_t* first,
                           intptr_t first_stride, const uint8_t* second, intptr_t second_stride,
                           __m128i* first_sum, __m128i* second_sum) {
  const __m128i zero = _mm_setzero_si128();
  *first_sum = zero;
  *second_sum = zero;
  for (int32_t y = 0; y < 4; ++y) {
    AddSquaredPair(_mm_unpacklo_epi8(LoadRow<8>(Row(source, source_stride, y)), zero),
                   _mm_unpacklo_epi8(LoadRow<8>(Row(first, first_stride, y)), zero),
                   _mm_unpacklo_epi8(LoadRow<8>(Row(second, second_stride, y)), zero), first_sum,
                   second_sum);
  }
}

}  // namespace

void PikeSampleSsdPairParts8x8_sse2(const uint8_t* source, int32_t source_stride,
                                    const uint8_t* first, int32_t first_stride,
                                    const uint8_t* second, int32_t second_stride,
                                    uint32_t first_out[4], uint32_t second_out[4]) {
  __m128i first_top, second_top, first_bottom, second_bottom;
  SsdPair8x4Sums(source, source_stride, first, first_stride, second, second_stride, &first_top,
                 &second_top);
  SsdPair8x4Sums(Row(source, source_stride, 4), source_stride, Row(first, first_stride, 4),
                 first_stride, Row(second, second_stride, 4), second_stride, &first_bottom,
                 &second_bottom);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(first_out), FoldPairs(first_top, first_bottom));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(second_out), FoldPairs(second_top, second_bottom));
}

void PikeSampleSsdPairParts16x16_sse2(const uint8_t* source, int32_t source_stride,
                                      const uint8_t* first, int32_t first_stride,
                                      const uint8_t* second, int32_t second_stride,
                                      uint32_t first_out[16], uint32_t second_out[16]) {
  // Rows 4h..4h+3 of quadrant row r: parts 2(h & 1) and 2(h & 1) + 1 of quadrants 2r and 2r + 1.
  for (int32_t h = 0; h < 4; ++h) {
    const int32_t left = 8 * (h >> 1) + 2 * (h & 1);
    SsdPair16x4(Row(source, source_stride, 4 * h), source_stride, Row(first, first_stride, 4 * h),
                first_stride, Row(second, second_stride, 4 * h), second_stride, first_out + left,
                first_out + left + 4, second_out + left, second_out + left + 4);
  }
}

}  // namespace PikeCommon
