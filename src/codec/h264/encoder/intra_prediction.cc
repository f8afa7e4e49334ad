/*
 * Builds intra predictions for 16x16 and 4x4 luma and 8x8 chroma blocks, and gathers the neighbour
 * data that mode decision and coefficient coding use. A predictor gets the position of the block's
 * top-left pixel and reads the row above and the column to its left through the stride; it writes
 * a packed block whose row length is the block width. The directional 4x4 modes first copy their
 * neighbours into one edge array and filter from there. SetupIntraPredFuncs puts the portable
 * predictors into the function table and then overwrites entries with faster ones the CPU
 * supports.
 */
#include "codec/h264/encoder/intra_prediction.h"

#include <cstring>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/intra_pred.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/x86/intra_pred.h"

namespace PikeEnc {
namespace {

// Neighbours of a 4x4 block: p(x, -1) for x = -1..7 and p(-1, y) for y = -1..3, in one row from
// p(-1, 3) up the left column, through the corner p(-1, -1) and along the top to p(7, -1). With
// one array every index a predictor forms stays inside it (two arrays made the optimiser see
// out-of-bounds reads on paths that never run).
struct Edge4x4 {
  // Index 4 is the corner, 3 down to 0 run down the left column, and 5 to 12 run along the top.
  int32_t edge[13];  // edge[4 + x + 1] = p(x, -1), edge[4 - (y + 1)] = p(-1, y)

  // `top_right_as_top3`: p(4..7, -1) taken as p(3, -1).
  Edge4x4(const uint8_t* ref, int32_t stride, bool top_right_as_top3) {
    // The whole edge is loaded whatever the mode uses, so the left column, the corner and the top
    // row must be readable memory even where their values don't matter. With top_right_as_top3
    // nothing right of p(3, -1) is read: a top row of 10 20 30 40 continues as 40 40 40 40.
    for (int x = -1; x < 8; ++x) {
      const int32_t tx = top_right_as_top3 && x > 3 ? 3 : x;
      edge[4 + x + 1] = ref[-stride + tx];
    }
    for (int y = 0; y < 4; ++y) edge[3 - y] = ref[y * stride - 1];
  }
  // Any negative y selects the top row, where x = -1 is the corner; otherwise x is ignored and the
  // left column is read, so y must not exceed 3.
  int32_t P(int32_t x, int32_t y) const { return y < 0 ? edge[5 + x] : edge[3 - y]; }
};

inline uint8_t Avg2(int32_t a, int32_t b) { return static_cast<uint8_t>((a + b + 1) >> 1); }
inline uint8_t Avg3(int32_t a, int32_t b, int32_t c) {
  return static_cast<uint8_t>((a + 2 * b + c + 2) >> 2);
}

void Fill(uint8_t* pred, int32_t count, int32_t value) {
  memset(pred, value, static_cast<size_t>(count));
}

// `from` and `count` select part of the row above, which lets the chroma predictors sum each half
// on its own.
int32_t SumTop(const uint8_t* ref, int32_t stride, int32_t from, int32_t count) {
  int32_t sum = 0;
  for (int i = from; i < from + count; ++i) sum += ref[-stride + i];
  return sum;
}

int32_t SumLeft(const uint8_t* ref, int32_t stride, int32_t from, int32_t count) {
  int32_t sum = 0;
  for (int i = from; i < from + count; ++i) sum += ref[i * stride - 1];
  return sum;
}

// Each pixel filters three top samples starting at x + y, so values are constant along the
// down-left diagonals. The last pixel would need p(8, -1), which doesn't exist; it repeats p(7,
// -1) instead.
void Ddl(uint8_t* pred, const Edge4x4& e) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      pred[4 * y + x] = x == 3 && y == 3
                            ? Avg3(e.P(6, -1), e.P(7, -1), e.P(7, -1))
                            : Avg3(e.P(x + y, -1), e.P(x + y + 1, -1), e.P(x + y + 2, -1));
}

void Vl(uint8_t* pred, const Edge4x4& e) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // Every second row moves one sample to the right. Even rows average two samples and odd rows
      // filter three; the furthest sample read is p(6, -1), for x = 3, y = 3, where i = 4.
      const int32_t i = x + (y >> 1);
      pred[4 * y + x] = (y & 1) == 0 ? Avg2(e.P(i, -1), e.P(i + 1, -1))
                                     : Avg3(e.P(i, -1), e.P(i + 1, -1), e.P(i + 2, -1));
    }
}

