/*
 * Measures how far a predicted block lies from its source by Hadamard-transforming the
 * differences, and fills the encoder's function table with these costs beside the SAD and SSD
 * families. The portable costs share one template that takes differences, transforms rows and
 * columns, and sums magnitudes; the larger sizes, averaged predictions and four-candidate forms
 * add tiling and scaling around it. InitSampleCostFunctions first gives its entries a portable
 * function or null, then replaces them level by level as the CPU flags allow. The last matching
 * assignment wins, so the order of its steps decides the result.
 */
#include "codec/h264/encoder/sample_cost.h"

#include <cstdlib>

#include "codec/h264/common/block_difference.h"
#include "codec/h264/common/block_difference_sse2.h"
#include "codec/h264/common/cpu_features.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/x86/intra_cost.h"
#include "codec/h264/encoder/x86/sample_sa8d.h"
#include "codec/h264/encoder/x86/sample_sad.h"
#include "codec/h264/encoder/x86/sample_sad_multi.h"
#include "codec/h264/encoder/x86/sample_satd.h"

namespace PikeEnc {
namespace {

using namespace PikeCommon;

// In-place unscaled Walsh-Hadamard butterflies over n values spaced `step` apart.
template <int N>
void Butterflies(int32_t* v, int32_t step) {
  // N must be a power of two, since the distance between paired values doubles on each pass until
  // it reaches N. For N = 4 and input 1, 2, 3, 4, the first pass gives 3, -1, 7, -1 and the second
  // 10, -2, -4, 0. The outputs are in natural Hadamard order, which does not matter to a sum of
  // magnitudes.
  for (int half = 1; half < N; half <<= 1) {
    for (int i = 0; i < N; i += 2 * half) {
      for (int j = i; j < i + half; ++j) {
        const int32_t a = v[j * step];
        const int32_t b = v[(j + half) * step];
        v[j * step] = a + b;
        v[(j + half) * step] = a - b;
      }
    }
  }
}

// Sum of |H d H| over an n x n difference block.
template <int N>
uint32_t HadamardAbsSum(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                        int32_t pred_stride) {
  // Differences lie in -255..255 and a transformed value adds or subtracts all N * N of them, so
  // its magnitude is at most 4080 for N = 4 and 16320 for N = 8. That fits easily in int32_t
  // without scaling between passes.
  int32_t d[N * N];
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) d[N * y + x] = src[y * src_stride + x] - pred[y * pred_stride + x];
  // Rows are contiguous, so they use step 1; columns use step N over the row results. Both passes
  // work in place on the same array, and together they form the two-dimensional transform.
  for (int y = 0; y < N; ++y) Butterflies<N>(d + N * y, 1);
  for (int x = 0; x < N; ++x) Butterflies<N>(d + x, N);
  uint32_t sum = 0;
  for (int i = 0; i < N * N; ++i) sum += static_cast<uint32_t>(std::abs(d[i]));
  return sum;
}

// Sum of SatdBlock4x4 over a w x h block.
template <int W, int H>
uint32_t SatdSum(const uint8_t* src, int32_t src_stride, const uint8_t* pred, int32_t pred_stride) {
  // W and H must be multiples of 4, because the loops advance by whole 4x4 blocks and would
  // otherwise read past the block's edge. A 16x8 block adds eight separate 4x4 costs, so no
  // transform spans two tiles.
  uint32_t sum = 0;
  for (int y = 0; y < H; y += 4)
    for (int x = 0; x < W; x += 4)
      sum += SatdBlock4x4(src + y * src_stride + x, src_stride, pred + y * pred_stride + x,
                          pred_stride);
  return sum;
}

// Both entries of a size are set together, so the three- and four-candidate functions of a block
// size come from the same instruction set level.
void SetMultiSad(SPikeFuncPtrList* funcs, int32_t size, PikeBlockSadCandidates3Func three,
                 PikeBlockSadCandidates4Func four) {
  funcs->pfSadX3[size] = three;
  funcs->pfSadX4[size] = four;
}

// Three- and four-candidate SADs by flag word, later steps overriding earlier ones. The members
// for 64-byte cache lines go only to processors that report such lines (Intel and Cyrix).
void InitMultiCandidateSad(SPikeFuncPtrList* funcs, uint32_t cpu_flags) {
  // Each flag below is tested on its own; a higher level does not imply a lower one. Sizes that no
  // set flag covers keep the portable functions installed before this call.
  const bool line64 = (cpu_flags & kCpuCacheLine64) != 0;
  if (cpu_flags & kCpuMmxExt) {
    SetMultiSad(funcs, BLOCK_16x16, SadThreeRef16x16_mmx, SadFourRef16x16_mmx);
    SetMultiSad(funcs, BLOCK_16x8, SadThreeRef16x8_mmx, SadFourRef16x8_mmx);
    SetMultiSad(funcs, BLOCK_8x16, SadThreeRef8x16_mmx, SadFourRef8x16_mmx);
    SetMultiSad(funcs, BLOCK_8x8, SadThreeRef8x8_mmx, SadFourRef8x8_mmx);
    SetMultiSad(funcs, BLOCK_8x4, SadThreeRef8x4_mmx, SadFourRef8x4_mmx);
    SetMultiSad(funcs, BLOCK_4x8, SadThreeRef4x8_mmx, SadFourRef4x8_mmx);
    SetMultiSad(funcs, BLOCK_4x4, SadThreeRef4x4_mmx, SadFourRef4x4_mmx);
    // Only 8x16 and 8x8 have cache-line members at this level; 8x4 keeps the plain MMX pair chosen
    // just above.
    if (line64) {
      SetMultiSad(funcs, BLOCK_8x16, SadThreeRef8x16Cache64_mmx, SadFourRef8x16Cache64_mmx);
      SetMultiSad(funcs, BLOCK_8x8, SadThreeRef8x8Cache64_mmx, SadFourRef8x8Cache64_mmx);
    }
  }
  if (cpu_flags & kCpuSse2) {
    SetMultiSad(funcs, BLOCK_16x16, SadThreeRef16x16_sse2, SadFourRef16x16_sse2);
    SetMultiSad(funcs, BLOCK_16x8, SadThreeRef16x8_sse2, SadFourRef16x8_sse2);
    // With 64-byte lines the 8-wide sizes are left alone here, as this later step would otherwise
    // overwrite the cache-line MMX members. The 16-wide sizes have no such member yet and take
    // SSE2 either way.
    if (!line64) {
      SetMultiSad(funcs, BLOCK_8x16, SadThreeRef8x16_sse2, SadFourRef8x16_sse2);
      SetMultiSad(funcs, BLOCK_8x8, SadThreeRef8x8_sse2, SadFourRef8x8_sse2);
      SetMultiSad(funcs, BLOCK_8x4, SadThreeRef8x4_sse2, SadFourRef8x4_sse2);
    }
  }
  // The SSE3 pair is wanted only with 64-byte lines; without them the SSE2 pair stays until a
  // later level replaces it.
  if ((cpu_flags & kCpuSse3) && line64) {
    SetMultiSad(funcs, BLOCK_16x16, SadThreeRef16x16_sse3, SadFourRef16x16_sse3);
    SetMultiSad(funcs, BLOCK_16x8, SadThreeRef16x8_sse3, SadFourRef16x8_sse3);
  }
  if (cpu_flags & kCpuSsse3) {
    if (line64) {
      SetMultiSad(funcs, BLOCK_16x16, SadThreeRef16x16Cache64_ssse3, SadFourRef16x16Cache64_ssse3);
      SetMultiSad(funcs, BLOCK_16x8, SadThreeRef16x8Cache64_ssse3, SadFourRef16x8Cache64_ssse3);
    } else {
      SetMultiSad(funcs, BLOCK_16x16, SadThreeRef16x16_ssse3, SadFourRef16x16_ssse3);
      SetMultiSad(funcs, BLOCK_16x8, SadThreeRef16x8_ssse3, SadFourRef16x8_ssse3);
    }
  }
  // From AVX on, the 16-wide choice no longer depends on the line size. The flag then still
  // decides the 8-wide sizes, which no step from here on touches.
  if (cpu_flags & kCpuAvx) {
    SetMultiSad(funcs, BLOCK_16x16, SadThreeRef16x16_avx, SadFourRef16x16_avx);
    SetMultiSad(funcs, BLOCK_16x8, SadThreeRef16x8_avx, SadFourRef16x8_avx);
  }
  if (cpu_flags & kCpuAvx2) {
    SetMultiSad(funcs, BLOCK_16x16, SadThreeRef16x16_avx2, SadFourRef16x16_avx2);
    SetMultiSad(funcs, BLOCK_16x8, SadThreeRef16x8_avx2, SadFourRef16x8_avx2);
  }
}

}  // namespace

