// AVX2 combined intra costs of a luma 16x16 block by SAD: as the SSSE3 kernel, on two rows per
// register (the prediction's pitch of 16 makes two of its rows one 32-byte store); and the same
// with the plane mode costed in the pass, its ramp evaluated in 16-bit lanes as the SSE2
// predictor does (no value leaves that range for 8-bit neighbours). The chroma form costs both
// 8x8 planes four rows per register, plane included.
#include <immintrin.h>

// Picks the cheapest intra mode for a block by building the candidate predictions from the
// neighbouring samples and summing absolute differences against the source in the same pass. Each
// entry point gathers the row above and the left column, accumulates one SAD register per mode,
// folds these into totals, adds the lambda terms and lets ChooseVerticalFirst settle the three
// basic modes before plane is compared. The luma kernels store the horizontal rows while costing
// and overwrite them if another mode wins. The chroma kernel keeps its candidates in registers and
// stores once, after both planes have been summed.
#define MORVO_INTRA_ABS16(x) _mm_abs_epi16(x)
#include "codec/h264/encoder/x86/intra_cost.h"
#include "codec/h264/encoder/x86/intra_cost_body.inc"

namespace PikeCommon {

// Horizontal is the one prediction that differs on each row, so it is stored as it is costed;
// vertical and DC are a single repeated register and can be filled in afterwards. The output
// buffer must therefore not overlap the source or the left column, which are still being read
// while it is written.
int32_t PikeIntraPred16x16BestSad_avx2(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                       const uint8_t* source, int32_t source_stride,
                                       int32_t* best_mode, int32_t lambda, uint8_t* prediction) {
  // Widened to pointer size so that y * rs and the negated stride are computed in full width and
  // keep their sign.
  const intptr_t rs = reconstructed_stride, ss = source_stride;
  const __m128i top_row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reconstructed - rs));
  int32_t left_sum = 0;
  for (int y = 0; y < 16; ++y) left_sum += reconstructed[y * rs - 1];
  // Rounded mean of 32 neighbours. With all of them at 255 it is (8160 + 16) >> 5 = 255, so the
  // result fits a byte without clipping.
  const int32_t dc =
      (HorizontalSum(_mm_sad_epu8(top_row, _mm_setzero_si128())) + left_sum + 16) >> 5;
  const __m256i top = _mm256_broadcastsi128_si256(top_row);
  const __m256i dc_rows = _mm256_set1_epi8(static_cast<char>(dc));
  __m256i vertical = _mm256_setzero_si256(), horizontal = vertical, dc_sad = vertical;
  for (int y = 0; y < 16; y += 2) {
    const __m256i rows = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + y * ss))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + (y + 1) * ss)), 1);
    // The first argument of _mm256_set_m128i is the upper half, so row y + 1 comes first here and
    // row y lands in the low lane, matching the order of `rows`.
    const __m256i left =
        _mm256_set_m128i(_mm_set1_epi8(static_cast<char>(reconstructed[(y + 1) * rs - 1])),
                         _mm_set1_epi8(static_cast<char>(reconstructed[y * rs - 1])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(prediction + 16 * y), left);
    // Each SAD leaves four 64-bit lanes of at most 8 * 255 = 2040. Eight steps reach 16320 per
    // lane, so 32-bit additions cannot carry over.
    vertical = _mm256_add_epi32(vertical, _mm256_sad_epu8(rows, top));
    horizontal = _mm256_add_epi32(horizontal, _mm256_sad_epu8(rows, left));
    dc_sad = _mm256_add_epi32(dc_sad, _mm256_sad_epu8(rows, dc_rows));
  }
  // Folds the upper 128 bits onto the lower, leaving a 128-bit value for HorizontalSum to finish.
  auto total = [](__m256i v) {
    return HorizontalSum(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  };
  // The lambda terms are added before the choice, so the returned cost includes them; `best_mode`
  // is also what selects the fill below.
  const int32_t best = ChooseVerticalFirst(total(vertical), total(horizontal) + 2 * lambda,
                                           total(dc_sad) + 2 * lambda, best_mode);
  // For mode 1 the buffer already holds the right rows. Otherwise all 256 bytes are replaced, two
  // rows per store.
  if (*best_mode != 1) {
    const __m256i fill = *best_mode == 2 ? dc_rows : top;
    for (int y = 0; y < 16; y += 2)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(prediction + 16 * y), fill);
  }
  return best;
}

