/*
 * Decides and codes one P-slice macroblock with help from the co-located macroblock one spatial
 * layer down. The entry function turns that macroblock's motion into search starts, then passes
 * its type to the core. The core tries the cheap outcomes first: the background check, then skip,
 * and only then intra 16x16 or a motion search. Costs, predictions and start vectors travel
 * between the steps in md, so each must be written before the step that uses it.
 */
#include "codec/h264/encoder/enhancement_decision.h"

#include <algorithm>
#include <climits>

#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/inter_mode_decision.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/md_helpers.h"
#include "codec/h264/encoder/mode_decision.h"
#include "codec/h264/encoder/picture.h"

namespace PikeEnc {
namespace {

// Intra types, the inter-layer intra type (0x400) included.
constexpr uint32_t kIntraTypeMask = 0x400 | 0x207;

bool IsIntra(uint32_t type) { return (type & kIntraTypeMask) != 0; }

// The skip test runs with bSccOpt, when the reference is a P picture whose co-located MB was
// skipped, or when a neighbour was skipped.
bool TrySkipIfPlausible(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb,
                        bool any_skipped) {
  const SPicture* ref = cache->pRefPic;
  const bool colocated_skip =
      cache->uiRefMbType == MB_TYPE_SKIP || cache->uiRefMbType == MB_TYPE_BACKGROUND;
  if (!ctx->pSvcParam->bSccOpt && !(ref->iPictureType == P_SLICE && colocated_skip) &&
      !any_skipped) {
    return false;
  }
  PredictSkipSad(ctx, cache->iRefIndexCache, cache->uiNeighborSkip, cache->iSadCostSkip, 0,
                 &md->iSkipSadPrediction);
  return MdTrySkip(ctx, md, mb, cache, false);
}

}  // namespace

void MdDecideEnhancementMb(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb) {
  const SDqLayer* lower = ctx->pCurDq->pRefLayer;
  // The layer below is at most half the size: clamp in case it is not exactly half.
  const int32_t lx = std::min(mb->iMbX / 2, lower->iMbWidth - 1);
  const int32_t ly = std::min(mb->iMbY / 2, lower->iMbHeight - 1);
  const SMB& below = lower->sMbDataP[ly * lower->iMbWidth + lx];
  if (!IsIntra(below.uiMbType)) {
    // The top-left 4x4 block of the quadrant of the lower MB that covers this MB.
    const SMVUnitXY mv = below.sMv[8 * (mb->iMbY & 1) + 2 * (mb->iMbX & 1)];
    // Twice the width and height means twice the displacement: (-3, 6) below becomes (-6, 12)
    // here.
    const SMVUnitXY start = {static_cast<int16_t>(2 * mv.iMvX), static_cast<int16_t>(2 * mv.iMvY)};
    for (int32_t i = kMe16x16; i < kMeSub; ++i) md->sMe[i].sMvStart = start;
  }
  MdDecideEnhancementMbCore(ctx, md, cache, mb, below.uiMbType);
}

void MdDecideEnhancementMbCore(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache,
                               SMB* mb, uint32_t lower_type) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  SDqLayer* layer = ctx->pCurDq;
  const int32_t w = layer->iMbWidth;
  // The availability bit is tested first, so the record of an unavailable neighbour is not read.
  auto skipped = [&](uint8_t bit, int32_t offset) {
    return (mb->uiNeighborAvail & bit) != 0 && (mb + offset)->uiMbType == MB_TYPE_SKIP;
  };
  const bool left = skipped(LEFT_MB_POS, -1);
  const bool top = skipped(TOP_MB_POS, -w);
  const bool top_right = skipped(TOPRIGHT_MB_POS, -w + 1);
  const bool any_skipped = left || top || top_right || skipped(TOPLEFT_MB_POS, -w - 1);
  bool all_skipped = left && top && top_right;

  MdStartInterDecision(md, mb);
  SSlice* slice = reinterpret_cast<SSlice*>(cache);  // the MB cache starts the slice record
  // True ends the decision for this MB. The hook gets all_skipped by address and can change it, so
  // the test of that flag has to come later.
  if (funcs->pfMdBackgroundCheck != nullptr &&
      funcs->pfMdBackgroundCheck(ctx, md, slice, mb, cache, &all_skipped)) {
    return;
  }
  const bool skip = TrySkipIfPlausible(ctx, md, cache, mb, any_skipped);
  if (skip && all_skipped) {
    MdCodeAsSkip(ctx, cache, mb);
    return;
  }
  if (IsIntra(lower_type)) {
    const int32_t c16 = MdDecideLuma16x16(funcs, layer, cache, md->iMdLambda);
    // If the skip test failed, intra wins at any cost. Otherwise it must be strictly cheaper: 900
    // against 900 stays skip.
    if (!skip || c16 < md->iLumaCostBest) {
      mb->uiMbType = MB_TYPE_INTRA16x16;
      md->iLumaCostBest = c16;
      MdFinishIntraMb(ctx, md, mb, cache);
    } else {
      MdCodeAsSkip(ctx, cache, mb);
    }
    return;
  }
  // A passed skip test spares the 16x16 search, and the final step learns of it through its skip
  // argument.
  if (!skip) {
    PredictNeighbourSad(cache->iRefIndexCache, cache->iSadCost, 0, &md->iSadPrediction);
    md->iLumaCostBest = MdSearch16x16(ctx, md, cache, mb);
    mb->uiMbType = MB_TYPE_16x16;
  }
  MdDecideAfterMotion(ctx, md, cache, mb, skip);
}

PMdMacroblockFunc MdMacroblockOfLayer(const SPikeEncoderContext* ctx, const SDqLayer* layer) {
  const bool top = layer->uiDependencyId + 1 == ctx->pSvcParam->iSpatialLayerNum;
  return top && layer->pRefLayer != nullptr ? MdDecideEnhancementMb : MdDecideInterMb;
}

}  // namespace PikeEnc