uint32_t SatdBlock4x4(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                      int32_t pred_stride) {
  // All sixteen transformed values have the parity of the sum of the differences, so their
  // magnitudes add up to an even number and the halving is exact. A constant difference of 1
  // leaves a single value of 16, giving a cost of 8.
  return (HadamardAbsSum<4>(src, src_stride, pred, pred_stride) + 1) >> 1;
}

uint32_t SatdBlock8x4(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                      int32_t pred_stride) {
  // This function and SatdBlock4x8 stay in the table at every CPU level, since no later step
  // replaces the 8x4 and 4x8 SATD entries.
  return SatdSum<8, 4>(src, src_stride, pred, pred_stride);
}
uint32_t SatdBlock4x8(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                      int32_t pred_stride) {
  return SatdSum<4, 8>(src, src_stride, pred, pred_stride);
}
uint32_t SatdBlock8x8(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                      int32_t pred_stride) {
  return SatdSum<8, 8>(src, src_stride, pred, pred_stride);
}
uint32_t SatdBlock16x8(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                       int32_t pred_stride) {
  return SatdSum<16, 8>(src, src_stride, pred, pred_stride);
}
uint32_t SatdBlock8x16(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                       int32_t pred_stride) {
  return SatdSum<8, 16>(src, src_stride, pred, pred_stride);
}
uint32_t SatdBlock16x16(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                        int32_t pred_stride) {
  return SatdSum<16, 16>(src, src_stride, pred, pred_stride);
}

