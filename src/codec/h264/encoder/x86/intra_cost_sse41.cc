// SSE4.1 combined intra costs by SATD: luma 16x16 and both 8x8 chroma planes. The neighbours'
// one-dimensional transforms (times 4) go to the caller's scratch, top groups first.
#include <smmintrin.h>

#define MORVO_INTRA_ABS16(x) _mm_abs_epi16(x)
#include "codec/h264/encoder/x86/intra_cost.h"
#include "codec/h264/encoder/x86/intra_cost_body.inc"

namespace PikeCommon {
namespace {

// Accumulates the three mode sums of a size x size plane (size 16 or 8). `dc_of_block(bx, by)`
// gives each 4x4 block's DC prediction.
template <int size, typename DcOfBlock>
void PlaneSums(const uint8_t* reconstructed, intptr_t rs, const uint8_t* source, intptr_t ss,
               int16_t* scratch, DcOfBlock dc_of_block, ModeSums* sums) {
  constexpr int groups = size / 4;
  int16_t* top_terms = scratch;
  int16_t* left_terms = scratch + 4 * groups;
  for (int g = 0; g < groups; ++g) {
    NeighbourTerms(reconstructed - rs + 4 * g, 1, top_terms + 4 * g);
    NeighbourTerms(reconstructed + 4 * g * rs - 1, rs, left_terms + 4 * g);
  }
  for (int by = 0; by < groups; ++by) {
    const __m128i horizontal = HorizontalPattern(left_terms + 4 * by);
    for (int bx = 0; bx < groups; ++bx) {
      sums->Add(SourceTransform(source + 4 * by * ss + 4 * bx, ss),
                VerticalPattern(top_terms + 4 * bx), horizontal, DcPattern(dc_of_block(bx, by)));
    }
  }
}

int32_t SumTop(const uint8_t* top, int n) {
  int32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += top[i];
  return sum;
}

int32_t SumLeft(const uint8_t* left, intptr_t stride, int n) {
  int32_t sum = 0;
  for (int i = 0; i < n; ++i) sum += left[i * stride];
  return sum;
}

}  // namespace

int32_t PikeIntraPred16x16BestSatd_sse41(const uint8_t* reconstructed, int32_t reconstructed_stride,
                                         const uint8_t* source, int32_t source_stride,
                                         int32_t* best_mode, int32_t lambda, int16_t* scratch) {
  const intptr_t rs = reconstructed_stride;
  const int32_t dc =
      (SumTop(reconstructed - rs, 16) + SumLeft(reconstructed - 1, rs, 16) + 16) >> 5;
  ModeSums sums;
  PlaneSums<16>(
      reconstructed, rs, source, source_stride, scratch, [dc](int, int) { return dc; }, &sums);
  // Halving the totals (not each lane) keeps the costs exactly the SATDs of the family.
  const int32_t vertical = HorizontalSum(sums.vertical) >> 1;
  const int32_t horizontal = (HorizontalSum(sums.horizontal) >> 1) + 2 * lambda;
  const int32_t dc_total = (HorizontalSum(sums.dc) >> 1) + 2 * lambda;
  return ChooseVerticalFirst(vertical, horizontal, dc_total, best_mode);
}

int32_t PikeIntraPredChroma8x8BestSatd_sse41(const uint8_t* cb_reconstructed,
                                             int32_t reconstructed_stride, const uint8_t* cb_source,
                                             int32_t source_stride, int32_t* best_mode,
                                             int32_t lambda, int16_t* scratch,
                                             const uint8_t* cr_reconstructed,
                                             const uint8_t* cr_source) {
  const intptr_t rs = reconstructed_stride;
  ModeSums sums;
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* rec = plane == 0 ? cb_reconstructed : cr_reconstructed;
    const int32_t t0 = SumTop(rec - rs, 4), t1 = SumTop(rec - rs + 4, 4);
    const int32_t l0 = SumLeft(rec - 1, rs, 4), l1 = SumLeft(rec - 1 + 4 * rs, rs, 4);
    // Top-right from its samples above only, bottom-left from its left samples only.
    const int32_t dcs[2][2] = {{(t0 + l0 + 4) >> 3, (t1 + 2) >> 2},
                               {(l1 + 2) >> 2, (t1 + l1 + 4) >> 3}};
    PlaneSums<8>(
        rec, rs, plane == 0 ? cb_source : cr_source, source_stride, scratch,
        [&dcs](int bx, int by) { return dcs[by][bx]; }, &sums);
  }
  const int32_t dc_total = HorizontalSum(sums.dc) >> 1;
  const int32_t horizontal = (HorizontalSum(sums.horizontal) >> 1) + 2 * lambda;
  const int32_t vertical = (HorizontalSum(sums.vertical) >> 1) + 2 * lambda;
  int32_t choice;
  const int32_t best = ChooseVerticalFirst(vertical, horizontal, dc_total, &choice);
  *best_mode = 2 - choice;  // chroma numbers: 0 DC, 1 horizontal, 2 vertical
  return best;
}

}  // namespace PikeCommon
