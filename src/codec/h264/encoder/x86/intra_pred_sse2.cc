// SSE2 intra predictors: 16x16 vertical, horizontal, DC and plane; 8x8 chroma vertical and plane;
// 4x4 vertical, horizontal and DC. Single values are replicated into a double word by one
// multiplication and across the register by a shuffle; the plane modes evaluate their linear
// ramps in 16-bit lanes (no intermediate leaves that range for 8-bit neighbours) and pack with
// unsigned saturation, which is the clip to 0..255.
#include <emmintrin.h>

#include <cstring>

#include "codec/h264/encoder/x86/intra_pred.h"

namespace PikeCommon {
namespace {

inline __m128i Splat8(uint32_t value) {
  return _mm_set1_epi32(static_cast<int32_t>(value * 0x01010101u));
}

inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Sum of the `n` bytes above the block (n = 4, 8 or 16) by SAD against zero.
int32_t SumTop(const uint8_t* top, int n) {
  __m128i row;
  if (n == 16) {
    row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
  } else if (n == 8) {
    row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top));
  } else {
    row = _mm_cvtsi32_si128(static_cast<int32_t>(Load32(top)));
  }
  const __m128i sad = _mm_sad_epu8(row, _mm_setzero_si128());
  return _mm_cvtsi128_si32(_mm_add_epi32(sad, _mm_srli_si128(sad, 8)));
}

// Two running sums, so that the loads of the column do not wait on one chain of additions.
int32_t SumLeft(const uint8_t* block, int32_t stride, int n) {
  const intptr_t s = stride;
  int32_t even = 0, odd = 0;
  for (int y = 0; y < n; y += 2) {
    even += block[y * s - 1];
    odd += block[(y + 1) * s - 1];
  }
  return even + odd;
}

// The 16x16 plane gradients sum (i + 1) (n[8 + i] - n[6 - i]) over i = 0..7 for the row above
// (h) and the column to the left (v), n[-1] being the corner: the differences in 16-bit lanes,
// weighted and paired by one multiply-add each, the two sums reduced together.
void Gradients16(const uint8_t* block, intptr_t s, int32_t* h, int32_t* v) {
  const uint8_t* top = block - s;
  const uint8_t* left = block - 1;
  const __m128i zero = _mm_setzero_si128();
  const __m128i top_after =
      _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + 8)), zero);
  __m128i top_before =
      _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top - 1)), zero);
  // top[-1..6] reversed into top[6..-1].
  top_before = _mm_shufflelo_epi16(top_before, 0x1B);
  top_before = _mm_shufflehi_epi16(top_before, 0x1B);
  top_before = _mm_shuffle_epi32(top_before, 0x4E);
  const __m128i left_after = _mm_setr_epi16(left[8 * s], left[9 * s], left[10 * s], left[11 * s],
                                            left[12 * s], left[13 * s], left[14 * s], left[15 * s]);
  const __m128i left_before = _mm_setr_epi16(left[6 * s], left[5 * s], left[4 * s], left[3 * s],
                                             left[2 * s], left[s], left[0], left[-s]);
  const __m128i weights = _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8);
  const __m128i hs = _mm_madd_epi16(_mm_sub_epi16(top_after, top_before), weights);
  const __m128i vs = _mm_madd_epi16(_mm_sub_epi16(left_after, left_before), weights);
  // [h0 + h2, v0 + v2, h1 + h3, v1 + v3], then the halves added: h and v in the low lanes.
  const __m128i pairs = _mm_add_epi32(_mm_unpacklo_epi32(hs, vs), _mm_unpackhi_epi32(hs, vs));
  const __m128i sums = _mm_add_epi32(pairs, _mm_srli_si128(pairs, 8));
  *h = _mm_cvtsi128_si32(sums);
  *v = _mm_cvtsi128_si32(_mm_srli_si128(sums, 4));
}