uint32_t Sa8dBlock8x8(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                      int32_t pred_stride) {
  // No scaling happens here, unlike in SatdBlock4x4; the 16x16 caller divides once, after adding
  // its quadrants.
  return HadamardAbsSum<8>(src, src_stride, pred, pred_stride);
}

uint32_t Sa8dBlock16x16(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                        int32_t pred_stride) {
  uint32_t sum = 0;
  for (int k = 0; k < 4; ++k) {
    // Bit 0 of k selects the right half and bit 1 the lower half, so k = 0..3 visits (0,0), (8,0),
    // (0,8) and (8,8).
    const int32_t x = (k & 1) * 8;
    const int32_t y = (k >> 1) * 8;
    sum +=
        Sa8dBlock8x8(src + y * src_stride + x, src_stride, pred + y * pred_stride + x, pred_stride);
  }
  // Rounding is applied once to the total. With a constant difference of 1 each quadrant gives 64,
  // and (256 + 2) >> 2 is 64.
  return (sum + 2) >> 2;
}

uint32_t SatdAvgBlock(const uint8_t* src, int32_t src_stride, const uint8_t* first,
                      int32_t first_stride, const uint8_t* second, int32_t second_stride,
                      int32_t width, int32_t height) {
  // The buffer keeps a row stride of 16 for every width, so width and height may not exceed 16.
  // Both must also be multiples of 4, or the SATD loop below would read averages that were never
  // written.
  uint8_t average[16 * 16];
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const int32_t a = first[static_cast<intptr_t>(y) * first_stride + x];
      const int32_t b = second[static_cast<intptr_t>(y) * second_stride + x];
      // Halves round up: 10 and 13 give 24 >> 1 = 12. The largest result is 511 >> 1 = 255, so the
      // narrowing to a byte loses nothing.
      average[16 * y + x] = static_cast<uint8_t>((a + b + 1) >> 1);
    }
  }
  uint32_t sum = 0;
  for (int32_t y = 0; y < height; y += 4) {
    for (int32_t x = 0; x < width; x += 4)
      sum += SatdBlock4x4(src + y * src_stride + x, src_stride, average + 16 * y + x, 16);
  }
  return sum;
}