namespace {

// The plane prediction's first row in 16-bit lanes (before the shift by 5), and its row step:
// row 0 at x is a + b (x - 7) - 7 c + 16, each row adds c. `left` holds the column to the left.
void PlaneRamp16x16(const uint8_t* top, __m128i top_row, __m128i left, __m256i* row0,
                    __m256i* step) {
  // The sample above and to the left of the block, which acts as n[-1] for both the row and the
  // column.
  const __m128i corner = _mm_cvtsi32_si128(top[-1]);
  // n[-1..6] reversed into n[6..-1], against n[8..15]; weights 1..8, paired by a multiply-add.
  const __m128i reverse = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1);
  // Shifting by one byte frees byte 0 for the corner, giving n[-1..14]; the shuffle then takes the
  // low eight backwards. Lane 0 becomes n[6], to be paired with n[8] at weight 1, and lane 7 the
  // corner, paired with n[15] at weight 8.
  const __m128i top_before = _mm_cvtepu8_epi16(
      _mm_shuffle_epi8(_mm_or_si128(_mm_slli_si128(top_row, 1), corner), reverse));
  const __m128i left_before =
      _mm_cvtepu8_epi16(_mm_shuffle_epi8(_mm_or_si128(_mm_slli_si128(left, 1), corner), reverse));
  const __m128i top_after = _mm_cvtepu8_epi16(_mm_srli_si128(top_row, 8));
  const __m128i left_after = _mm_cvtepu8_epi16(_mm_srli_si128(left, 8));
  const __m128i weights = _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8);
  const __m128i hs = _mm_madd_epi16(_mm_sub_epi16(top_after, top_before), weights);
  const __m128i vs = _mm_madd_epi16(_mm_sub_epi16(left_after, left_before), weights);
  // Interleaving lets one fold finish both gradients: `pairs` holds h, v, h, v partial sums, and
  // adding its upper half leaves h in lane 0 and v in lane 1.
  const __m128i pairs = _mm_add_epi32(_mm_unpacklo_epi32(hs, vs), _mm_unpackhi_epi32(hs, vs));
  const __m128i sums = _mm_add_epi32(pairs, _mm_srli_si128(pairs, 8));
  const int32_t h = _mm_cvtsi128_si32(sums);
  const int32_t v = _mm_extract_epi32(sums, 1);
  // Slope per sample in 1/32 units. For a top row rising by 2 per sample the differences are 4, 8,
  // ... 32, so h = 4 * 204 = 816 and b = (4080 + 32) >> 6 = 64, which is 2 after the shift by 5.
  const int32_t b = (5 * h + 32) >> 6;
  const int32_t c = (5 * v + 32) >> 6;
  const int32_t a = 16 * (_mm_extract_epi8(top_row, 15) + _mm_extract_epi8(left, 15));
  const __m256i ramp = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  *row0 = _mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(a - 7 * b - 7 * c + 16)),
                           _mm256_mullo_epi16(_mm256_set1_epi16(static_cast<int16_t>(b)), ramp));
  *step = _mm256_set1_epi16(static_cast<int16_t>(c));
}

// Rows y and y + 1 of the plane prediction as one 32-byte register; advances `row` by two rows.
inline __m256i PlaneRows(__m256i* row, __m256i step) {
  const __m256i next = _mm256_add_epi16(*row, step);
  // The unsigned saturation of the pack is the clip to 0..255, so negative and overshooting ramp
  // values need no separate step.
  const __m256i packed =
      _mm256_packus_epi16(_mm256_srai_epi16(*row, 5), _mm256_srai_epi16(next, 5));
  *row = _mm256_add_epi16(next, step);
  // The pack works within 128-bit lanes and leaves the halves as row, next, row, next. 0xD8 swaps
  // the two middle quadwords so that each row is contiguous.
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

}  // namespace

