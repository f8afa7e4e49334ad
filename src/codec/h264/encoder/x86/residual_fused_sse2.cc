// SSE2 members of the fused residual kernels: the SSE2 transform, quantisation, scan, count and
// score kernels in a row (the P-skip scores keep the coefficients in a local buffer).
#include <cstdint>

#include "codec/h264/encoder/x86/quant.h"
#include "codec/h264/encoder/x86/scan.h"
#include "codec/h264/encoder/x86/transform.h"

namespace PikeCommon {

// Returns -1 if a quantised magnitude in one of the four blocks is 2 or more, otherwise the summed
// cost of the blocks whose largest level is 1. Blocks with a maximum of 0 add nothing and skip the
// scan.
int32_t SkipScoreFour4x4_sse2(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                              int32_t pred_stride, const int16_t* rounding, const int16_t* mf) {
  int16_t coefs[64];
  int16_t max[4];
  ResidualDctFour4x4_sse2(coefs, src, src_stride, pred, pred_stride);
  QuantFourBlocks4x4Max_sse2(coefs, rounding, mf, max);
  int32_t score = 0;
  int16_t levels[16];
  for (int b = 0; b < 4; ++b) {
    // A later block can still refuse after earlier ones were scored; the partial score is then
    // dropped.
    if (max[b] >= 2) return -1;
    if (max[b] == 1) {
      ScanZigzag4x4_sse2(levels, coefs + 16 * b);
      score += SingleCoeffCost4x4_sse2(levels);
    }
  }
  return score;
}

int32_t SkipScoreLuma16x16_sse2(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                int32_t pred_stride, const int16_t* rounding, const int16_t* mf) {
  int32_t score = 0;
  for (int q = 0; q < 4; ++q) {
    // Bit 0 of q selects the column and bit 1 the row: with a stride of 64, q = 3 starts at 8 + 8
    // * 64 = 520.
    const intptr_t s = (q & 1) * 8 + (q >> 1) * 8 * static_cast<intptr_t>(src_stride);
    const intptr_t p = (q & 1) * 8 + (q >> 1) * 8 * static_cast<intptr_t>(pred_stride);
    const int32_t quadrant =
        SkipScoreFour4x4_sse2(src + s, src_stride, pred + p, pred_stride, rounding, mf);
    if (quadrant < 0) return -1;
    score += quadrant;
    // Checked after each quadrant to stop early: scores of 3 and 3 already refuse the macroblock.
    if (score > 5) return -1;
  }
  return score;
}

int32_t SkipScoreChroma8x8_sse2(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                                int32_t pred_stride, const int16_t* rounding, const int16_t* mf) {
  int16_t coefs[64];
  int16_t max[4];
  ResidualDctFour4x4_sse2(coefs, src, src_stride, pred, pred_stride);
  // Must come before quantisation, which overwrites the DCs it reads. It uses twice the rounding
  // and half the multiplier of the first entry.
  if (ChromaDcHadamardQuantTest_mmx(coefs, static_cast<int16_t>(2 * rounding[0]),
                                    static_cast<int16_t>(mf[0] >> 1)) != 0) {
    return -1;
  }
  QuantFourBlocks4x4Max_sse2(coefs, rounding, mf, max);
  int32_t score = 0;
  int16_t levels[16];
  for (int b = 0; b < 4; ++b) {
    if (max[b] >= 2) return -1;
    if (max[b] == 1) {
      // A DC level can raise the maximum to 1, but this scan keeps it out of the score.
      ScanZigzag4x4Ac_sse2(levels, coefs + 16 * b);
      score += SingleCoeffCost4x4_sse2(levels);
    }
  }
  return score;
}

uint32_t QuantFourBlocks4x4AcScan_sse2(int16_t* coefs, int16_t* levels, const int16_t* rounding,
                                       const int16_t* mf) {
  QuantFourBlocks4x4_sse2(coefs, rounding, mf);
  uint32_t counts = 0;
  for (int k = 0; k < 4; ++k) {
    ScanZigzag4x4Ac_sse2(levels + 16 * k, coefs + 16 * k);
    // Block k's count goes into byte k: counts 3, 0, 1, 0 give 0x00010003. A count is at most 16,
    // so it cannot spill into the next byte.
    counts |= static_cast<uint32_t>(NonZeroCount4x4_sse2(levels + 16 * k)) << (8 * k);
  }
  return counts;
}

}  // namespace PikeCommon