void SatdFour16x16_c(const uint8_t* src, int32_t src_stride, const uint8_t* const refs[4],
                     int32_t ref_stride, uint32_t costs[4]) {
  // Costs are written in the order of refs, and the four references share one stride.
  for (int k = 0; k < 4; ++k) costs[k] = SatdBlock16x16(src, src_stride, refs[k], ref_stride);
}

void SatdAvgFour16x16_c(const uint8_t* src, int32_t src_stride, const uint8_t* const first[4],
                        const int32_t first_stride[4], const uint8_t* const second[4],
                        const int32_t second_stride[4], uint32_t costs[4]) {
  // Unlike SatdFour16x16_c, each block of each pair brings its own stride, so the two halves of an
  // average may come from differently laid out buffers.
  for (int k = 0; k < 4; ++k) {
    costs[k] = SatdAvgBlock(src, src_stride, first[k], first_stride[k], second[k],
                            second_stride[k], 16, 16);
  }
}

void SsdPairParts16x16_c(const uint8_t* src, int32_t src_stride, const uint8_t* first,
                         int32_t first_stride, const uint8_t* second, int32_t second_stride,
                         uint32_t* first_out, uint32_t* second_out) {
  // The two predictions are measured independently against the same source, and each output array
  // must hold one SSD per 4x4 block, 16 values here.
  PikeBlockSsdParts16x16_c(src, src_stride, first, first_stride, first_out);
  PikeBlockSsdParts16x16_c(src, src_stride, second, second_stride, second_out);
}

void SsdPairParts8x8_c(const uint8_t* src, int32_t src_stride, const uint8_t* first,
                       int32_t first_stride, const uint8_t* second, int32_t second_stride,
                       uint32_t* first_out, uint32_t* second_out) {
  PikeBlockSsdParts8x8_c(src, src_stride, first, first_stride, first_out);
  PikeBlockSsdParts8x8_c(src, src_stride, second, second_stride, second_out);
}