// Plane prediction of a size x size block: pred = clip((a + b (x - c) + c' (y - c) + 16) >> 5)
// with c = size / 2 - 1, the gradients scaled by (scale * G + 2^(shift-1)) >> shift.
template <int size>
void Plane(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  constexpr int half = size / 2;
  constexpr int32_t scale = size == 16 ? 5 : 34;
  const intptr_t s = stride;
  const uint8_t* top = block - s;
  int32_t h = 0, v = 0;
  if constexpr (size == 16) {
    Gradients16(block, s, &h, &v);
  } else {
    for (int i = 0; i < half; ++i) {
      h += (i + 1) * (top[half + i] - top[half - 2 - i]);
      v += (i + 1) * (block[(half + i) * s - 1] - block[(half - 2 - i) * s - 1]);
    }
  }
  const int32_t b = (scale * h + 32) >> 6;
  const int32_t c = (scale * v + 32) >> 6;
  const int32_t a = 16 * (top[size - 1] + block[(size - 1) * s - 1]);
  // Row 0 at x = 0..7 (and 8..15): a + b (x - half + 1) + c (-half + 1) + 16.
  const __m128i ramp = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  const __m128i bx = _mm_mullo_epi16(_mm_set1_epi16(static_cast<int16_t>(b)), ramp);
  const int32_t origin = a - b * (half - 1) - c * (half - 1) + 16;
  __m128i left = _mm_add_epi16(_mm_set1_epi16(static_cast<int16_t>(origin)), bx);
  __m128i right = _mm_add_epi16(left, _mm_set1_epi16(static_cast<int16_t>(8 * b)));
  const __m128i step = _mm_set1_epi16(static_cast<int16_t>(c));
  // Two rows at a time; rows of eight share one store.
  for (int y = 0; y < size; y += 2) {
    const __m128i next = _mm_add_epi16(left, step);
    if constexpr (size == 16) {
      const __m128i next_right = _mm_add_epi16(right, step);
      Store16(prediction + 16 * y,
              _mm_packus_epi16(_mm_srai_epi16(left, 5), _mm_srai_epi16(right, 5)));
      Store16(prediction + 16 * (y + 1),
              _mm_packus_epi16(_mm_srai_epi16(next, 5), _mm_srai_epi16(next_right, 5)));
      right = _mm_add_epi16(next_right, step);
    } else {
      Store16(prediction + 8 * y,
              _mm_packus_epi16(_mm_srai_epi16(left, 5), _mm_srai_epi16(next, 5)));
    }
    left = _mm_add_epi16(next, step);
  }
}

}  // namespace

void PikeIntraPredV16x16_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block - stride));
  for (int y = 0; y < 16; ++y) Store16(prediction + 16 * y, top);
}

void PikeIntraPredH16x16_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  const intptr_t s = stride;
  for (int y = 0; y < 16; ++y) Store16(prediction + 16 * y, Splat8(block[y * s - 1]));
}

void IntraPred16x16Dc_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  const int32_t dc = (SumTop(block - stride, 16) + SumLeft(block, stride, 16) + 16) >> 5;
  const __m128i row = Splat8(static_cast<uint32_t>(dc));
  for (int y = 0; y < 16; ++y) Store16(prediction + 16 * y, row);
}

void PikeIntraPredPlane16x16_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Plane<16>(prediction, block, stride);
}

void PikeIntraPredV8x8_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block - stride));
  const __m128i two_rows = _mm_unpacklo_epi64(top, top);
  for (int y = 0; y < 8; y += 2) Store16(prediction + 8 * y, two_rows);
}

void PikeIntraPredPlane8x8_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Plane<8>(prediction, block, stride);
}

void IntraPred4x4V_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  Store16(prediction, _mm_set1_epi32(static_cast<int32_t>(Load32(block - stride))));
}

void IntraPred4x4H_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  const intptr_t s = stride;
  const __m128i left = _mm_setr_epi32(block[-1], block[s - 1], block[2 * s - 1], block[3 * s - 1]);
  // Times 0x0101 fills the low two bytes of each double word; a shift-or fills the other two.
  const __m128i pair = _mm_mullo_epi16(left, _mm_set1_epi32(0x0101));
  Store16(prediction, _mm_or_si128(pair, _mm_slli_epi32(pair, 16)));
}

void IntraPred4x4Dc_sse2(uint8_t* prediction, const uint8_t* block, int32_t stride) {
  const int32_t dc = (SumTop(block - stride, 4) + SumLeft(block, stride, 4) + 4) >> 3;
  Store16(prediction, Splat8(static_cast<uint32_t>(dc)));
}

}  // namespace PikeCommon
