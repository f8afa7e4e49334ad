// SSE2 combined intra costs of a luma 4x4 block: the best mode by SATD, and the three SADs with
// their predictions.
#include <emmintrin.h>

#include <cstring>

// Scores 4x4 luma intra prediction from the row above and the column to the left of the block in
// the reconstructed picture. One kernel compares transformed differences plus caller-supplied mode
// costs and writes only the winner's prediction; another returns plain SADs and predictions for
// all three modes, leaving the choice to its caller. The last measures a source block against an
// already packed prediction. Predictions are 16 contiguous bytes, row by row, and the kernels keep
// no state between calls.
#define MORVO_INTRA_ABS16(x) _mm_max_epi16((x), _mm_sub_epi16(_mm_setzero_si128(), (x)))
#include "codec/h264/encoder/x86/intra_cost.h"
#include "codec/h264/encoder/x86/intra_cost_body.inc"

namespace PikeCommon {

// The cost arguments run DC, horizontal, vertical, while the reported mode numbers are 2, 1 and 0
// respectively.
int32_t PikeIntraPred4x4BestSatd_sse2(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                      const uint8_t* source, int32_t source_stride,
                                      uint8_t* prediction, int32_t* best_mode, int32_t dc_cost,
                                      int32_t horizontal_cost, int32_t vertical_cost) {
  const intptr_t rs = reconstructed_stride;
  const uint8_t* top = reconstructed - rs;
  const uint8_t* left = reconstructed - 1;
  int16_t top_terms[4], left_terms[4];
  NeighbourTerms(top, 1, top_terms);
  NeighbourTerms(left, rs, left_terms);
  // Rounded mean of eight neighbours: a sum of 616 gives (616 + 4) >> 3 = 77.
  const int32_t dc =
      (top[0] + top[1] + top[2] + top[3] + left[0] + left[rs] + left[2 * rs] + left[3 * rs] + 4) >>
      3;
  ModeSums sums;
  sums.Add(SourceTransform(source, source_stride), VerticalPattern(top_terms),
           HorizontalPattern(left_terms), DcPattern(dc));
  // Each block sum is even and below 2^15; the mode costs are added and compared in 32 bits
  // (comparing their low 16 bits could pick a dearer mode once a cost passes 32767).
  const int32_t vertical = (HorizontalSum(sums.vertical) >> 1) + vertical_cost;
  const int32_t horizontal = (HorizontalSum(sums.horizontal) >> 1) + horizontal_cost;
  const int32_t dc_total = (HorizontalSum(sums.dc) >> 1) + dc_cost;
  __m128i rows;
  int32_t best;
  // The order of these tests settles ties: DC wins any tie, then horizontal beats vertical. With
  // equal sums, mode costs 5, 5, 5 select mode 2 and 6, 5, 5 select mode 1.
  if (dc_total <= horizontal && dc_total <= vertical) {
    *best_mode = 2;
    best = dc_total;
    rows = _mm_set1_epi8(static_cast<char>(dc));
  } else if (horizontal <= vertical) {
    *best_mode = 1;
    best = horizontal;
    const __m128i l = _mm_setr_epi32(left[0], left[rs], left[2 * rs], left[3 * rs]);
    // Each 32-bit lane holds one left sample; the multiply doubles it into two bytes and the shift
    // below fills the other two, so 0x4D becomes 0x4D4D, then 0x4D4D4D4D.
    rows = _mm_mullo_epi16(l, _mm_set1_epi32(0x0101));
    rows = _mm_or_si128(rows, _mm_slli_epi32(rows, 16));
  } else {
    *best_mode = 0;
    best = vertical;
    int32_t word;
    std::memcpy(&word, top, sizeof(word));
    rows = _mm_set1_epi32(word);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(prediction), rows);
  return best;
}

// Costs and 16-byte predictions are stored in the order DC, horizontal, vertical, so index 0 here
// is DC, not mode 0 of the SATD kernel. The caller provides 48 prediction bytes.
void PikeIntraPred4x4SadDcHv_sse2(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                  const uint8_t* source, int32_t source_stride, int32_t* costs,
                                  uint8_t* predictions) {
  const intptr_t rs = reconstructed_stride, ss = source_stride;
  const uint8_t* left = reconstructed - 1;
  auto load32 = [](const uint8_t* p) {
    int32_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
  };
  const __m128i top = _mm_cvtsi32_si128(load32(reconstructed - rs));
  // The last sample is widened to unsigned first, because shifting 128 or more left by 24 would
  // overflow a signed int.
  const __m128i left_bytes = _mm_cvtsi32_si128(static_cast<int32_t>(
      left[0] | left[rs] << 8 | left[2 * rs] << 16 | static_cast<uint32_t>(left[3 * rs]) << 24));
  const __m128i zero = _mm_setzero_si128();
  // A SAD against zero adds up the eight neighbours packed into the low half.
  const int32_t dc =
      (_mm_cvtsi128_si32(_mm_sad_epu8(_mm_unpacklo_epi32(top, left_bytes), zero)) + 4) >> 3;
  const __m128i dc_pred = _mm_set1_epi8(static_cast<char>(dc));
  const __m128i pairs = _mm_unpacklo_epi8(left_bytes, left_bytes);
  // Two self-interleaves repeat each left sample four times, one row per sample.
  const __m128i horizontal = _mm_unpacklo_epi16(pairs, pairs);
  const __m128i vertical = _mm_shuffle_epi32(top, 0);
  const __m128i rows = _mm_setr_epi32(load32(source), load32(source + ss), load32(source + 2 * ss),
                                      load32(source + 3 * ss));
  // The instruction yields one sum per eight bytes, at most 2040 each, so both halves must be
  // added.
  auto sad = [&](__m128i prediction) {
    const __m128i halves = _mm_sad_epu8(rows, prediction);
    return _mm_cvtsi128_si32(_mm_add_epi32(halves, _mm_srli_si128(halves, 8)));
  };
  costs[0] = sad(dc_pred);
  costs[1] = sad(horizontal);
  costs[2] = sad(vertical);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(predictions), dc_pred);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(predictions + 16), horizontal);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(predictions + 32), vertical);
}

uint32_t PikeSampleSad4x4Packed_sse2(const uint8_t* source, int32_t source_stride,
                                     const uint8_t* prediction) {
  const intptr_t ss = source_stride;
  auto row = [source, ss](int y) {
    int32_t word;
    std::memcpy(&word, source + y * ss, sizeof(word));
    return _mm_cvtsi32_si128(word);
  };
  // Packs the four rows in order, to line up with the prediction's layout.
  const __m128i rows = _mm_unpacklo_epi64(_mm_unpacklo_epi32(row(0), row(1)),
                                          _mm_unpacklo_epi32(row(2), row(3)));
  const __m128i sad =
      _mm_sad_epu8(rows, _mm_loadu_si128(reinterpret_cast<const __m128i*>(prediction)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sad) +
                               _mm_cvtsi128_si32(_mm_unpackhi_epi64(sad, sad)));
}

}  // namespace PikeCommon