void InitSampleCostFunctions(SPikeFuncPtrList* funcs, uint32_t cpu_flags) {
  // Portable functions go in first, so the table is usable with a flag word of 0. Because each
  // entry handled here is given a portable function or null before any override, calling again
  // with other flags leaves nothing of the earlier choice.
  funcs->pfSsdPair4x4Of16x16 = SsdPairParts16x16_c;
  funcs->pfSsdPair4x4Of8x8 = SsdPairParts8x8_c;
  funcs->pfSsd4x4 = PikeBlockSsd4x4_c;
  funcs->pfSsd4x4Of16x16 = PikeBlockSsdParts16x16_c;
  funcs->pfSsd4x4Of8x8 = PikeBlockSsdParts8x8_c;
  funcs->pfSsd4x4Of8x4 = PikeBlockSsdParts8x4_c;
  funcs->pfSsd4x4Of4x8 = PikeBlockSsdParts4x8_c;
  funcs->pfSad8x8Quads = PikeBlockSadQuadrants16x16_c;

  // The position in these arrays is the block size index, and 4x4 comes before 8x4 and 4x8. The
  // entries share one pointer type per array, so a misplaced one would compile and silently cost
  // the wrong area.
  static constexpr PSampleCostFunc kSad[BLOCK_SIZE_ALL] = {
      PikeBlockSad16x16_c, PikeBlockSad16x8_c, PikeBlockSad8x16_c, PikeBlockSad8x8_c,
      PikeBlockSad4x4_c,   PikeBlockSad8x4_c,  PikeBlockSad4x8_c};
  static constexpr PSampleCostFunc kSatd[BLOCK_SIZE_ALL] = {
      SatdBlock16x16, SatdBlock16x8, SatdBlock8x16, SatdBlock8x8,
      SatdBlock4x4,   SatdBlock8x4,  SatdBlock4x8};
  static constexpr PikeBlockSadNeighboursFunc kSadFour[BLOCK_SIZE_ALL] = {
      PikeBlockSadNeighbours16x16_c, PikeBlockSadNeighbours16x8_c, PikeBlockSadNeighbours8x16_c,
      PikeBlockSadNeighbours8x8_c,   PikeBlockSadNeighbours4x4_c,  PikeBlockSadNeighbours8x4_c,
      PikeBlockSadNeighbours4x8_c};
  static constexpr PikeBlockSadCandidates3Func kSadX3[BLOCK_SIZE_ALL] = {
      PikeBlockSadCandidates3_16x16_c, PikeBlockSadCandidates3_16x8_c,
      PikeBlockSadCandidates3_8x16_c,  PikeBlockSadCandidates3_8x8_c,
      PikeBlockSadCandidates3_4x4_c,   PikeBlockSadCandidates3_8x4_c,
      PikeBlockSadCandidates3_4x8_c};
  static constexpr PikeBlockSadCandidates4Func kSadX4[BLOCK_SIZE_ALL] = {
      PikeBlockSadCandidates4_16x16_c, PikeBlockSadCandidates4_16x8_c,
      PikeBlockSadCandidates4_8x16_c,  PikeBlockSadCandidates4_8x8_c,
      PikeBlockSadCandidates4_4x4_c,   PikeBlockSadCandidates4_8x4_c,
      PikeBlockSadCandidates4_4x8_c};
  for (int i = 0; i < BLOCK_SIZE_ALL; ++i) {
    funcs->pfSad[i] = kSad[i];
    funcs->pfSatd[i] = kSatd[i];
    // Null marks a size without a function, so callers must test these two families before
    // calling. SA8D gets its single 16x16 entry right after the loop; the averaged SATD gets
    // entries only with AVX2.
    funcs->pfSatdAvg[i] = nullptr;
    funcs->pfSa8d[i] = nullptr;
    funcs->pfSadFour[i] = kSadFour[i];
    funcs->pfSadX3[i] = kSadX3[i];
    funcs->pfSadX4[i] = kSadX4[i];
  }
  funcs->pfSa8d[BLOCK_16x16] = Sa8dBlock16x16;

  // Vector members by instruction set; later levels override earlier ones.
  if (cpu_flags & kCpuMmxExt) funcs->pfSad[BLOCK_4x4] = PikeSampleSad4x4_mmx;
  // The 4x4 SAD is left as the step before chose it. The 8x4 and 4x8 entries of SAD, SATD and
  // neighbour SAD, as well as the 4x4 and 4x8 SSDs, have no vector member at any level here.
  if (cpu_flags & kCpuSse2) {
    funcs->pfSad[BLOCK_16x16] = PikeSampleSad16x16_sse2;
    funcs->pfSad[BLOCK_16x8] = PikeSampleSad16x8_sse2;
    funcs->pfSad[BLOCK_8x16] = PikeSampleSad8x16_sse2;
    funcs->pfSad[BLOCK_8x8] = PikeSampleSad8x8Shifted_sse2;
    funcs->pfSadFour[BLOCK_16x16] = PikeSampleSadFour16x16_sse2;
    funcs->pfSadFour[BLOCK_16x8] = PikeSampleSadFour16x8_sse2;
    funcs->pfSadFour[BLOCK_8x16] = PikeSampleSadFour8x16_sse2;
    funcs->pfSadFour[BLOCK_8x8] = PikeSampleSadFour8x8_sse2;
    funcs->pfSadFour[BLOCK_4x4] = PikeSampleSadFour4x4_sse2;
    funcs->pfSsd4x4Of8x4 = PikeSampleSsd8x4_sse2;
    funcs->pfSsd4x4Of8x8 = PikeSampleSsdParts8x8_sse2;
    funcs->pfSsd4x4Of16x16 = PikeSampleSsdParts16x16_sse2;
    funcs->pfSsdPair4x4Of16x16 = PikeSampleSsdPairParts16x16_sse2;
    funcs->pfSsdPair4x4Of8x8 = PikeSampleSsdPairParts8x8_sse2;
    funcs->pfSad8x8Quads = PikeBlockSadQuadrants16x16_sse2;
    funcs->pfSatd[BLOCK_16x16] = PikeSampleSatd16x16_sse2;
    funcs->pfSatd[BLOCK_16x8] = PikeSampleSatd16x8_sse2;
    funcs->pfSatd[BLOCK_8x16] = PikeSampleSatd8x16_sse2;
    funcs->pfSatd[BLOCK_8x8] = PikeSampleSatd8x8_sse2;
    funcs->pfSatd[BLOCK_4x4] = PikeSampleSatd4x4_sse2;
    funcs->pfSa8d[BLOCK_16x16] = Sa8d16x16_sse2;
  }
  // This must follow the SSE2 block, which writes the same five SATD entries.
  if (cpu_flags & kCpuSse41) {
    funcs->pfSatd[BLOCK_16x16] = PikeSampleSatd16x16_sse41;
    funcs->pfSatd[BLOCK_16x8] = PikeSampleSatd16x8_sse41;
    funcs->pfSatd[BLOCK_8x16] = PikeSampleSatd8x16_sse41;
    funcs->pfSatd[BLOCK_8x8] = PikeSampleSatd8x8_sse41;
    funcs->pfSatd[BLOCK_4x4] = PikeSampleSatd4x4_sse41;
  }
  if (cpu_flags & kCpuAvx) funcs->pfSa8d[BLOCK_16x16] = Sa8d16x16_avx;
  if (cpu_flags & kCpuAvx2) {  // the 4x4 SATD keeps its SSE4.1 member
    // The 8-wide SADs and the remaining neighbour SADs keep their SSE2 members.
    funcs->pfSad[BLOCK_16x16] = PikeSampleSad16x16_avx2;
    funcs->pfSad[BLOCK_16x8] = PikeSampleSad16x8_avx2;
    funcs->pfSadFour[BLOCK_16x16] = PikeSampleSadFour16x16_avx2;
    funcs->pfSadFour[BLOCK_16x8] = PikeSampleSadFour16x8_avx2;
    funcs->pfSatd[BLOCK_16x16] = PikeSampleSatd16x16_avx2;
    funcs->pfSatd[BLOCK_16x8] = PikeSampleSatd16x8_avx2;
    funcs->pfSatd[BLOCK_8x16] = PikeSampleSatd8x16_avx2;
    funcs->pfSatd[BLOCK_8x8] = PikeSampleSatd8x8_avx2;
  }
  // Costs against the average of two blocks: vector members only; a caller without one averages
  // into a block first.
  if (cpu_flags & kCpuAvx2) {
    // The 4x4, 8x4 and 4x8 entries remain null even with AVX2.
    funcs->pfSatdAvg[BLOCK_16x16] = PikeSampleSatdAvg16x16_avx2;
    funcs->pfSatdAvg[BLOCK_16x8] = PikeSampleSatdAvg16x8_avx2;
    funcs->pfSatdAvg[BLOCK_8x16] = PikeSampleSatdAvg8x16_avx2;
    funcs->pfSatdAvg[BLOCK_8x8] = PikeSampleSatdAvg8x8_avx2;
  }
  // The refinement's four-position 16x16 costs.
  funcs->pfSatdFour16x16 = SatdFour16x16_c;
  // These two entries have a portable form and are never null, unlike pfSatdAvg, so callers need
  // no fallback.
  funcs->pfSatdAvgFour16x16 = SatdAvgFour16x16_c;
  if (cpu_flags & kCpuAvx2) {
    funcs->pfSatdFour16x16 = PikeSampleSatdFour16x16_avx2;
    funcs->pfSatdAvgFour16x16 = PikeSampleSatdAvgFour16x16_avx2;
  }
  // The keep-or-drop checks' SSDs.
  if (cpu_flags & kCpuAvx2) {
    // These replace the SSE2 pair functions set earlier; the single-prediction SSD entries stay at
    // SSE2.
    funcs->pfSsdPair4x4Of16x16 = PikeSampleSsdPairParts16x16_avx2;
    funcs->pfSsdPair4x4Of8x8 = PikeSampleSsdPairParts8x8_avx2;
  }
  InitMultiCandidateSad(funcs, cpu_flags);
  // The combined intra kernels exist only in extension form.
  for (PIntraCostKernel& kernel : funcs->pfIntraCostKernels) kernel = nullptr;
  // The kernels have differing signatures but are stored under one pointer type. A caller must
  // cast an entry back to the kernel's real type before calling it, since a call through another
  // function type is undefined behaviour.
  PIntraCostKernel* intra = funcs->pfIntraCostKernels;
  if (cpu_flags & kCpuSse2)
    intra[kIntraCostI4x4Satd] = reinterpret_cast<PIntraCostKernel>(PikeIntraPred4x4BestSatd_sse2);
  if (cpu_flags & kCpuSsse3) {
    // The AVX2 test below may replace the 16x16 SAD kernel, so it has to come after this one; the
    // chroma SAD kernel stays at SSSE3.
    intra[kIntraCostI16x16Sad] =
        reinterpret_cast<PIntraCostKernel>(PikeIntraPred16x16BestSad_ssse3);
    intra[kIntraCostChromaSad] =
        reinterpret_cast<PIntraCostKernel>(PikeIntraPredChroma8x8BestSad_ssse3);
  }
  if (cpu_flags & kCpuAvx2)
    intra[kIntraCostI16x16Sad] = reinterpret_cast<PIntraCostKernel>(PikeIntraPred16x16BestSad_avx2);
  // The null arm is assigned explicitly, so these single entries also tell the caller that no
  // kernel is available.
  funcs->pfIntraCost16x16SadPlane =
      (cpu_flags & kCpuAvx2) ? PikeIntraPred16x16BestSadPlane_avx2 : nullptr;
  funcs->pfIntraCostChromaSadPlane =
      (cpu_flags & kCpuAvx2) ? PikeIntraPredChroma8x8BestSadPlane_avx2 : nullptr;
  funcs->pfIntraSad4x4DcHv = (cpu_flags & kCpuSse2) ? PikeIntraPred4x4SadDcHv_sse2 : nullptr;
  funcs->pfSad4x4Packed = (cpu_flags & kCpuSse2) ? PikeSampleSad4x4Packed_sse2 : nullptr;
  if (cpu_flags & kCpuSse41) {
    intra[kIntraCostI16x16Satd] =
        reinterpret_cast<PIntraCostKernel>(PikeIntraPred16x16BestSatd_sse41);
    intra[kIntraCostChromaSatd] =
        reinterpret_cast<PIntraCostKernel>(PikeIntraPredChroma8x8BestSatd_sse41);
  }
}

}  // namespace PikeEnc