// Fills each 4x4 quarter of an 8x8 chroma prediction with its own value.
void FillChromaQuarters(uint8_t* pred, const int32_t value[4]) {
  // The index is 2 for the lower half plus 1 for the right half, so the values come in the order
  // top-left, top-right, bottom-left, bottom-right.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      pred[8 * y + x] = static_cast<uint8_t>(value[(y >> 2) * 2 + (x >> 2)]);
}

}  // namespace

void IntraPred16x16Dc_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  // 32 neighbours are averaged; adding 16, half the divisor, rounds to nearest. The variants with
  // one side missing average 16 samples and add 8.
  Fill(pred, 256, (SumTop(ref, stride, 0, 16) + SumLeft(ref, stride, 0, 16) + 16) >> 5);
}
void IntraPred16x16DcLeft_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  Fill(pred, 256, (SumLeft(ref, stride, 0, 16) + 8) >> 4);
}
void IntraPred16x16DcTop_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  Fill(pred, 256, (SumTop(ref, stride, 0, 16) + 8) >> 4);
}
void IntraPred16x16Dc128_c(uint8_t* pred, const uint8_t*, int32_t) { Fill(pred, 256, 128); }

void IntraPred4x4V_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  for (int y = 0; y < 4; ++y) memcpy(pred + 4 * y, ref - stride, 4);
}
void IntraPred4x4H_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  for (int y = 0; y < 4; ++y) memset(pred + 4 * y, ref[y * stride - 1], 4);
}
void IntraPred4x4Dc_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  Fill(pred, 16, (SumTop(ref, stride, 0, 4) + SumLeft(ref, stride, 0, 4) + 4) >> 3);
}
void IntraPred4x4Ddl_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  Ddl(pred, Edge4x4(ref, stride, false));
}
void IntraPred4x4DdlTop_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  Ddl(pred, Edge4x4(ref, stride, true));
}
void IntraPred4x4Vl_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  Vl(pred, Edge4x4(ref, stride, false));
}
void IntraPred4x4VlTop_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  Vl(pred, Edge4x4(ref, stride, true));
}

void IntraPred4x4Ddr_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  const Edge4x4 e(ref, stride, false);
  // The edge from bottom-left to top-right: p(-1, 3) .. p(-1, 0), corner, p(0, -1) .. p(3, -1).
  int32_t edge[9];
  for (int i = 0; i < 4; ++i) edge[i] = e.P(-1, 3 - i);
  for (int i = 4; i < 9; ++i) edge[i] = e.P(i - 5, -1);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // Index 4 is the corner, used as the centre on the main diagonal. i runs from 1 (x = 0, y =
      // 3) to 7 (x = 3, y = 0), so i - 1 and i + 1 stay within the nine entries.
      const int32_t i = 4 + x - y;
      pred[4 * y + x] = Avg3(edge[i - 1], edge[i], edge[i + 1]);
    }
}

void IntraPred4x4Vr_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  const Edge4x4 e(ref, stride, false);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // z picks the filter and i the position on the top row, which moves back one sample every
      // two rows. For x = 1, y = 2, z is 0 and i is 0, so the pixel averages the corner and p(0,
      // -1); for x = 1, y = 1, z is 1 and three samples ending at p(1, -1) are filtered.
      const int32_t z = 2 * x - y;
      const int32_t i = x - (y >> 1);
      uint8_t v;
      if (z >= 0 && (z & 1) == 0) {
        v = Avg2(e.P(i - 1, -1), e.P(i, -1));
      } else if (z >= 0) {
        v = Avg3(e.P(i - 2, -1), e.P(i - 1, -1), e.P(i, -1));
      } else if (z == -1) {
        v = Avg3(e.P(-1, 0), e.P(-1, -1), e.P(0, -1));
      } else {
        // Reached only for x = 0 with y = 2 or 3. At y = 2 the last operand is P(-1, -1), the
        // corner, so the filter runs on from the left column into it.
        v = Avg3(e.P(-1, y - 1), e.P(-1, y - 2), e.P(-1, y - 3));
      }
      pred[4 * y + x] = v;
    }
}

