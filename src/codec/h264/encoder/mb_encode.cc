#include "codec/h264/encoder/mb_encode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codec/h264/encoder/cabac_writer.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/mode_decision.h"
#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/trellis_quant.h"

namespace PikeEnc {

const uint8_t g_kuiQuadToRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
const uint8_t g_kuiNzCacheLuma[16] = {9,  10, 17, 18, 11, 12, 19, 20,
                                      25, 26, 33, 34, 27, 28, 35, 36};
const uint8_t g_kuiNzCacheChroma[8] = {14, 15, 22, 23, 38, 39, 46, 47};

namespace {

// Offsets of the chroma blocks in the MB's non-zero counts: Cb 16, 17, 20, 21, Cr + 2.
constexpr uint8_t kChromaNzIndex[4] = {16, 17, 20, 21};

int32_t QuadrantOffset(int32_t q, int32_t stride) { return (q & 1) * 8 + (q >> 1) * 8 * stride; }

// Pixel offset of 4x4 block k (quadrant order) inside the MB.
int32_t BlockOffset(int32_t k, int32_t stride) {
  const int32_t r = g_kuiQuadToRaster[k];
  return (r & 3) * 4 + (r >> 2) * 4 * stride;
}

SSlice* SliceOf(SMbCache* cache) { return reinterpret_cast<SSlice*>(cache); }

// With bTrellis the trellis prices levels in the slice's CABAC context states (the slice record
// begins with its MB cache; validation keeps bTrellis only with CABAC); null otherwise.
const uint8_t* TrellisStates(const SPikeEncoderContext* ctx, SMbCache* cache) {
  return ctx->pSvcParam->bTrellis ? SliceOf(cache)->sCabacCtx.uiStates : nullptr;
}

// Intra block copy slices choose per luma 4x4 block between the transform and transform skip
// (CABAC only: the choice is priced with the CABAC block writers).
bool TransformSkipTried(const SPikeEncoderContext* ctx, SMbCache* cache) {
  return ctx->pSvcParam->bEnableIBC && ctx->pSvcParam->iEntropyCodingModeFlag != 0 &&
         SliceOf(cache)->bIbcSlice;
}

// Rate-distortion cost of luma block k as it stands: SSD of the reconstruction plus the bits the
// CABAC block writer spends on it (the entropy state is put back afterwards).
int64_t BlockRdCost(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, int32_t block,
                    uint32_t ssd) {
  SSlice* slice = SliceOf(cache);
  CopyNonZeroCountToCache(mb, cache);
  SCabacSavedState saved;
  CabacSaveState(&saved, &slice->sCabacCtx);
  CabacWriteLuma4x4Block(&slice->sCabacCtx, cache, mb, true, block);
  const int64_t bits =
      ctx->pFuncList->pfSliceBitPosition(slice) - slice->sSlicingOverRc.iMbStartBits;
  CabacRestoreState(&saved, &slice->sCabacCtx);
  const int64_t lambda = MdLambda(mb->uiLumaQp);
  return lambda * lambda / 2 * bits + ssd;
}

// What one coding of a luma 4x4 block left: its flag, coefficients, levels, pixels and count.
struct SLumaBlockState {
  uint8_t uiFlag = 0;
  int8_t iCount = 0;
  int16_t iCoef[16] = {};
  int16_t iLevels[16] = {};
  uint8_t uiPixels[16] = {};
};

void SaveBlock(SLumaBlockState* state, const SMB* mb, const int16_t* coef, const int16_t* levels,
               const uint8_t* rec, int32_t rs, int32_t block) {
  state->uiFlag = mb->uiTransformSkip[block];
  state->iCount = mb->pNonZeroCount[g_kuiQuadToRaster[block]];
  memcpy(state->iCoef, coef, sizeof(state->iCoef));
  memcpy(state->iLevels, levels, sizeof(state->iLevels));
  for (int32_t y = 0; y < 4; ++y) memcpy(state->uiPixels + 4 * y, rec + y * rs, 4);
}

void RestoreBlock(const SLumaBlockState& state, SMB* mb, int16_t* coef, int16_t* levels,
                  uint8_t* rec, int32_t rs, int32_t block) {
  mb->uiTransformSkip[block] = state.uiFlag;
  mb->pNonZeroCount[g_kuiQuadToRaster[block]] = state.iCount;
  memcpy(coef, state.iCoef, sizeof(state.iCoef));
  memcpy(levels, state.iLevels, sizeof(state.iLevels));
  for (int32_t y = 0; y < 4; ++y) memcpy(rec + y * rs, state.uiPixels + 4 * y, 4);
}

}  // namespace

void EncodeLumaI16x16(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache) {
  const SPikeFuncPtrList* f = ctx->pFuncList;
  const SDqLayer* layer = ctx->pCurDq;
  const int32_t qp = mb->uiLumaQp;
  const int32_t ss = layer->iEncStride[0];
  const int32_t rs = layer->iCsStride[0];
  const uint8_t* src = cache->pEncMb[0];
  uint8_t* rec = cache->pDecMb[0];
  const uint8_t* pred = cache->pMemPredLuma;
  int16_t* coef = cache->pCoeffLevel;
  int16_t* levels = cache->pDct;

  f->pfDct16x16(coef, src, ss, pred, 16);
  int16_t dc[16];
  f->pfLumaDcHadamard(dc, coef);
  const uint8_t* trellis_states = TrellisStates(ctx, cache);
  if (trellis_states != nullptr) {
    TrellisQuantCabac(f, trellis_states, dc, qp, kTrellisCategoryLumaDc);
  } else {
    f->pfQuantFlat4x4(dc, static_cast<int16_t>(2 * g_kiQuantRound4x4[qp + 6][0]),
                      static_cast<int16_t>(g_kiQuantMf4x4[qp][0] >> 1));
  }
  f->pfScanZigzag4x4(levels + kDctLumaDcOffset, dc);
  const bool has_dc = f->pfCountNonZero(levels + kDctLumaDcOffset) > 0;

  bool has_ac = false;
  // The usual case: no AC level survives, the levels are cleared and the counts are zero.
  if (f->pfAnyAcLevel16x16(coef, g_kiQuantRound4x4[qp + 6], g_kiQuantMf4x4[qp], levels)) {
    for (int32_t q = 0; q < 4; ++q) {
      const uint32_t counts = f->pfQuantFour4x4AcScan(
          coef + 64 * q, levels + 64 * q, g_kiQuantRound4x4[qp + 6], g_kiQuantMf4x4[qp]);
      // Blocks 0, 1 and 2, 3 of the quadrant are raster neighbours, one row of four apart.
      int8_t* nz = mb->pNonZeroCount + (q & 1) * 2 + (q >> 1) * 8;
      nz[0] = static_cast<int8_t>(counts);
      nz[1] = static_cast<int8_t>(counts >> 8);
      nz[4] = static_cast<int8_t>(counts >> 16);
      nz[5] = static_cast<int8_t>(counts >> 24);
      has_ac |= counts != 0;
    }
  } else {
    std::memset(mb->pNonZeroCount, 0, 16);
  }

  if (has_dc) {
    if (qp >= 12) {
      f->pfDequantLumaDcHadamard(dc, g_kiDequant4x4[qp][0] >> 2);
    } else {
      InverseHadamardLumaDc(dc);
      DequantLumaDcLowQp(dc, qp);
    }
  }
  if (has_ac) {
    mb->uiCbp |= 0x0F;
    for (int32_t q = 0; q < 4; ++q) f->pfDequantFour4x4(coef + 64 * q, g_kiDequant4x4[qp]);
    for (int32_t k = 0; k < 16; ++k) coef[16 * k] = has_dc ? dc[g_kuiQuadToRaster[k]] : 0;
    f->pfIdct16x16ResAddPred(rec, rs, pred, 16, coef);
  } else if (has_dc) {
    f->pfIdctI16x16DcAddPred(rec, rs, pred, 16, dc);
  } else {
    f->pfCopy16x16(rec, rs, pred, 16);
  }
}

void EncodeLumaI4x4Block(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, int32_t block) {
  const SPikeFuncPtrList* f = ctx->pFuncList;
  const SDqLayer* layer = ctx->pCurDq;
  const int32_t qp = mb->uiLumaQp;
  const int32_t ss = layer->iEncStride[0];
  const int32_t rs = layer->iCsStride[0];
  const uint8_t* src = cache->pEncMb[0] + BlockOffset(block, ss);
  uint8_t* rec = cache->pDecMb[0] + BlockOffset(block, rs);
  const uint8_t* pred = cache->pBestPredI4x4Blk4;
  int16_t* coef = cache->pCoeffLevel;
  int16_t* levels = cache->pDct + 16 * block;

  if (!TransformSkipTried(ctx, cache)) {
    // The transform alone: no second coding to compare with, so no state to keep.
    mb->uiTransformSkip[block] = 0;
    f->pfDct4x4(coef, src, ss, pred, 4);
    f->pfQuant4x4(coef, g_kiQuantRound4x4[qp + 6], g_kiQuantMf4x4[qp]);
    f->pfScanZigzag4x4(levels, coef);
    const int32_t count = f->pfCountNonZero(levels);
    mb->pNonZeroCount[g_kuiQuadToRaster[block]] = static_cast<int8_t>(count);
    if (count > 0) {
      mb->uiCbp |= static_cast<uint8_t>(1 << (block >> 2));
      f->pfDequant4x4(coef, g_kiDequant4x4[qp]);
      f->pfIdctResAddPred(rec, rs, pred, 4, coef);
    } else {
      f->pfCopy4x4(rec, rs, pred, 4);
    }
    return;
  }
  const uint8_t cbp_before = mb->uiCbp;
  SLumaBlockState transformed;
  int64_t transformed_cost = 0;
  for (int32_t pass = 0; pass < 2; ++pass) {
    mb->uiCbp = cbp_before;
    mb->uiTransformSkip[block] = static_cast<uint8_t>(pass);
    if (pass == 0) {
      f->pfDct4x4(coef, src, ss, pred, 4);
      f->pfQuant4x4(coef, g_kiQuantRound4x4[qp + 6], g_kiQuantMf4x4[qp]);
      f->pfScanZigzag4x4(levels, coef);
    } else {
      f->pfResidualSkip4x4(coef, src, ss, pred, 4);
      f->pfQuantUniform4x4(coef, g_kiQuantRound4x4[qp + 6], g_kiQuantMf4x4[qp]);
      f->pfScanTransformSkip4x4(levels, coef);
    }
    const int32_t count = f->pfCountNonZero(levels);
    mb->pNonZeroCount[g_kuiQuadToRaster[block]] = static_cast<int8_t>(count);
    if (count > 0) {
      mb->uiCbp |= static_cast<uint8_t>(1 << (block >> 2));
      if (pass == 0) {
        f->pfDequant4x4(coef, g_kiDequant4x4[qp]);
        f->pfIdctResAddPred(rec, rs, pred, 4, coef);
      } else {
        f->pfDequantUniform4x4(coef, g_kiDequant4x4[qp]);
        f->pfResidualSkipAddPred4x4(rec, rs, pred, 4, coef);
      }
    } else {
      f->pfCopy4x4(rec, rs, pred, 4);
    }
    const int64_t cost = BlockRdCost(ctx, mb, cache, block, f->pfSsd4x4(src, ss, rec, rs));
    if (pass == 0) {
      SaveBlock(&transformed, mb, coef, levels, rec, rs, block);
      transformed_cost = cost;
    } else if (cost >= transformed_cost) {
      // Equal costs keep the transform.
      RestoreBlock(transformed, mb, coef, levels, rec, rs, block);
    }
  }
  mb->uiCbp = cbp_before;
  const int8_t count = mb->pNonZeroCount[g_kuiQuadToRaster[block]];
  if (count > 0) {
    mb->uiCbp |= static_cast<uint8_t>(1 << (block >> 2));
    ++SliceOf(cache)->iBlockKindCount[mb->uiTransformSkip[block]];
  }
}

namespace {

// Both chroma planes from `pred_base` (Cb at 0, Cr at 64, stride 8). Intra MBs keep every AC
// block with a level; inter MBs drop the plane's AC unless its score reaches 7. A plane whose
// residual does not bring it closer to the source loses its levels. The reconstruction holds
// prediction + kept residual afterwards.
void EncodeChromaPlanes(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache,
                        const uint8_t* pred_base, bool intra) {
  const SPikeFuncPtrList* f = ctx->pFuncList;
  const SDqLayer* layer = ctx->pCurDq;
  const int32_t qp = mb->uiChromaQp;
  const int32_t round_row = intra ? qp + 6 : qp;
  const uint8_t* trellis_states = TrellisStates(ctx, cache);
  const bool fused = trellis_states == nullptr && f->pfChromaPlaneQuant != nullptr;
  const int16_t* rounding = g_kiQuantRound4x4[round_row];
  const int16_t* mf = g_kiQuantMf4x4[qp];
  const int16_t* dequant = g_kiDequant4x4[qp];
  const int16_t dc_rounding = static_cast<int16_t>(2 * rounding[0]);
  const int16_t dc_mf = static_cast<int16_t>(mf[0] >> 1);
  // Bit plane - 1: that plane's AC levels were not kept (they may hold anything). The entropy
  // coders read AC levels only when a plane keeps them, and then read both planes'.
  uint32_t planes_without_ac = 0;
  for (int32_t plane = 1; plane <= 2; ++plane) {
    const int32_t ss = layer->iEncStride[plane];
    const int32_t rs = layer->iCsStride[plane];
    const uint8_t* src = cache->pEncMb[plane];
    uint8_t* rec = cache->pDecMb[plane];
    const uint8_t* pred = pred_base + 64 * (plane - 1);
    int16_t* coef = cache->pCoeffLevel + 256 + 64 * (plane - 1);
    int16_t* ac_levels = cache->pDct + kDctChromaAcOffset + 64 * (plane - 1);
    int16_t* dc_levels = cache->pDct + kDctChromaDcOffset + 4 * (plane - 1);
    int8_t* counts = mb->pNonZeroCount + 2 * (plane - 1);
    const uint8_t cbp_before = mb->uiCbp;

    int16_t dc[4];
    int16_t max[4];
    bool has_dc = false;
    if (fused) {
      has_dc = f->pfChromaPlaneQuant(coef, src, ss, pred, 8, dc_rounding, dc_mf, rounding, mf,
                                     dc_levels, dc, max) > 0;
    } else {
      f->pfDctFour4x4(coef, src, ss, pred, 8);
      if (trellis_states != nullptr) {
        ChromaDcHadamard(coef, dc);
        for (int32_t b = 0; b < 4; ++b) coef[16 * b] = 0;
        has_dc = TrellisQuantCabac(f, trellis_states, dc, qp, kTrellisCategoryChromaDc) > 0;
        memcpy(dc_levels, dc, sizeof(dc));
      } else {
        has_dc = f->pfChromaDcHadamardQuant(coef, dc_rounding, dc_mf, dc_levels, dc) > 0;
      }
      f->pfQuantFour4x4Max(coef, rounding, mf, max);
    }
    // Bit b: block b has a level. A block without one holds only zeros after the quantisation
    // (its DC went to the 2x2 transform), so only blocks with a level need clearing when dropped.
    uint32_t level_blocks = 0;
    int32_t score = 0;
    // Most planes have no AC level at all: the four maxima are tested at once.
    uint64_t any_max;
    memcpy(&any_max, max, sizeof(any_max));
    for (int32_t b = 0; any_max != 0 && b < 4; ++b) {
      if (max[b] <= 0) continue;
      f->pfScanZigzag4x4Ac(ac_levels + 16 * b, coef + 16 * b);
      level_blocks |= 1u << b;
      if (max[b] >= 2) {
        score += 9;
      } else if (score <= 6) {
        score += f->pfZeroRunScore4x4(ac_levels + 16 * b);
      }
    }
    const bool has_ac = level_blocks != 0 && (intra || score >= 7);
    if (has_ac) {
      for (int32_t b = 0; b < 4; ++b) {
        if ((level_blocks & (1u << b)) != 0) {
          counts[kChromaNzIndex[b]] = static_cast<int8_t>(f->pfCountNonZero(ac_levels + 16 * b));
        } else {
          memset(ac_levels + 16 * b, 0, 16 * sizeof(int16_t));
          counts[kChromaNzIndex[b]] = 0;
        }
      }
      f->pfDequantFour4x4(coef, dequant);
      mb->uiCbp = static_cast<uint8_t>((mb->uiCbp & 0x0F) | 0x20);
    } else {
      if (level_blocks != 0) memset(coef, 0, 64 * sizeof(int16_t));
      planes_without_ac |= 1u << (plane - 1);
      for (int32_t b = 0; b < 4; ++b) counts[kChromaNzIndex[b]] = 0;
    }
    if (has_dc) {
      DequantChromaDc2x2(dc, dequant[0]);
      if ((mb->uiCbp & 0x30) != 0x20) mb->uiCbp = static_cast<uint8_t>((mb->uiCbp & 0x0F) | 0x10);
      for (int32_t b = 0; b < 4; ++b) coef[16 * b] = dc[b];
    }
    if (!has_dc && !has_ac) {
      f->pfCopy8x8(rec, rs, pred, 8);
      continue;
    }
    // Keep the residual only when it brings the plane closer to the source than the prediction.
    // Without AC levels the four blocks hold their DCs alone.
    if (has_ac) {
      f->pfIdctFourResAddPred(rec, rs, pred, 8, coef);
    } else {
      f->pfIdctDcFourAddPred(rec, rs, pred, 8, coef);
    }
    uint32_t ssd_rec[4];
    uint32_t ssd_pred[4];
    f->pfSsdPair4x4Of8x8(src, ss, rec, rs, pred, 8, ssd_rec, ssd_pred);
    const uint32_t sum_rec = ssd_rec[0] + ssd_rec[1] + ssd_rec[2] + ssd_rec[3];
    const uint32_t sum_pred = ssd_pred[0] + ssd_pred[1] + ssd_pred[2] + ssd_pred[3];
    if (sum_pred <= sum_rec) {
      memset(dc_levels, 0, 4 * sizeof(int16_t));
      memset(coef, 0, 64 * sizeof(int16_t));
      planes_without_ac |= 1u << (plane - 1);
      for (int32_t b = 0; b < 4; ++b) counts[kChromaNzIndex[b]] = 0;
      mb->uiCbp = cbp_before;
      f->pfCopy8x8(rec, rs, pred, 8);
    }
  }
  if ((mb->uiCbp & 0x30) == 0x20) {
    for (int32_t plane = 0; plane < 2; ++plane) {
      if ((planes_without_ac & (1u << plane)) != 0) {
        memset(cache->pDct + kDctChromaAcOffset + 64 * plane, 0, 64 * sizeof(int16_t));
      }
    }
  }
}

}  // namespace

void EncodeIntraChroma(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache) {
  EncodeChromaPlanes(ctx, mb, cache, cache->pBestPredIntraChroma, true);
}

// The placement of g_kuiNzCacheLuma, g_kuiNzCacheChroma and kChromaNzIndex as row copies: luma
// raster row r (counts 4r..4r+3) at cache 9 + 8r, the Cb rows (16, 17 and 20, 21) at 14 and 22,
// the Cr rows (18, 19 and 22, 23) at 38 and 46.
void CopyNonZeroCountToCache(const SMB* mb, SMbCache* cache) {
  int8_t* nz = cache->iNonZeroCoeffCount;
  const int8_t* counts = mb->pNonZeroCount;
  for (int32_t r = 0; r < 4; ++r) memcpy(nz + 9 + 8 * r, counts + 4 * r, 4);
  memcpy(nz + 14, counts + 16, 2);
  memcpy(nz + 22, counts + 20, 2);
  memcpy(nz + 38, counts + 18, 2);
  memcpy(nz + 46, counts + 22, 2);
}

namespace {

// Forward transform of the luma residual (source minus the luma prediction, stride 16).
void DctLuma16x16(const SPikeFuncPtrList* f, int16_t* coef, const uint8_t* src, int32_t ss,
                  const uint8_t* pred) {
  f->pfDct16x16(coef, src, ss, pred, 16);
}

void Dct8x8Luma16x16(const SPikeFuncPtrList* f, int16_t* coef, const uint8_t* src, int32_t ss,
                     const uint8_t* pred) {
  alignas(16) uint8_t src16[16 * kMbSourceStride];
  alignas(16) uint8_t pred32[16 * kMbCacheStride];
  f->pfCopy16x16Unaligned(src16, kMbSourceStride, src, ss);
  f->pfCopy16x16Unaligned(pred32, kMbCacheStride, pred, 16);
  f->pfDct8x8Four(coef, src16, pred32);
}

// Counts and dequantisation of quadrant q (levels kept); its pattern bit when a count is set.
void KeepLumaQuadrant(const SPikeFuncPtrList* f, SMB* mb, int16_t* coef, int16_t* levels,
                      int32_t q, int32_t qp, uint32_t level_blocks) {
  int32_t total = 0;
  for (int32_t b = 0; b < 4; ++b) {
    const int32_t k = 4 * q + b;
    int32_t count = 0;
    if ((level_blocks & (1u << k)) != 0) {
      count = f->pfCountNonZero(levels + 16 * k);
    } else {
      memset(levels + 16 * k, 0, 16 * sizeof(int16_t));
    }
    mb->pNonZeroCount[g_kuiQuadToRaster[k]] = static_cast<int8_t>(count);
    total += count;
  }
  if (mb->bTransform8x8Flag) {
    for (int32_t b = 0; b < 4; ++b) {
      mb->pNonZeroCount[g_kuiQuadToRaster[4 * q + b]] = static_cast<int8_t>(std::min(total, 64));
    }
    f->pfDequant8x8(coef + 64 * q, g_kiDequant8x8, qp);
  } else if (mb->uiTransformSkip[4 * q] != 0) {
    for (int32_t b = 0; b < 4; ++b)
      f->pfDequantUniform4x4(coef + 64 * q + 16 * b, g_kiDequant4x4[qp]);
  } else {
    f->pfDequantFour4x4(coef + 64 * q, g_kiDequant4x4[qp]);
  }
  if (total > 0) mb->uiCbp = static_cast<uint8_t>(mb->uiCbp | (1 << q));
}

// Zeroes the 4x4 blocks of `coef` whose bits are set in `blocks`.
void ClearLevelBlocks(int16_t* coef, uint32_t blocks) {
  for (; blocks != 0; blocks &= blocks - 1) {
    memset(coef + 16 * __builtin_ctz(blocks), 0, 16 * sizeof(int16_t));
  }
}

// Quantisation of the transformed luma with the scores that drop nearly empty quadrants or the
// whole MB. The levels of a block without any are cleared only where they are read: in the
// quadrants kept, or in every block with `clear_all_levels`.
void QuantiseInterLuma(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, bool clear_all_levels) {
  const SPikeFuncPtrList* f = ctx->pFuncList;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const int32_t qp = mb->uiLumaQp;
  int16_t* coef = cache->pCoeffLevel;
  int16_t* levels = cache->pDct;
  const uint8_t* trellis_states = TrellisStates(ctx, cache);
  // The transform-skip pass of an intra block copy MB (all flags 1) codes again only the
  // quadrants the transform pass kept.
  const bool transform_skip = mb->uiTransformSkip[0] != 0;
  const int32_t round_row = SliceOf(cache)->bSccOptOn && SliceOf(cache)->bIbcSlice ? qp + 6 : qp;
  // Transform-skip residuals are in the pixel domain: one rounding and multiplier for every
  // position, as their dequantisation uses one factor.
  int16_t uniform_round[16];
  int16_t uniform_mf[16];
  if (transform_skip) {
    for (int32_t i = 0; i < 16; ++i) {
      uniform_round[i] = g_kiQuantRound4x4[round_row][0];
      uniform_mf[i] = g_kiQuantMf4x4[qp][0];
    }
  }
  int32_t score[4] = {};
  // Bit k: 4x4 block k has a level. The others hold only zeros after quantisation, so dropping
  // a quadrant or the MB clears just these.
  uint32_t level_blocks = 0;
  // Every quadrant's pattern bit is set again only by KeepLumaQuadrant.
  const uint8_t cbp_before = mb->uiCbp;
  mb->uiCbp = static_cast<uint8_t>(cbp_before & ~0x0F);
  const int16_t* rounding = g_kiQuantRound4x4[round_row];
  const int16_t* mf = g_kiQuantMf4x4[qp];
  for (int32_t q = 0; q < 4; ++q) {
    int16_t* c = coef + 64 * q;
    int16_t* l = levels + 64 * q;
    if (transform_skip && (cbp_before & (1 << q)) == 0) {
      memset(c, 0, 64 * sizeof(int16_t));
      memset(l, 0, 64 * sizeof(int16_t));
      continue;
    }
    if (mb->bTransform8x8Flag) {
      const bool any =
          trellis_states != nullptr
              ? TrellisQuantCabac(f, trellis_states, c, qp, kTrellisCategoryLuma8x8) > 0
              : f->pfQuant8x8(c, g_kiQuantMf8x8[qp], g_kiQuantBias8x8[qp]) != 0;
      if (any) {
        f->pfScanZigzag8x8(l, c);
        score[q] = f->pfDecimateScore64(l);
        level_blocks |= 0xFu << (4 * q);
      } else {
        memset(l, 0, 64 * sizeof(int16_t));
      }
      continue;
    }
    int16_t max[4];
    if (trellis_states != nullptr) {
      // A block the trellis keeps counts as one with a level of 2.
      for (int32_t b = 0; b < 4; ++b) {
        max[b] = TrellisQuantCabac(f, trellis_states, c + 16 * b, qp, kTrellisCategoryLuma4x4) > 0
                     ? 2
                     : 0;
      }
    } else if (transform_skip) {
      for (int32_t b = 0; b < 4; ++b)
        QuantBlockMax4x4(c + 16 * b, uniform_round, uniform_mf, &max[b]);
    } else {
      f->pfQuantFour4x4Max(c, rounding, mf, max);
    }
    // Most quadrants quantise away whole: their four maxima are tested at once.
    uint64_t any_max;
    memcpy(&any_max, max, sizeof(any_max));
    if (any_max == 0) {
      if (clear_all_levels) memset(l, 0, 64 * sizeof(int16_t));
      continue;
    }
    for (int32_t b = 0; b < 4; ++b) {
      if (max[b] == 0) {
        if (clear_all_levels) memset(l + 16 * b, 0, 16 * sizeof(int16_t));
        continue;
      }
      level_blocks |= 1u << (4 * q + b);
      if (transform_skip) {
        f->pfScanTransformSkip4x4(l + 16 * b, c + 16 * b);
      } else {
        f->pfScanZigzag4x4Copy(l + 16 * b, c + 16 * b);
      }
      if (max[b] >= 2) {
        score[q] += 9;
      } else if (b == 0 || score[q] <= 5) {
        score[q] += f->pfZeroRunScore4x4(l + 16 * b);
      }
    }
  }
  memset(mb->pNonZeroCount, 0, 16);
  const int32_t total = score[0] + score[1] + score[2] + score[3];
  const bool camera = param->iUsageType != SCREEN_CONTENT_REAL_TIME;
  // The trellis has already weighed every level against its bits: no decimation after it.
  if (param->bTrellis || (param->bSkipDecimation && camera)) {
    for (int32_t q = 0; q < 4; ++q) KeepLumaQuadrant(f, mb, coef, levels, q, qp, level_blocks);
    return;
  }
  if (total < 6) {
    ClearLevelBlocks(coef, level_blocks);
    return;
  }
  for (int32_t q = 0; q < 4; ++q) {
    if (score[q] < 4) {
      ClearLevelBlocks(coef, level_blocks & (0xFu << (4 * q)));
    } else {
      KeepLumaQuadrant(f, mb, coef, levels, q, qp, level_blocks);
    }
  }
}

// Adds the dequantised luma residual to `pred` into the reconstruction.
void ReconstructLuma(const SPikeFuncPtrList* f, const SMB* mb, uint8_t* rec, int32_t rs,
                     const uint8_t* pred, int32_t ps, const int16_t* coef) {
  if (mb->bTransform8x8Flag) {
    for (int32_t q = 0; q < 4; ++q) {
      ReconBlock8x8Strided(rec + QuadrantOffset(q, rs), rs, pred + QuadrantOffset(q, ps), ps,
                           coef + 64 * q, f->pfIdct8x8ResAddPred, f->pfCopy8x8);
    }
  } else {
    f->pfIdct16x16ResAddPred(rec, rs, pred, ps, coef);
  }
}

// Intra block copy slices: the luma is coded with the transform, then (when that left levels)
// with transform skip, and each 4x4 block keeps the cheaper coding by rate and distortion. The
// reconstruction is final afterwards.
void EncodeInterMbLumaPerBlock(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache) {
  const SPikeFuncPtrList* f = ctx->pFuncList;
  const SDqLayer* layer = ctx->pCurDq;
  const int32_t ss = layer->iEncStride[0];
  const int32_t rs = layer->iCsStride[0];
  const uint8_t* src = cache->pEncMb[0];
  uint8_t* rec = cache->pDecMb[0];
  const uint8_t* pred = cache->pMemPredLuma;
  int16_t* coef = cache->pCoeffLevel;
  int16_t* levels = cache->pDct;
  uint32_t ssd_pred[16];
  f->pfSsd4x4Of16x16(src, ss, pred, 16, ssd_pred);
  SLumaBlockState best[16];
  int64_t best_cost[16];
  for (int64_t& c : best_cost) c = INT64_MAX;
  for (int32_t pass = 0; pass < 2; ++pass) {
    memset(mb->uiTransformSkip, pass, sizeof(mb->uiTransformSkip));
    if (pass == 0) {
      DctLuma16x16(f, coef, src, ss, pred);
    } else {
      // Only when the transform pass left levels.
      if ((mb->uiCbp & 0x0F) == 0) break;
      for (int32_t k = 0; k < 16; ++k) {
        if ((mb->uiCbp & (1 << (k >> 2))) == 0) continue;
        f->pfResidualSkip4x4(coef + 16 * k, src + BlockOffset(k, ss), ss, pred + BlockOffset(k, 16),
                             16);
      }
    }
    QuantiseInterLuma(ctx, mb, cache, true);
    if (pass == 0) {
      ReconQuadrants16x16(rec, rs, pred, 16, coef, f->pfIdctFourResAddPred);
    } else {
      for (int32_t k = 0; k < 16; ++k) {
        f->pfResidualSkipAddPred4x4(rec + BlockOffset(k, rs), rs, pred + BlockOffset(k, 16), 16,
                                    coef + 16 * k);
      }
    }
    uint32_t ssd_rec[16];
    f->pfSsd4x4Of16x16(src, ss, rec, rs, ssd_rec);
    for (int32_t k = 0; k < 16; ++k) {
      if (pass == 1 && best[k].iCount == 0) continue;
      int8_t* count = &mb->pNonZeroCount[g_kuiQuadToRaster[k]];
      uint32_t ssd = ssd_rec[k];
      if (*count > 0 && ssd >= ssd_pred[k]) {
        // The residual does not bring the block closer to the source: drop it.
        *count = 0;
        memset(coef + 16 * k, 0, 16 * sizeof(int16_t));
        memset(levels + 16 * k, 0, 16 * sizeof(int16_t));
        f->pfCopy4x4(rec + BlockOffset(k, rs), rs, pred + BlockOffset(k, 16), 16);
        ssd = ssd_pred[k];
      }
      const int64_t cost = BlockRdCost(ctx, mb, cache, k, ssd);
      if (cost < best_cost[k]) {
        best_cost[k] = cost;
        SaveBlock(&best[k], mb, coef + 16 * k, levels + 16 * k, rec + BlockOffset(k, rs), rs, k);
      }
    }
  }
  mb->uiCbp = static_cast<uint8_t>(mb->uiCbp & ~0x0F);
  for (int32_t k = 0; k < 16; ++k) {
    RestoreBlock(best[k], mb, coef + 16 * k, levels + 16 * k, rec + BlockOffset(k, rs), rs, k);
    if (best[k].iCount > 0) {
      mb->uiCbp = static_cast<uint8_t>(mb->uiCbp | (1 << (k >> 2)));
      ++SliceOf(cache)->iBlockKindCount[best[k].uiFlag];
    }
  }
}

}  // namespace

void EncodeInterMbLuma(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache) {
  if (TransformSkipTried(ctx, cache)) {
    EncodeInterMbLumaPerBlock(ctx, mb, cache);
    return;
  }
  memset(mb->uiTransformSkip, 0, sizeof(mb->uiTransformSkip));
  const SPikeFuncPtrList* f = ctx->pFuncList;
  const SDqLayer* layer = ctx->pCurDq;
  const int32_t ss = layer->iEncStride[0];
  const uint8_t* src = cache->pEncMb[0];
  const uint8_t* pred = cache->pMemPredLuma;
  int16_t* coef = cache->pCoeffLevel;
  if (mb->bTransform8x8Flag) {
    Dct8x8Luma16x16(f, coef, src, ss, pred);
  } else {
    DctLuma16x16(f, coef, src, ss, pred);
  }
  QuantiseInterLuma(ctx, mb, cache, false);
  if (ctx->pSvcParam->bEnableTransform8x8 || (mb->uiCbp & 0x0F) == 0) return;
  // Keep only the blocks whose residual brings them closer to the source than the prediction.
  uint32_t ssd_rec[16];
  uint32_t ssd_pred[16];
  const bool in_place = !mb->bTransform8x8Flag;
  const int32_t rs = layer->iCsStride[0];
  uint8_t* rec = cache->pDecMb[0];
  if (!in_place) {
    // The 8x8 trial is local: ReconstructInterMb writes the kept residual afterwards.
    alignas(16) uint8_t trial[256];
    ReconstructLuma(f, mb, trial, 16, pred, 16, coef);
    f->pfSsdPair4x4Of16x16(src, ss, trial, 16, pred, 16, ssd_rec, ssd_pred);
  } else {
    // The 4x4 blocks are tried in the reconstruction (which holds the prediction), as their
    // inverse is independent per block: a dropped block gets its prediction back, so the luma is
    // final afterwards. Only the quadrants with a pattern bit are tried and tested.
    for (uint32_t coded = mb->uiCbp & 0x0F; coded != 0; coded &= coded - 1) {
      const int32_t q = __builtin_ctz(coded);
      uint8_t* t = rec + QuadrantOffset(q, rs);
      const uint8_t* p = pred + QuadrantOffset(q, 16);
      f->pfIdctFourResAddPred(t, rs, p, 16, coef + 64 * q);
      f->pfSsdPair4x4Of8x8(src + QuadrantOffset(q, ss), ss, t, rs, p, 16, ssd_rec + 4 * q,
                           ssd_pred + 4 * q);
    }
  }
  for (int32_t q = 0; q < 4; ++q) {
    if ((mb->uiCbp & (1 << q)) == 0) continue;
    bool any = false;
    for (int32_t b = 0; b < 4; ++b) {
      const int32_t k = 4 * q + b;
      if (ssd_rec[k] < ssd_pred[k]) {
        any = true;
        continue;
      }
      memset(coef + 16 * k, 0, 16 * sizeof(int16_t));
      memset(cache->pDct + 16 * k, 0, 16 * sizeof(int16_t));
      mb->pNonZeroCount[g_kuiQuadToRaster[k]] = 0;
      if (in_place) {
        uint8_t* r = rec + BlockOffset(k, rs);
        const uint8_t* p = pred + BlockOffset(k, 16);
        for (int32_t y = 0; y < 4; ++y) memcpy(r + y * rs, p + 16 * y, 4);
      }
    }
    if (!any) mb->uiCbp = static_cast<uint8_t>(mb->uiCbp & ~(1 << q));
  }
  if (in_place) cache->uiInterReconFinal |= 1;
}

void EncodeInterMbChroma(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache) {
  EncodeChromaPlanes(ctx, mb, cache, cache->pMemPredChroma, false);
  cache->uiInterReconFinal |= 2;
}

bool SkipLumaCheckUses8x8(const SPikeEncoderContext* ctx) {
  return ctx->pSvcParam->iUsageType != SCREEN_CONTENT_REAL_TIME &&
         ctx->pSvcParam->bEnableTransform8x8;
}

bool CheckSkipLuma4x4(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, const uint8_t* pred) {
  const SPikeFuncPtrList* f = ctx->pFuncList;
  const int32_t qp = mb->uiLumaQp;
  const int32_t ss = ctx->pCurDq->iEncStride[0];
  // A quadrant is tested only once those before it quantised away.
  return f->pfSkipScoreLuma16x16(cache->pEncMb[0], ss, pred, 16, g_kiQuantRound4x4[qp],
                                 g_kiQuantMf4x4[qp]) >= 0;
}

bool CheckSkipChroma(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, int32_t plane,
                     const uint8_t* pred) {
  const int32_t qp = mb->uiChromaQp;
  const int32_t score =
      ctx->pFuncList->pfSkipScoreChroma8x8(cache->pEncMb[plane], ctx->pCurDq->iEncStride[plane],
                                           pred, 8, g_kiQuantRound4x4[qp], g_kiQuantMf4x4[qp]);
  return score >= 0 && score <= 6;
}

namespace {

// The test of 4x4-transformed quadrant q; `score` carries the score of the quadrants before it.
bool CheckSkipLumaQuadrant4x4(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, int32_t q,
                              int32_t* score) {
  const SPikeFuncPtrList* f = ctx->pFuncList;
  const int32_t qp = mb->uiLumaQp;
  int16_t* c = cache->pCoeffLevel + 64 * q;
  int16_t levels[16];
  int16_t max[4];
  f->pfQuantFour4x4Max(c, g_kiQuantRound4x4[qp], g_kiQuantMf4x4[qp], max);
  for (int32_t b = 0; b < 4; ++b) {
    if (max[b] >= 2) return false;
    if (max[b] == 1) {
      f->pfScanZigzag4x4(levels, c + 16 * b);
      *score += f->pfZeroRunScore4x4(levels);
      if (*score > 5) return false;
    }
  }
  return true;
}

}  // namespace

bool CheckSkipLumaResidual(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache) {
  int32_t score = 0;
  if (!SkipLumaCheckUses8x8(ctx)) {
    for (int32_t q = 0; q < 4; ++q) {
      if (!CheckSkipLumaQuadrant4x4(ctx, mb, cache, q, &score)) return false;
    }
    return true;
  }
  const SPikeFuncPtrList* f = ctx->pFuncList;
  const int32_t qp = mb->uiLumaQp;
  int16_t levels[64];
  for (int32_t q = 0; q < 4; ++q) {
    int16_t* c = cache->pCoeffLevel + 64 * q;
    if (f->pfQuant8x8(c, g_kiQuantMf8x8[qp], g_kiQuantBias8x8[qp]) != 0) {
      f->pfScanZigzag8x8(levels, c);
      score += f->pfDecimateScore64(levels);
      if (score > 5) return false;
    }
  }
  return true;
}

bool CheckSkipChromaResidual(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, int32_t plane) {
  const SPikeFuncPtrList* f = ctx->pFuncList;
  const int32_t qp = mb->uiChromaQp;
  int16_t* coef = cache->pCoeffLevel + 256 + 64 * (plane - 1);
  if (f->pfChromaDcCheck(coef, static_cast<int16_t>(2 * g_kiQuantRound4x4[qp][0]),
                         static_cast<int16_t>(g_kiQuantMf4x4[qp][0] >> 1)) != 0) {
    return false;
  }
  int16_t max[4];
  f->pfQuantFour4x4Max(coef, g_kiQuantRound4x4[qp], g_kiQuantMf4x4[qp], max);
  int32_t score = 0;
  int16_t levels[16];
  for (int32_t b = 0; b < 4; ++b) {
    if (max[b] >= 2) return false;
    if (max[b] == 1) {
      f->pfScanZigzag4x4Ac(levels, coef + 16 * b);
      score += f->pfZeroRunScore4x4(levels);
      if (score > 6) return false;
    }
  }
  return true;
}

void ReconstructSkipMb(const SDqLayer* layer, const SPikeFuncPtrList* f, SMB* mb, SMbCache* cache) {
  f->pfCopy16x16(cache->pDecMb[0], layer->iCsStride[0], cache->pSkipMb, 16);
  f->pfCopy8x8(cache->pDecMb[1], layer->iCsStride[1], cache->pSkipMb + 256, 8);
  f->pfCopy8x8(cache->pDecMb[2], layer->iCsStride[2], cache->pSkipMb + 320, 8);
  memset(mb->pNonZeroCount, 0, 24);
}

void ReconstructInterMb(SPikeEncoderContext* ctx, const SDqLayer* layer, SMbCache* cache,
                        const SMB* mb) {
  if ((mb->uiMbType & kMbTypeInterMask) == 0 || mb->uiMbType == MB_TYPE_SKIP) return;
  const SPikeFuncPtrList* f = ctx->pFuncList;
  // Intra block copy slices, and the luma whose 4x4 blocks were tested, leave the final luma in
  // the reconstruction already.
  if ((mb->uiCbp & 0x0F) != 0 && !TransformSkipTried(ctx, cache) &&
      (cache->uiInterReconFinal & 1) == 0) {
    // In place: the reconstruction holds the prediction. A quadrant without its pattern bit has
    // no residual, so it stays the prediction: up to three quadrants go by themselves, all four
    // by the whole-MB inverse.
    const int32_t rs = layer->iCsStride[0];
    if (!mb->bTransform8x8Flag && (mb->uiCbp & 0x0F) == 0x0F) {
      f->pfIdct16x16ResAddPred(cache->pDecMb[0], rs, cache->pDecMb[0], rs, cache->pCoeffLevel);
    } else {
      for (int32_t q = 0; q < 4; ++q) {
        if ((mb->uiCbp & (1 << q)) == 0) continue;
        uint8_t* rec = cache->pDecMb[0] + QuadrantOffset(q, rs);
        const int16_t* coef = cache->pCoeffLevel + 64 * q;
        if (mb->bTransform8x8Flag) {
          ReconBlock8x8Strided(rec, rs, rec, rs, coef, f->pfIdct8x8ResAddPred, f->pfCopy8x8);
        } else {
          f->pfIdctFourResAddPred(rec, rs, rec, rs, coef);
        }
      }
    }
  }
  if ((mb->uiCbp & 0x30) != 0 && (cache->uiInterReconFinal & 2) == 0) {
    // A plane's residual as its coding left it: AC levels (non-zero counts), DC levels alone, or
    // none (a plane not coded or dropped holds zeros).
    for (int32_t plane = 1; plane <= 2; ++plane) {
      const int32_t rs = layer->iCsStride[plane];
      uint8_t* rec = cache->pDecMb[plane];
      const int16_t* coef = cache->pCoeffLevel + 256 + 64 * (plane - 1);
      const int8_t* counts = mb->pNonZeroCount + 2 * (plane - 1);
      const int16_t* dc_levels = cache->pDct + kDctChromaDcOffset + 4 * (plane - 1);
      if ((counts[kChromaNzIndex[0]] | counts[kChromaNzIndex[1]] | counts[kChromaNzIndex[2]] |
           counts[kChromaNzIndex[3]]) != 0) {
        f->pfIdctFourResAddPred(rec, rs, rec, rs, coef);
      } else if ((dc_levels[0] | dc_levels[1] | dc_levels[2] | dc_levels[3]) != 0) {
        f->pfIdctDcFourAddPred(rec, rs, rec, rs, coef);
      }
    }
  }
}

}  // namespace PikeEnc