// The plane rows are costed but not stored, because the horizontal rows occupy the buffer during
// the loop; if plane wins, its rows are generated a second time from the saved start.
int32_t PikeIntraPred16x16BestSadPlane_avx2(const uint8_t* reconstructed,
                                            int32_t reconstructed_stride, const uint8_t* source,
                                            int32_t source_stride, int32_t* best_mode,
                                            int32_t lambda, uint8_t* prediction) {
  const intptr_t rs = reconstructed_stride, ss = source_stride;
  const uint8_t* top = reconstructed - rs;
  const __m128i top_row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
  // Collected in memory so that one load yields the whole column for the DC sum, the plane
  // gradient and the row broadcasts. The aligned load below depends on the alignas.
  alignas(16) uint8_t left_column[16];
#pragma GCC unroll 16
  for (int y = 0; y < 16; ++y) left_column[y] = reconstructed[y * rs - 1];
  const __m128i left = _mm_load_si128(reinterpret_cast<const __m128i*>(left_column));
  const __m128i zero = _mm_setzero_si128();
  const int32_t dc =
      (HorizontalSum(_mm_add_epi32(_mm_sad_epu8(top_row, zero), _mm_sad_epu8(left, zero))) + 16) >>
      5;
  __m256i plane_row, plane_step;
  PlaneRamp16x16(top, top_row, left, &plane_row, &plane_step);
  // PlaneRows advances `plane_row` on each call, so the starting ramp is kept for the possible
  // second run.
  const __m256i plane_start = plane_row;
  const __m256i top2 = _mm256_broadcastsi128_si256(top_row);
  const __m256i left2 = _mm256_broadcastsi128_si256(left);
  const __m256i dc_rows = _mm256_set1_epi8(static_cast<char>(dc));
  // Byte indices of rows y and y + 1 into the left column, for its broadcast by a shuffle.
  __m256i left_index = _mm256_setr_m128i(_mm_setzero_si128(), _mm_set1_epi8(1));
  const __m256i two = _mm256_set1_epi8(2);
  __m256i vertical = _mm256_setzero_si256(), horizontal = vertical, dc_sad = vertical,
          plane = vertical;
#pragma GCC unroll 16
  for (int y = 0; y < 16; y += 2) {
    const __m256i rows = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + y * ss))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + (y + 1) * ss)), 1);
    // The byte shuffle indexes within each 128-bit lane, hence the column is broadcast to both.
    // Indices 0 and 1 become 2 and 3 on the next step, ending at 14 and 15.
    const __m256i h = _mm256_shuffle_epi8(left2, left_index);
    left_index = _mm256_add_epi8(left_index, two);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(prediction + 16 * y), h);
    vertical = _mm256_add_epi32(vertical, _mm256_sad_epu8(rows, top2));
    horizontal = _mm256_add_epi32(horizontal, _mm256_sad_epu8(rows, h));
    dc_sad = _mm256_add_epi32(dc_sad, _mm256_sad_epu8(rows, dc_rows));
    plane = _mm256_add_epi32(plane, _mm256_sad_epu8(rows, PlaneRows(&plane_row, plane_step)));
  }
  auto total = [](__m256i v) {
    return HorizontalSum(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  };
  int32_t best = ChooseVerticalFirst(total(vertical), total(horizontal) + 2 * lambda,
                                     total(dc_sad) + 2 * lambda, best_mode);
  const int32_t plane_cost = total(plane) + 4 * lambda;
  // On a tie the earlier choice stands. With lambda 10, a plane SAD of 1000 costs 1040 and does
  // not displace a horizontal SAD of 1020, which also costs 1040.
  if (plane_cost < best) {
    best = plane_cost;
    *best_mode = 3;
    plane_row = plane_start;
    for (int y = 0; y < 16; y += 2) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(prediction + 16 * y),
                          PlaneRows(&plane_row, plane_step));
    }
  } else if (*best_mode != 1) {
    const __m256i fill = *best_mode == 2 ? dc_rows : top2;
    for (int y = 0; y < 16; y += 2)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(prediction + 16 * y), fill);
  }
  return best;
}