void IntraPred4x4Hd_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  const Edge4x4 e(ref, stride, false);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // The mirror image of IntraPred4x4Vr_c, with x and y exchanged: the left column is the main
      // edge, and the top row is used when z is negative. For x = 0, y = 0 the pixel averages the
      // corner and p(-1, 0).
      const int32_t z = 2 * y - x;
      const int32_t i = y - (x >> 1);
      uint8_t v;
      if (z >= 0 && (z & 1) == 0) {
        v = Avg2(e.P(-1, i - 1), e.P(-1, i));
      } else if (z >= 0) {
        v = Avg3(e.P(-1, i - 2), e.P(-1, i - 1), e.P(-1, i));
      } else if (z == -1) {
        v = Avg3(e.P(-1, 0), e.P(-1, -1), e.P(0, -1));
      } else {
        // Only row 0 with x = 2 or 3 gets here; at x = 2 the last operand is the corner.
        v = Avg3(e.P(x - 1, -1), e.P(x - 2, -1), e.P(x - 3, -1));
      }
      pred[4 * y + x] = v;
    }
}

void IntraPred4x4Hu_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  const Edge4x4 e(ref, stride, false);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // z counts half-sample steps down the left column, which ends at p(-1, 3). From z = 6 on the
      // last sample is repeated, and z = 5 uses it twice; the cases below therefore have z of at
      // most 4 and never read past y = 3.
      const int32_t z = x + 2 * y;
      const int32_t i = y + (x >> 1);
      uint8_t v;
      if (z > 5) {
        v = static_cast<uint8_t>(e.P(-1, 3));
      } else if (z == 5) {
        v = Avg3(e.P(-1, 2), e.P(-1, 3), e.P(-1, 3));
      } else if ((z & 1) == 0) {
        v = Avg2(e.P(-1, i), e.P(-1, i + 1));
      } else {
        v = Avg3(e.P(-1, i), e.P(-1, i + 1), e.P(-1, i + 2));
      }
      pred[4 * y + x] = v;
    }
}

void IntraPred4x4DcLeft_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  Fill(pred, 16, (SumLeft(ref, stride, 0, 4) + 2) >> 2);
}
void IntraPred4x4DcTop_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  Fill(pred, 16, (SumTop(ref, stride, 0, 4) + 2) >> 2);
}
void IntraPred4x4Dc128_c(uint8_t* pred, const uint8_t*, int32_t) { Fill(pred, 16, 128); }

void IntraPredChromaDc_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  const int32_t t0 = SumTop(ref, stride, 0, 4), t1 = SumTop(ref, stride, 4, 4);
  const int32_t l0 = SumLeft(ref, stride, 0, 4), l1 = SumLeft(ref, stride, 4, 4);
  // The diagonal quarters average the four samples above and the four to the left. The top-right
  // quarter uses only the row above it and the bottom-left only the column beside it, as H.264
  // prescribes. With t0 = 400 and l0 = 200 the first value is 604 >> 3 = 75.
  const int32_t value[4] = {(t0 + l0 + 4) >> 3, (t1 + 2) >> 2, (l1 + 2) >> 2, (t1 + l1 + 4) >> 3};
  FillChromaQuarters(pred, value);
}
void IntraPredChromaH_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  for (int y = 0; y < 8; ++y) memset(pred + 8 * y, ref[y * stride - 1], 8);
}
void IntraPredChromaDcLeft_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  const int32_t l0 = (SumLeft(ref, stride, 0, 4) + 2) >> 2;
  const int32_t l1 = (SumLeft(ref, stride, 4, 4) + 2) >> 2;
  // With no row above, both quarters of a half share the mean of the four left samples beside
  // them.
  const int32_t value[4] = {l0, l0, l1, l1};
  FillChromaQuarters(pred, value);
}
void IntraPredChromaDcTop_c(uint8_t* pred, const uint8_t* ref, int32_t stride) {
  const int32_t t0 = (SumTop(ref, stride, 0, 4) + 2) >> 2;
  const int32_t t1 = (SumTop(ref, stride, 4, 4) + 2) >> 2;
  const int32_t value[4] = {t0, t1, t0, t1};
  FillChromaQuarters(pred, value);
}
void IntraPredChromaDc128_c(uint8_t* pred, const uint8_t*, int32_t) { Fill(pred, 64, 128); }

void SetupIntraPredFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags) {
  using namespace PikeCommon;
  // The order of each table must follow the mode constants that index the function table: the
  // assignments below replace single entries by constant, and a swapped row would pair a mode with
  // another mode's predictor.
  static constexpr PikeIntraPredFunc kI16[kI16PredCount] = {
      PikeIntraPredV16x16_c,     PikeIntraPredH16x16_c,  IntraPred16x16Dc_c,
      PikeIntraPredPlane16x16_c, IntraPred16x16DcLeft_c, IntraPred16x16DcTop_c,
      IntraPred16x16Dc128_c};
  static constexpr PikeIntraPredFunc kI4[kI4PredCount] = {
      IntraPred4x4V_c,      IntraPred4x4H_c,      IntraPred4x4Dc_c,    IntraPred4x4Ddl_c,
      IntraPred4x4Ddr_c,    IntraPred4x4Vr_c,     IntraPred4x4Hd_c,    IntraPred4x4Vl_c,
      IntraPred4x4Hu_c,     IntraPred4x4DcLeft_c, IntraPred4x4DcTop_c, IntraPred4x4Dc128_c,
      IntraPred4x4DdlTop_c, IntraPred4x4VlTop_c};
  static constexpr PikeIntraPredFunc kChroma[kChromaPredCount] = {
      IntraPredChromaDc_c,     IntraPredChromaH_c,      PikeIntraPredV8x8_c,
      PikeIntraPredPlane8x8_c, IntraPredChromaDcLeft_c, IntraPredChromaDcTop_c,
      IntraPredChromaDc128_c};
  // The portable set is copied first so that every mode has a predictor on any CPU; the steps
  // below overwrite single entries and must come after it.
  memcpy(funcs->pfPredLumaI16x16, kI16, sizeof(kI16));
  memcpy(funcs->pfPredLumaI4x4, kI4, sizeof(kI4));
  memcpy(funcs->pfPredChroma, kChroma, sizeof(kChroma));
  // The variants for missing neighbours keep their portable members at every level.
  if (cpu_flags & kCpuMmxExt) {
    funcs->pfPredLumaI4x4[I4_PRED_DDL] = IntraPred4x4Ddl_mmx;
    funcs->pfPredLumaI4x4[I4_PRED_DDR] = IntraPred4x4Ddr_mmx;
    funcs->pfPredLumaI4x4[I4_PRED_VR] = IntraPred4x4Vr_mmx;
    funcs->pfPredLumaI4x4[I4_PRED_HD] = IntraPred4x4Hd_mmx;
    funcs->pfPredLumaI4x4[I4_PRED_VL] = IntraPred4x4Vl_mmx;
    funcs->pfPredLumaI4x4[I4_PRED_HU] = IntraPred4x4Hu_mmx;
    funcs->pfPredChroma[C_PRED_H] = IntraPredChroma8x8H_mmx;
  }
  if (cpu_flags & kCpuSse2) {
    funcs->pfPredLumaI16x16[I16_PRED_V] = PikeIntraPredV16x16_sse2;
    funcs->pfPredLumaI16x16[I16_PRED_H] = PikeIntraPredH16x16_sse2;
    funcs->pfPredLumaI16x16[I16_PRED_DC] = IntraPred16x16Dc_sse2;
    funcs->pfPredLumaI16x16[I16_PRED_P] = PikeIntraPredPlane16x16_sse2;
    funcs->pfPredLumaI4x4[I4_PRED_V] = IntraPred4x4V_sse2;
    funcs->pfPredLumaI4x4[I4_PRED_H] = IntraPred4x4H_sse2;
    funcs->pfPredLumaI4x4[I4_PRED_DC] = IntraPred4x4Dc_sse2;
    funcs->pfPredChroma[C_PRED_DC] = IntraPredChroma8x8Dc_mmx;  // uses SSE2 operations
    funcs->pfPredChroma[C_PRED_V] = PikeIntraPredV8x8_sse2;
    funcs->pfPredChroma[C_PRED_P] = PikeIntraPredPlane8x8_sse2;
  }
  // This block has to follow the MMX one, because it replaces the same six directional entries and
  // the last assignment wins.
  if (cpu_flags & kCpuSsse3) {
    funcs->pfPredLumaI4x4[I4_PRED_DDL] = IntraPred4x4Ddl_ssse3;
    funcs->pfPredLumaI4x4[I4_PRED_DDR] = IntraPred4x4Ddr_ssse3;
    funcs->pfPredLumaI4x4[I4_PRED_VR] = IntraPred4x4Vr_ssse3;
    funcs->pfPredLumaI4x4[I4_PRED_HD] = IntraPred4x4Hd_ssse3;
    funcs->pfPredLumaI4x4[I4_PRED_VL] = IntraPred4x4Vl_ssse3;
    funcs->pfPredLumaI4x4[I4_PRED_HU] = IntraPred4x4Hu_ssse3;
  }
}

