#include "codec/h264/encoder/mode_decision.h"

#include <cstring>
#include <utility>

#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/intra_prediction.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/mb_encode.h"
#include "codec/h264/encoder/md_helpers.h"
#include "codec/h264/encoder/x86/intra_cost.h"

namespace PikeEnc {
namespace {

constexpr uint8_t kLambda[52] = {1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
                                 1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
                                 5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20,
                                 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

// Bits of the ue(v) code of standard mode numbers 0..8.
constexpr uint8_t kModeBits[9] = {1, 3, 3, 5, 5, 5, 5, 7, 7};

constexpr uint8_t kI16Standard[kI16PredCount] = {0, 1, 2, 3, 2, 2, 2};
constexpr uint8_t kChromaStandard[kChromaPredCount] = {0, 1, 2, 3, 0, 0, 0};
constexpr uint8_t kI4Standard[kI4PredCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 2, 2, 3, 7};

struct SModeList {
  uint8_t count;
  uint8_t modes[9];
};

// 16x16 luma and chroma candidates by the left, top and top-left bits.
SModeList I16Candidates(int32_t avail) {
  switch (avail & 7) {
    case 1:
    case 5:
      return {2, {I16_PRED_DC_L, I16_PRED_H}};
    case 2:
    case 6:
      return {2, {I16_PRED_DC_T, I16_PRED_V}};
    case 3:
      return {3, {I16_PRED_V, I16_PRED_H, I16_PRED_DC}};
    case 7:
      return {4, {I16_PRED_V, I16_PRED_H, I16_PRED_DC, I16_PRED_P}};
    default:
      return {1, {I16_PRED_DC_128}};
  }
}
SModeList ChromaCandidates(int32_t avail) {
  switch (avail & 7) {
    case 1:
    case 5:
      return {2, {C_PRED_DC_L, C_PRED_H}};
    case 2:
    case 6:
      return {2, {C_PRED_DC_T, C_PRED_V}};
    case 3:
      return {3, {C_PRED_V, C_PRED_H, C_PRED_DC}};
    case 7:
      return {4, {C_PRED_V, C_PRED_H, C_PRED_DC, C_PRED_P}};
    default:
      return {1, {C_PRED_DC_128}};
  }
}

// 4x4 candidates by the block's availability code (1 left, 2 top, 4 top-left, 8 top-right).
SModeList I4Candidates(int32_t code) {
  switch (code) {
    case 1:
    case 5:
    case 9:
    case 13:
      return {3, {I4_PRED_DC_L, I4_PRED_H, I4_PRED_HU}};
    case 2:
    case 6:
      return {2, {I4_PRED_DC_T, I4_PRED_V}};
    case 3:
      return {4, {I4_PRED_DC, I4_PRED_H, I4_PRED_V, I4_PRED_HU}};
    case 7:
      return {7,
              {I4_PRED_DC, I4_PRED_H, I4_PRED_V, I4_PRED_HU, I4_PRED_DDR, I4_PRED_VR, I4_PRED_HD}};
    case 10:
    case 14:
      return {4, {I4_PRED_DC_T, I4_PRED_V, I4_PRED_DDL, I4_PRED_VL}};
    case 11:
      return {6, {I4_PRED_DC, I4_PRED_H, I4_PRED_V, I4_PRED_HU, I4_PRED_DDL, I4_PRED_VL}};
    case 15:
      return {9,
              {I4_PRED_DC, I4_PRED_H, I4_PRED_V, I4_PRED_HU, I4_PRED_DDL, I4_PRED_VL, I4_PRED_DDR,
               I4_PRED_VR, I4_PRED_HD}};
    default:
      return {1, {I4_PRED_DC_128}};
  }
}

// Availability code of 4x4 block k (quadrant order) from the MB's neighbour bits.
constexpr int32_t I4AvailCode(int32_t k, uint8_t mb_avail) {
  // Quadrant k >> 2 in raster order, block k & 3 in raster order within it.
  const int32_t bx = 2 * ((k >> 2) & 1) + (k & 1);
  const int32_t by = 2 * (k >> 3) + ((k >> 1) & 1);
  const bool left = bx > 0 || (mb_avail & LEFT_MB_POS);
  const bool top = by > 0 || (mb_avail & TOP_MB_POS);
  bool top_left = false;
  if (bx > 0 && by > 0) {
    top_left = true;
  } else if (bx == 0 && by > 0) {
    top_left = mb_avail & LEFT_MB_POS;
  } else if (bx > 0) {
    top_left = mb_avail & TOP_MB_POS;
  } else {
    top_left = mb_avail & TOPLEFT_MB_POS;
  }
  bool top_right = false;
  if (by == 0) {
    top_right = bx < 3 ? (mb_avail & TOP_MB_POS) != 0 : (mb_avail & TOPRIGHT_MB_POS) != 0;
  } else {
    // Blocks whose top-right neighbour is coded later, or lies in the next MB.
    top_right = !(k == 3 || k == 7 || k == 11 || k == 13 || k == 15);
  }
  return (left ? 1 : 0) | (top ? 2 : 0) | (top_left ? 4 : 0) | (top_right ? 8 : 0);
}

// The codes of the 16 blocks for every combination of the four neighbour bits.
struct SI4AvailCodes {
  uint8_t code[16][16];  // by the MB's neighbour bits, then by block
};
constexpr SI4AvailCodes MakeI4AvailCodes() {
  SI4AvailCodes t{};
  for (int32_t avail = 0; avail < 16; ++avail) {
    for (int32_t k = 0; k < 16; ++k) {
      t.code[avail][k] = static_cast<uint8_t>(I4AvailCode(k, static_cast<uint8_t>(avail)));
    }
  }
  return t;
}
constexpr SI4AvailCodes kI4AvailCodes = MakeI4AvailCodes();

int32_t PredictedI4Mode(const SMbCache* cache, int32_t k) {
  const int32_t r = g_kuiQuadToRaster[k];
  const int32_t pos = 8 * (1 + (r >> 2)) + 1 + (r & 3);
  const int32_t left = cache->iIntraPredMode[pos - 1];
  const int32_t top = cache->iIntraPredMode[pos - 8];
  if (left < 0 || top < 0) return 2;
  return left < top ? left : top;
}

void StoreI4ModesToMb(const SMbCache* cache, SMB* mb) {
  for (int32_t x = 0; x < 4; ++x) mb->pIntra4x4PredMode[x] = cache->iIntraPredMode[8 * 4 + 1 + x];
  for (int32_t y = 0; y < 3; ++y) {
    mb->pIntra4x4PredMode[4 + y] = cache->iIntraPredMode[8 * (1 + y) + 4];
  }
}

// One block's search: costs the candidates the way `tree` says, predicting alternately into the
// two 4x4 buffers; the winner's buffer becomes the best prediction. Returns its cost and mode.
struct SI4Search {
  const SPikeFuncPtrList* funcs;
  PSampleCostFunc cost;
  PikeCommon::PikeSad4x4PackedFunc packed_sad;  // when `cost` is the SAD and a kernel exists
  const uint8_t* src;
  int32_t src_stride;
  const uint8_t* rec;
  int32_t rec_stride;
  uint8_t* buffers;
  int32_t lambda;
  int32_t predicted;
  int32_t best_cost = INT32_MAX;
  int32_t best_mode = -1;
  int32_t next_buffer = 0;
  uint8_t* best_pred = nullptr;

  int32_t Try(int32_t mode) {
    uint8_t* pred = buffers + 16 * next_buffer;
    funcs->pfPredLumaI4x4[mode](pred, rec, rec_stride);
    const uint32_t distortion =
        packed_sad != nullptr ? packed_sad(src, src_stride, pred) : cost(src, src_stride, pred, 4);
    const int32_t c = static_cast<int32_t>(distortion) +
                      (kI4Standard[mode] == predicted ? lambda : 4 * lambda);
    if (c < best_cost) {
      best_cost = c;
      best_mode = mode;
      best_pred = pred;
      next_buffer ^= 1;
    }
    return c;
  }

  // A candidate costed elsewhere, with its prediction: kept as Try keeps it.
  int32_t Take(int32_t mode, int32_t sad, const uint8_t* prediction) {
    const int32_t c = sad + (kI4Standard[mode] == predicted ? lambda : 4 * lambda);
    if (c < best_cost) {
      best_cost = c;
      best_mode = mode;
      best_pred = buffers + 16 * next_buffer;
      std::memcpy(best_pred, prediction, 16);
      next_buffer ^= 1;
    }
    return c;
  }

  // DC, H and V by the combined kernel, as three Try calls in that order would choose.
  void TryDcHv(PikeCommon::PikeIntraCost4x4Func kernel) {
    uint8_t* pred = buffers + 16 * next_buffer;
    const auto penalty = [this](int32_t mode) {
      return kI4Standard[mode] == predicted ? lambda : 4 * lambda;
    };
    int32_t mode = I4_PRED_DC;
    const int32_t c = kernel(rec, rec_stride, src, src_stride, pred, &mode, penalty(I4_PRED_DC),
                             penalty(I4_PRED_H), penalty(I4_PRED_V));
    best_cost = c;
    best_mode = mode;
    best_pred = pred;
    next_buffer ^= 1;
  }
};

// `dc_hv`, when given, costs the first three trials by SAD in one call (the search's cost must
// then be the SAD).
void SearchTree(SI4Search* s, int32_t code, PikeCommon::PikeIntraSad4x4DcHvFunc dc_hv) {
  int32_t h, v;
  if (dc_hv != nullptr) {
    int32_t sads[3];
    alignas(16) uint8_t predictions[48];
    dc_hv(s->rec, s->rec_stride, s->src, s->src_stride, sads, predictions);
    s->Take(I4_PRED_DC, sads[0], predictions);
    h = s->Take(I4_PRED_H, sads[1], predictions + 16);
    v = s->Take(I4_PRED_V, sads[2], predictions + 32);
  } else {
    s->Try(I4_PRED_DC);
    h = s->Try(I4_PRED_H);
    v = s->Try(I4_PRED_V);
  }
  if (v < h) {
    if (code == 15) {
      const int32_t vr = s->Try(I4_PRED_VR);
      const int32_t vl = s->Try(I4_PRED_VL);
      if (vr < v || vl < v) s->Try(vr < vl ? I4_PRED_DDR : I4_PRED_DDL);
    } else {
      s->Try(I4_PRED_DDR);
      s->Try(I4_PRED_VR);
    }
  } else {
    const int32_t hd = s->Try(I4_PRED_HD);
    const int32_t hu = s->Try(I4_PRED_HU);
    if (hd < h || hu < h) {
      if (hd < hu) {
        s->Try(I4_PRED_DDR);
      } else if (code == 15) {
        s->Try(I4_PRED_DDL);
      }
    }
  }
}

int32_t DecideLuma4x4(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache,
                      bool tree) {
  const SPikeFuncPtrList* funcs = ctx->pFuncList;
  const SDqLayer* layer = ctx->pCurDq;
  const int32_t lambda = md->iMdLambda;
  const int32_t ss = layer->iEncStride[0];
  const int32_t rs = layer->iCsStride[0];
  int32_t running = 0;
  const uint8_t* avail_codes = kI4AvailCodes.code[mb->uiNeighborAvail & 15];
  const PSampleCostFunc tree_cost = funcs->pfMdCostTable[BLOCK_4x4];
  const PikeCommon::PikeIntraSad4x4DcHvFunc dc_hv =
      tree && tree_cost == funcs->pfSad[BLOCK_4x4] ? funcs->pfIntraSad4x4DcHv : nullptr;
  const PSampleCostFunc block_cost = tree ? tree_cost : funcs->pfSatd[BLOCK_4x4];
  const PikeCommon::PikeSad4x4PackedFunc packed_sad =
      block_cost == funcs->pfSad[BLOCK_4x4] ? funcs->pfSad4x4Packed : nullptr;
  // Each block still to come costs at least lambda (its mode's rate) and the total adds 24
  // lambda, so the trial has lost once the sum with these reaches the best cost. Intra block copy
  // coding counts the blocks a trial codes: it stops on the blocks' own sum.
  const int32_t block_floor = ctx->pSvcParam->bEnableIBC ? 0 : lambda;
  int32_t floor_rest = 39 * block_floor;
  for (int32_t k = 0; k < 16; ++k) {
    const int32_t r = g_kuiQuadToRaster[k];
    const int32_t offset_x = (r & 3) * 4;
    const int32_t offset_y = (r >> 2) * 4;
    const int32_t code = avail_codes[k];
    SI4Search s{funcs,
                block_cost,
                packed_sad,
                cache->pEncMb[0] + offset_y * ss + offset_x,
                ss,
                cache->pDecMb[0] + offset_y * rs + offset_x,
                rs,
                cache->pMemPredBlk4,
                lambda,
                PredictedI4Mode(cache, k)};
    if (tree && (code == 7 || code == 15)) {
      SearchTree(&s, code, dc_hv);
    } else {
      const SModeList list = I4Candidates(code);
      int32_t first = 0;
      // The exhaustive search costs DC, H and V (the first three of these lists) in one call.
      if (!tree && (code == 7 || code == 11 || code == 15) && funcs->pfMdIntraCost[2] != nullptr) {
        s.TryDcHv(reinterpret_cast<PikeCommon::PikeIntraCost4x4Func>(funcs->pfMdIntraCost[2]));
        first = 3;
      }
      for (int32_t i = first; i < list.count; ++i) s.Try(list.modes[i]);
    }
    running += s.best_cost;
    cache->pBestPredI4x4Blk4 = s.best_pred;
    if (running + floor_rest >= md->iLumaCostBest) {
      running += floor_rest;  // lost: the total reported stays at or above the best
      break;
    }
    floor_rest -= block_floor;
    const int32_t standard = kI4Standard[s.best_mode];
    cache->pPrevIntra4x4PredModeFlag[k] = standard == s.predicted;
    cache->pRemIntra4x4PredModeFlag[k] =
        static_cast<int8_t>(standard - (standard > s.predicted ? 1 : 0));
    cache->iIntraPredMode[8 * (1 + (r >> 2)) + 1 + (r & 3)] = static_cast<int8_t>(standard);
    EncodeLumaI4x4Block(ctx, mb, cache, k);
  }
  StoreI4ModesToMb(cache, mb);
  return running + 24 * lambda;
}

}  // namespace

int32_t MdLambda(int32_t qp) { return kLambda[qp < 0 ? 0 : (qp > 51 ? 51 : qp)]; }

void MdInitMbCache(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, int32_t /*first_mb*/) {
  const SDqLayer* layer = ctx->pCurDq;
  // Luma 16 samples per MB, chroma 8 (spelt out: a loop over the planes costs more than its body).
  const intptr_t x = mb->iMbX, y = mb->iMbY;
  cache->pEncMb[0] = layer->pEncData[0] + 16 * (x + y * layer->iEncStride[0]);
  cache->pEncMb[1] = layer->pEncData[1] + 8 * (x + y * layer->iEncStride[1]);
  cache->pEncMb[2] = layer->pEncData[2] + 8 * (x + y * layer->iEncStride[2]);
  cache->pDecMb[0] = layer->pCsData[0] + 16 * (x + y * layer->iCsStride[0]);
  cache->pDecMb[1] = layer->pCsData[1] + 8 * (x + y * layer->iCsStride[1]);
  cache->pDecMb[2] = layer->pCsData[2] + 8 * (x + y * layer->iCsStride[2]);
  mb->uiCbp = 0;
  mb->bTransform8x8Flag = false;
  cache->uiInterReconFinal = 0;
  LoadIntraNeighbourInfo(cache, mb, layer->iMbWidth);
  cache->pMemPredLuma = cache->pMemPredMb;
  cache->pMemPredChroma = cache->pMemPredMb + 256;
  cache->pBestPredI4x4Blk4 = cache->pMemPredBlk4;
}

int32_t MdDecideLuma16x16(const SPikeFuncPtrList* funcs, const SDqLayer* layer, SMbCache* cache,
                          int32_t lambda) {
  const PSampleCostFunc cost = funcs->pfMdCostTable[BLOCK_16x16];
  const PIntraCostKernel kernel = funcs->pfMdIntraCost[0];
  if ((cache->uiNeighborIntra & 7) == 7 && kernel != nullptr) {
    // One kernel call costs V, H and DC with their rate terms less lambda (ties V, H, DC), then
    // plane: every mode ends with the total the per-mode loop below gives it.
    const uint8_t* rec = cache->pDecMb[0];
    const int32_t rs = layer->iCsStride[0];
    int32_t mode = I16_PRED_V;
    int32_t best;
    const bool satd = kernel == funcs->pfIntraCostKernels[kIntraCostI16x16Satd];
    if (!satd && funcs->pfIntraCost16x16SadPlane != nullptr) {
      // Plane in the same pass, at the same costs and ties as below; the winner's prediction
      // lands in the luma buffer.
      best = funcs->pfIntraCost16x16SadPlane(rec, rs, cache->pEncMb[0], layer->iEncStride[0], &mode,
                                             lambda, cache->pMemPredLuma);
      cache->iI16Mode = mode;
      return best + lambda;
    }
    if (satd) {
      alignas(16) int16_t scratch[32];
      best = reinterpret_cast<PikeCommon::PikeIntraCost16x16SatdFunc>(kernel)(
          rec, rs, cache->pEncMb[0], layer->iEncStride[0], &mode, lambda, scratch);
    } else {
      best = reinterpret_cast<PikeCommon::PikeIntraCost16x16SadFunc>(kernel)(
          rec, rs, cache->pEncMb[0], layer->iEncStride[0], &mode, lambda, cache->pMemPredLuma);
    }
    funcs->pfPredLumaI16x16[I16_PRED_P](cache->pMemPredChroma, rec, rs);
    const int32_t plane = static_cast<int32_t>(cost(cache->pEncMb[0], layer->iEncStride[0],
                                                    cache->pMemPredChroma, 16)) +
                          4 * lambda;
    if (plane < best) {
      best = plane;
      mode = I16_PRED_P;
      std::swap(cache->pMemPredLuma, cache->pMemPredChroma);
    } else if (satd) {
      // The SATD kernel leaves no prediction behind; the SAD kernel left its winner's.
      funcs->pfPredLumaI16x16[mode](cache->pMemPredLuma, rec, rs);
    }
    cache->iI16Mode = mode;
    return best + lambda;
  }
  const SModeList list = I16Candidates(cache->uiNeighborIntra);
  int32_t best = INT32_MAX;
  for (int32_t i = 0; i < list.count; ++i) {
    const int32_t mode = list.modes[i];
    // Predict into the spare buffer; a winner swaps it with the luma prediction.
    uint8_t* pred = best == INT32_MAX ? cache->pMemPredLuma : cache->pMemPredChroma;
    funcs->pfPredLumaI16x16[mode](pred, cache->pDecMb[0], layer->iCsStride[0]);
    const int32_t c = static_cast<int32_t>(cost(cache->pEncMb[0], layer->iEncStride[0], pred, 16)) +
                      lambda * kModeBits[kI16Standard[mode]];
    if (c < best) {
      best = c;
      cache->iI16Mode = mode;
      if (pred != cache->pMemPredLuma) std::swap(cache->pMemPredLuma, cache->pMemPredChroma);
    }
  }
  return best;
}

int32_t MdDecideChroma(const SPikeFuncPtrList* funcs, const SDqLayer* layer, SMbCache* cache,
                       int32_t lambda) {
  const PSampleCostFunc cost = funcs->pfMdCostTable[BLOCK_8x8];
  const PIntraCostKernel kernel = funcs->pfMdIntraCost[1];
  if ((cache->uiNeighborIntra & 7) == 7 && kernel != nullptr) {
    // V, H and DC in one call (penalties 2, 2 and 0 lambda; ties V, H, DC), then plane, each
    // ending with the per-mode loop's total.
    int32_t mode = C_PRED_V;
    if (kernel == funcs->pfIntraCostKernels[kIntraCostChromaSad] &&
        funcs->pfIntraCostChromaSadPlane != nullptr) {
      // Plane in the same pass; the winner's predictions land in the chroma buffer.
      const int32_t best = funcs->pfIntraCostChromaSadPlane(
          cache->pDecMb[1], layer->iCsStride[1], cache->pEncMb[1], layer->iEncStride[1], &mode,
          lambda, cache->pMemPredChroma, cache->pDecMb[2], cache->pEncMb[2]);
      cache->pBestPredIntraChroma = cache->pMemPredChroma;
      cache->iChromaMode = mode;
      return best + lambda;
    }
    alignas(16) int16_t scratch[32];
    int32_t best = reinterpret_cast<PikeCommon::PikeIntraCostChromaSatdFunc>(kernel)(
        cache->pDecMb[1], layer->iCsStride[1], cache->pEncMb[1], layer->iEncStride[1], &mode,
        lambda, scratch, cache->pDecMb[2], cache->pEncMb[2]);
    uint8_t* plane_pred = cache->pMemPredChroma + 128;
    funcs->pfPredChroma[C_PRED_P](plane_pred, cache->pDecMb[1], layer->iCsStride[1]);
    funcs->pfPredChroma[C_PRED_P](plane_pred + 64, cache->pDecMb[2], layer->iCsStride[2]);
    const int32_t plane =
        static_cast<int32_t>(cost(cache->pEncMb[1], layer->iEncStride[1], plane_pred, 8) +
                             cost(cache->pEncMb[2], layer->iEncStride[2], plane_pred + 64, 8)) +
        4 * lambda;
    if (plane < best) {
      best = plane;
      mode = C_PRED_P;
      cache->pBestPredIntraChroma = plane_pred;
    } else {
      uint8_t* pred = cache->pMemPredChroma;
      funcs->pfPredChroma[mode](pred, cache->pDecMb[1], layer->iCsStride[1]);
      funcs->pfPredChroma[mode](pred + 64, cache->pDecMb[2], layer->iCsStride[2]);
      cache->pBestPredIntraChroma = pred;
    }
    cache->iChromaMode = mode;
    return best + lambda;
  }
  const SModeList list = ChromaCandidates(cache->uiNeighborIntra);
  int32_t best = INT32_MAX;
  int32_t area = 0;
  for (int32_t i = 0; i < list.count; ++i) {
    const int32_t mode = list.modes[i];
    uint8_t* pred = cache->pMemPredChroma + 128 * area;
    funcs->pfPredChroma[mode](pred, cache->pDecMb[1], layer->iCsStride[1]);
    funcs->pfPredChroma[mode](pred + 64, cache->pDecMb[2], layer->iCsStride[2]);
    const int32_t c =
        static_cast<int32_t>(cost(cache->pEncMb[1], layer->iEncStride[1], pred, 8) +
                             cost(cache->pEncMb[2], layer->iEncStride[2], pred + 64, 8)) +
        lambda * kModeBits[kChromaStandard[mode]];
    if (c < best) {
      best = c;
      cache->iChromaMode = mode;
      cache->pBestPredIntraChroma = pred;
      area ^= 1;
    }
  }
  return best;
}

int32_t MdDecideLuma4x4Full(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache) {
  return DecideLuma4x4(ctx, md, mb, cache, false);
}

int32_t MdDecideLuma4x4Tree(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache) {
  return DecideLuma4x4(ctx, md, mb, cache, true);
}

void MdTryLuma4x4Full(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache) {
  const int32_t cost = MdDecideLuma4x4Full(ctx, md, mb, cache);
  if (cost < md->iLumaCostBest) {
    mb->uiMbType = MB_TYPE_INTRA4x4;
    md->iLumaCostBest = cost;
  }
}

void MdTryLuma4x4Tree(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache) {
  if (!MdIntraTextureGate(ctx, cache->pEncMb[0], ctx->pCurDq->iEncStride[0])) return;
  const int32_t cost = MdDecideLuma4x4Tree(ctx, md, mb, cache);
  if (cost < md->iLumaCostBest) {
    mb->uiMbType = MB_TYPE_INTRA4x4;
    md->iLumaCostBest = cost;
  }
}

void MdFinishIntraMb(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache) {
  ctx->pFuncList->pfMdLumaI4x4(ctx, md, mb, cache);
  MdCodeIntraMb(ctx, md, mb, cache);
}

void MdCodeIntraMb(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache) {
  if (mb->uiMbType == MB_TYPE_INTRA16x16) {
    // A 4x4 trial that lost may have set luma pattern bits and written its blocks.
    mb->uiCbp &= 0x30;
    EncodeLumaI16x16(ctx, mb, cache);
    mb->uiI16PredMode = static_cast<uint8_t>(cache->iI16Mode);
  }
  md->iChromaCost = MdDecideChroma(ctx->pFuncList, ctx->pCurDq, cache, md->iMdLambda);
  EncodeIntraChroma(ctx, mb, cache);
  mb->uiChromaPredMode = static_cast<uint8_t>(cache->iChromaMode);
  *mb->pSadCost = 0;
}

void MdDecideIntraMb(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache) {
  md->iLumaCostBest = MdDecideLuma16x16(ctx->pFuncList, ctx->pCurDq, cache, md->iMdLambda);
  mb->uiMbType = MB_TYPE_INTRA16x16;
  MdFinishIntraMb(ctx, md, mb, cache);
}

}  // namespace PikeEnc