namespace {

// Running SADs per mode in four 64-bit lanes. They start at zero and take in both chroma planes,
// since Cb and Cr share one mode.
struct ChromaSums {
  __m256i vertical = _mm256_setzero_si256();
  __m256i horizontal = _mm256_setzero_si256();
  __m256i dc = _mm256_setzero_si256();
  __m256i plane = _mm256_setzero_si256();
};

// Four rows of eight bytes, rows 0 and 1 in the low lane and 2 and 3 in the upper, the same layout
// as the predictions at pitch 8. The 8-byte loads touch nothing beyond each row's eight samples.
inline __m256i LoadChromaRows(const uint8_t* p, intptr_t stride) {
  const __m128i upper =
      _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride)));
  const __m128i lower =
      _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * stride)),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 3 * stride)));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(upper), lower, 1);
}

// One 8x8 chroma block's four predictions, rows 0..3 and 4..7 (pitch 8); vertical repeats its
// row, so one register holds both halves.
struct ChromaPreds {
  // Each register is four rows of eight bytes, so an upper and a lower one together make a 64-byte
  // block.
  __m256i dc_upper, dc_lower, h_upper, h_lower, vertical, p_upper, p_lower;
};

// One 8x8 chroma block: adds its four modes' SADs to `sums` and keeps the four predictions in
// `preds`, so that only the chosen one is stored.
inline __attribute__((always_inline)) void AddChromaBlock(const uint8_t* rec, intptr_t rs,
                                                          const uint8_t* src, intptr_t ss,
                                                          ChromaSums* sums, ChromaPreds* preds) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rec - rs));
  // The column to the left gathered straight into lanes 0..7 (upper lanes zero).
  __m128i left = _mm_cvtsi32_si128(rec[-1]);
  left = _mm_insert_epi8(left, rec[rs - 1], 1);
  left = _mm_insert_epi8(left, rec[2 * rs - 1], 2);
  left = _mm_insert_epi8(left, rec[3 * rs - 1], 3);
  left = _mm_insert_epi8(left, rec[4 * rs - 1], 4);
  left = _mm_insert_epi8(left, rec[5 * rs - 1], 5);
  left = _mm_insert_epi8(left, rec[6 * rs - 1], 6);
  left = _mm_insert_epi8(left, rec[7 * rs - 1], 7);
  // DC of the four quarters from the sums of the first and last four samples on each side.
  const __m128i top_sums = _mm_sad_epu8(_mm_unpacklo_epi32(top, zero), zero);
  // Interleaving with zeros puts samples 0..3 and 4..7 into separate 64-bit halves, so one SAD
  // against zero returns both sums, at 32-bit lanes 0 and 2.
  const __m128i left_sums = _mm_sad_epu8(_mm_unpacklo_epi32(left, zero), zero);
  const int32_t t0 = _mm_cvtsi128_si32(top_sums), t1 = _mm_extract_epi32(top_sums, 2);
  const int32_t l0 = _mm_cvtsi128_si32(left_sums), l1 = _mm_extract_epi32(left_sums, 2);
  // Builds one eight-byte row from two DC values: the multiplication repeats a byte four times,
  // `first` filling the left four samples and `second` the right four. Unsigned arithmetic holds
  // the largest case, 255 * 0x01010101 = 0xFFFFFFFF.
  auto pair = [](int32_t first, int32_t second) {
    return static_cast<int64_t>((uint64_t{static_cast<uint32_t>(second) * 0x01010101u} << 32) |
                                (static_cast<uint32_t>(first) * 0x01010101u));
  };
  // The upper left quarter averages both sides, while the upper right uses only the samples above
  // it. With t0 = 400, l0 = 440 and t1 = 480 the row is four times 105, then four times 120.
  const __m256i dc_upper = _mm256_set1_epi64x(pair((t0 + l0 + 4) >> 3, (t1 + 2) >> 2));
  // Mirrors the upper half: the lower left quarter uses only the left samples, the lower right
  // averages both sides.
  const __m256i dc_lower = _mm256_set1_epi64x(pair((l1 + 2) >> 2, (t1 + l1 + 4) >> 3));
  const __m256i vertical = _mm256_broadcastq_epi64(top);
  const __m256i left2 = _mm256_broadcastsi128_si256(left);
  const __m256i pick = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2,
                                        2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i h_upper = _mm256_shuffle_epi8(left2, pick);
  // Adding 4 to each index moves the selection from left samples 0..3 to 4..7.
  const __m256i h_lower = _mm256_shuffle_epi8(left2, _mm256_add_epi8(pick, _mm256_set1_epi8(4)));
  // Plane gradients: (i + 1) (n[4 + i] - n[2 - i]) over i = 0..3, n[-1] the corner; the row
  // above in the lower four lanes, the column to the left in the upper four.
  const __m128i corner = _mm_cvtsi32_si128(rec[-rs - 1]);
  // Puts the corner ahead of each side, so both 8-byte halves read n[-1..6]; the shuffle below
  // takes bytes 3..0 of each half, that is n[2] down to n[-1].
  const __m128i shifted = _mm_unpacklo_epi64(_mm_or_si128(_mm_slli_si128(top, 1), corner),
                                             _mm_or_si128(_mm_slli_si128(left, 1), corner));
  const __m128i before = _mm_cvtepu8_epi16(_mm_shuffle_epi8(
      shifted, _mm_setr_epi8(3, 2, 1, 0, 11, 10, 9, 8, -1, -1, -1, -1, -1, -1, -1, -1)));
  const __m128i after = _mm_cvtepu8_epi16(
      _mm_shuffle_epi8(_mm_unpacklo_epi64(top, left),
                       _mm_setr_epi8(4, 5, 6, 7, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1)));
  const __m128i terms =
      _mm_madd_epi16(_mm_sub_epi16(after, before), _mm_setr_epi16(1, 2, 3, 4, 1, 2, 3, 4));
  // Adds the neighbouring products of each side, leaving the horizontal gradient in lane 0 and the
  // vertical one in lane 1.
  const __m128i gradients = _mm_hadd_epi32(terms, terms);
  // The 8x8 counterpart of the luma slope. A top row rising by 2 gives 4 * (1 + 4 + 9 + 16) = 120,
  // and (34 * 120 + 32) >> 6 = 64, again 2 per sample after the shift by 5.
  const int32_t b = (34 * _mm_cvtsi128_si32(gradients) + 32) >> 6;
  const int32_t c = (34 * _mm_extract_epi32(gradients, 1) + 32) >> 6;
  const int32_t a = 16 * (rec[7 - rs] + rec[7 * rs - 1]);
  // Rows 0 and 2 in one register, 1 and 3 in the other: their pack is rows 0..3 in order.
  const __m256i ramp = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i row_of_lane = _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2);
  const __m256i step = _mm256_set1_epi16(static_cast<int16_t>(c));
  // Value at x = 0, y = 0 plus b per column and c per row; the plane is centred on sample 3 in
  // both directions, and 16 rounds the later shift by 5.
  const __m256i even = _mm256_add_epi16(
      _mm256_set1_epi16(static_cast<int16_t>(a - 3 * b - 3 * c + 16)),
      _mm256_add_epi16(_mm256_mullo_epi16(_mm256_set1_epi16(static_cast<int16_t>(b)), ramp),
                       _mm256_mullo_epi16(step, row_of_lane)));
  const __m256i odd = _mm256_add_epi16(even, step);
  const __m256i four = _mm256_slli_epi16(step, 2);
  // No permute is needed here, unlike in PlaneRows: each lane holds whole eight-sample rows, so
  // the in-lane pack already gives 0, 1 and 2, 3.
  const __m256i p_upper =
      _mm256_packus_epi16(_mm256_srai_epi16(even, 5), _mm256_srai_epi16(odd, 5));
  const __m256i p_lower = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_add_epi16(even, four), 5),
                                              _mm256_srai_epi16(_mm256_add_epi16(odd, four), 5));
  const __m256i s_upper = LoadChromaRows(src, ss);
  const __m256i s_lower = LoadChromaRows(src + 4 * ss, ss);
  auto add = [&](__m256i* sum, __m256i upper, __m256i lower) {
    *sum = _mm256_add_epi64(
        *sum, _mm256_add_epi64(_mm256_sad_epu8(s_upper, upper), _mm256_sad_epu8(s_lower, lower)));
  };
  add(&sums->dc, dc_upper, dc_lower);
  add(&sums->horizontal, h_upper, h_lower);
  add(&sums->vertical, vertical, vertical);
  add(&sums->plane, p_upper, p_lower);
  *preds = ChromaPreds{dc_upper, dc_lower, h_upper, h_lower, vertical, p_upper, p_lower};
}

}  // namespace