void LoadIntraNeighbourInfo(SMbCache* cache, const SMB* mb, int32_t mb_width) {
  // Both cache arrays have rows of eight entries. The MB's luma blocks take columns 1-4 of rows
  // 1-4, so column 0 holds the left neighbour's values and row 0 those from above.
  int8_t* counts = cache->iNonZeroCoeffCount;
  int8_t* modes = cache->iIntraPredMode;
  const uint8_t avail = mb->uiNeighborAvail;

  if (avail & LEFT_MB_POS) {
    // The MBs lie in raster order in one array, so the left one is the previous element and the
    // top one is mb_width elements back. Neither is touched unless its availability bit is set.
    const SMB* left = mb - 1;
    const int8_t* nz = left->pNonZeroCount;
    for (int y = 0; y < 4; ++y) counts[8 * (1 + y)] = nz[4 * y + 3];
    if (left->uiMbType & MB_TYPE_INTRA4x4) {
      // The left MB's right column: entries 4, 5, 6 and 3 of its stored modes.
      const int8_t* m = left->pIntra4x4PredMode;
      modes[8] = m[4];
      modes[16] = m[5];
      modes[24] = m[6];
      modes[32] = m[3];
    } else {
      // An available neighbour that isn't intra 4x4 counts as mode 2, DC, in the H.264 mode
      // prediction; -1 is kept for a neighbour that isn't available.
      modes[8] = modes[16] = modes[24] = modes[32] = 2;
    }
    // Right-column chroma blocks: Cb top, Cb bottom, Cr top, Cr bottom. The Cb blocks sit in
    // rows 1-2, the Cr blocks in rows 4-5 of the cache, both in columns 6-7.
    counts[8 * 1 + 5] = nz[17];
    counts[8 * 2 + 5] = nz[21];
    counts[8 * 4 + 5] = nz[19];
    counts[8 * 5 + 5] = nz[23];
  } else {
    for (int y = 1; y <= 4; ++y) {
      counts[8 * y] = -1;
      modes[8 * y] = -1;
    }
    counts[8 * 1 + 5] = counts[8 * 2 + 5] = counts[8 * 4 + 5] = counts[8 * 5 + 5] = -1;
  }

  // The row above: whole runs of bytes, copied as words.
  if (avail & TOP_MB_POS) {
    const SMB* top = mb - mb_width;
    const int8_t* nz = top->pNonZeroCount;
    // Entries 12 to 15 are the top MB's bottom luma row, the blocks directly above this MB.
    std::memcpy(counts + 1, nz + 12, 4);
    if (top->uiMbType & MB_TYPE_INTRA4x4) {
      // The first four stored modes are the bottom row from left to right; entry 3, its right end,
      // also serves as the lowest of the right column above.
      std::memcpy(modes + 1, top->pIntra4x4PredMode, 4);
    } else {
      std::memset(modes + 1, 2, 4);
    }
    std::memcpy(counts + 6, nz + 20, 2);
    // Cr starts in cache row 4, so its row from above goes into row 3, while Cb's goes into row 0.
    std::memcpy(counts + 8 * 3 + 6, nz + 22, 2);
  } else {
    std::memset(counts + 1, -1, 4);
    std::memset(modes + 1, -1, 4);
    std::memset(counts + 6, -1, 2);
    std::memset(counts + 8 * 3 + 6, -1, 2);
  }

  // Left and top keep their bits; top-left and top-right swap theirs.
  static_assert(LEFT_MB_POS == 1 && TOP_MB_POS == 2 && TOPRIGHT_MB_POS == 4 && TOPLEFT_MB_POS == 8);
  // Bit 8 moves down to 4 and bit 4 up to 8. Left, top and top-left available, 1 + 2 + 8 = 11,
  // becomes 7; left, top and top-right, 7, becomes 11.
  cache->uiNeighborIntra = static_cast<uint8_t>((avail & 3) | (avail & TOPLEFT_MB_POS) >> 1 |
                                                (avail & TOPRIGHT_MB_POS) << 1);
}

}  // namespace PikeEnc