int32_t PikeIntraPredChroma8x8BestSadPlane_avx2(
    const uint8_t* cb_reconstructed, int32_t reconstructed_stride, const uint8_t* cb_source,
    int32_t source_stride, int32_t* best_mode, int32_t lambda, uint8_t* prediction,
    const uint8_t* cr_reconstructed, const uint8_t* cr_source) {
  const intptr_t rs = reconstructed_stride, ss = source_stride;
  ChromaSums sums;
  ChromaPreds cb, cr;
  // Both calls add into the same `sums`, so the totals may only be read after the second; the
  // predictions stay separate per plane.
  AddChromaBlock(cb_reconstructed, rs, cb_source, ss, &sums, &cb);
  AddChromaBlock(cr_reconstructed, rs, cr_source, ss, &sums, &cr);
  auto total = [](__m256i v) {
    return HorizontalSum(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
  };
  int32_t choice;
  // DC carries no lambda term here, whereas in luma vertical is the mode without one.
  int32_t best = ChooseVerticalFirst(total(sums.vertical) + 2 * lambda,
                                     total(sums.horizontal) + 2 * lambda, total(sums.dc), &choice);
  // The choice index counts vertical, horizontal, DC, so subtracting from 2 swaps the outer two
  // and leaves horizontal at 1.
  int32_t mode = 2 - choice;  // chroma numbers: 0 DC, 1 horizontal, 2 vertical
  const int32_t plane_cost = total(sums.plane) + 4 * lambda;
  if (plane_cost < best) {
    best = plane_cost;
    mode = 3;
  }
  *best_mode = mode;
  // Pointer steps are 32 bytes: Cb fills bytes 0..63 and Cr 64..127, so `prediction` must have
  // room for 128 bytes. The stores are unaligned, so it needs no particular alignment.
  __m256i* out = reinterpret_cast<__m256i*>(prediction);
  auto store = [out](__m256i cb_upper, __m256i cb_lower, __m256i cr_upper, __m256i cr_lower) {
    _mm256_storeu_si256(out, cb_upper);
    _mm256_storeu_si256(out + 1, cb_lower);
    _mm256_storeu_si256(out + 2, cr_upper);
    _mm256_storeu_si256(out + 3, cr_lower);
  };
  switch (mode) {
    case 0:
      store(cb.dc_upper, cb.dc_lower, cr.dc_upper, cr.dc_lower);
      break;
    case 1:
      store(cb.h_upper, cb.h_lower, cr.h_upper, cr.h_lower);
      break;
    case 2:
      // All eight rows are equal, so the same register serves as upper and lower half.
      store(cb.vertical, cb.vertical, cr.vertical, cr.vertical);
      break;
    default:
      store(cb.p_upper, cb.p_lower, cr.p_upper, cr.p_lower);
      break;
  }
  return best;
}

}  // namespace PikeCommon
