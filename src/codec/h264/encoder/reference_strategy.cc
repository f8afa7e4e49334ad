#include "codec/h264/encoder/reference_strategy.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/expand_picture.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/param_sets.h"
#include "codec/h264/encoder/picture.h"

namespace PikeEnc {
namespace {

void ResetPicture(SPicture* pic) {
  pic->iPoc = pic->iFrameNum = pic->iMarkFrameNum = pic->iLongTermPicNum = -1;
  pic->uiSpatialId = pic->uiTemporalId = 255;
  pic->uiRecieveConfirmed = 2;
  pic->bUsedAsRef = pic->bIsLongRef = pic->bSubPelReady = false;
}

}  // namespace

void ResetLtrState(SLTRState* ltr) {
  memset(ltr, 0, sizeof(*ltr));
  ltr->uiLtrMarkState = LTR_MARK_STATE_NO_FEEDBACK;
  ltr->iLtrMarkFbFrameNum = -1;
  ltr->iLastCorFrameNumDec = -1;
  ltr->iCurFrameNumInDec = -1;
}

void CPikeReference_TemporalLayer::PickNextReconBuffer() {
  SRefList* list = ctx_->ppRefPicListExt[ctx_->uiDependencyId];
  const int32_t pool = ctx_->pSvcParam->iNumRefFrame + 1;
  SPicture* next = nullptr;
  for (int32_t i = 0; i < pool && next == nullptr; ++i) {
    if (list->pRef[i] != nullptr && !list->pRef[i]->bUsedAsRef) next = list->pRef[i];
  }
  if (next == nullptr && list->uiShortTermCount > 0) {
    next = list->pShortTermList[--list->uiShortTermCount];
    list->pShortTermList[list->uiShortTermCount] = nullptr;
    ResetPicture(next);
  }
  if (next == nullptr) next = list->pRef[0];
  next->bSubPelReady = false;
  list->pNextRecBuffer = next;
  ctx_->pReconPic = next;
}

bool CPikeReference_TemporalLayer::BuildRefList(int32_t /*poc*/) {
  ctx_->iNumRef0 = 0;
  for (SPicture*& ref : ctx_->pRefList0) ref = nullptr;
  SRefList* list = ctx_->ppRefPicListExt[ctx_->uiDependencyId];
  if (ctx_->eSliceType == I_SLICE) {
    for (SPicture* pic : list->pRef) {
      if (pic != nullptr && pic != ctx_->pReconPic) ResetPicture(pic);
    }
    for (int32_t i = 0; i <= MAX_REF_PIC_COUNT; ++i) {
      list->pShortTermList[i] = nullptr;
      list->pLongRefList[i] = nullptr;
    }
    list->uiShortTermCount = 0;
    list->uiLongRefCount = 0;
    if (ctx_->pLtr != nullptr) ResetLtrState(&ctx_->pLtr[ctx_->uiDependencyId]);
    return true;
  }
  const SLayerParamInternal& state = ctx_->pSvcParam->sLayerInternals[ctx_->uiDependencyId];
  for (int32_t i = 0; i < list->uiShortTermCount; ++i) {
    SPicture* pic = list->pShortTermList[i];
    if (pic == nullptr || !pic->bUsedAsRef || pic->iPoc < 0 ||
        pic->uiTemporalId > ctx_->uiTemporalId) {
      continue;
    }
    PikeCommon::PikeLog(LogOf(&ctx_->sLogCtx), PikeCommon::kPikeLogDetail,
                        "PikeBuildRefList pCtx->uiTemporalId = %d,pRef->iFrameNum = %d, delta "
                        "frameNum=%d, pRef->uiTemporalId = %d",
                        ctx_->uiTemporalId, pic->iFrameNum, state.iFrameNum - pic->iFrameNum,
                        pic->uiTemporalId);
    ctx_->pRefList0[0] = pic;
    ctx_->iNumRef0 = 1;
    break;
  }
  ctx_->iNumRef0 =
      static_cast<uint8_t>(std::min<int32_t>(ctx_->iNumRef0, ctx_->pSvcParam->iNumRefFrame));
  return ctx_->iNumRef0 > 0;
}

bool CPikeReference_TemporalLayer::UpdateRefList() {
  SRefList* list = ctx_->ppRefPicListExt[ctx_->uiDependencyId];
  SPicture* rec = ctx_->pReconPic;
  if (list == nullptr || rec == nullptr || list->pRef[0] == nullptr) return false;
  const SPikeSvcCodingParam* param = ctx_->pSvcParam;
  const SLayerParamInternal& state = param->sLayerInternals[ctx_->uiDependencyId];
  // Only the top layer of several is never referenced: with one temporal layer every frame is
  // in the "highest" layer and must still be padded, or vectors into the margin would read
  // other samples than the decoder's.
  const bool top_layer =
      state.iHighestTemporalId > 0 && ctx_->uiTemporalId == state.iHighestTemporalId;
  if (!top_layer || param->bDumpRecon) {
    const SPikeFuncPtrList* funcs = ctx_->pFuncList;
    const SDqLayer* layer = ctx_->pCurDq;
    PikeCommon::ExpandReferencingPicture(rec->pData, 16 * layer->iMbWidth, 16 * layer->iMbHeight,
                                         rec->iLineSize, funcs->sExpandPicFunc.LumaExpander,
                                         &funcs->sExpandPicFunc.ChromaExpanders);
  }
  if (param->iSubPelRefine > 1 && !top_layer && rec->pSubPelBuf != nullptr &&
      ctx_->pScratchBuf != nullptr) {
    ExpandRefPicSubPel(ctx_, rec);
    rec->bSubPelReady = true;
  }
  rec->bUsedAsRef = true;
  rec->bIsLongRef = false;
  rec->uiRecieveConfirmed = 0;
  rec->iFrameNum = state.iFrameNum;
  rec->iMarkFrameNum = state.iFrameNum;
  rec->iPoc = state.iPoc;
  rec->uiTemporalId = ctx_->uiTemporalId;
  rec->uiSpatialId = ctx_->uiDependencyId;
  const int32_t count = std::min<int32_t>(list->uiShortTermCount, MAX_REF_PIC_COUNT);
  for (int32_t i = count; i > 0; --i) list->pShortTermList[i] = list->pShortTermList[i - 1];
  list->pShortTermList[0] = rec;
  list->uiShortTermCount = static_cast<uint8_t>(count + 1);
  return true;
}

void PikeUpdateRefSyntax(SPikeEncoderContext* ctx, int32_t /*poc*/, int32_t frame_type) {
  SDqLayer* layer = ctx->pCurDq;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const SLayerParamInternal& state = param->sLayerInternals[ctx->uiDependencyId];
  const SPicture* ref = ctx->iNumRef0 > 0 ? ctx->pRefList0[0] : nullptr;
  const int32_t max_frame_num = 1 << layer->sLayerSps->iLog2FrameNumRange;
  int32_t abs_diff = 0;
  if (ref != nullptr) {
    abs_diff = state.iFrameNum - ref->iFrameNum - 1;
    if (abs_diff < 0) {
      PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogInfo,
                          "PikeUpdateRefSyntax():::uiAbsDiffPicNumMinus1:%d", abs_diff);
      abs_diff += max_frame_num;
      PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogInfo,
                          "PikeUpdateRefSyntax():::uiAbsDiffPicNumMinus1< 0, update as:%d",
                          abs_diff);
    }
  }
  const SLTRState* ltr = ctx->pLtr != nullptr ? &ctx->pLtr[ctx->uiDependencyId] : nullptr;
  const bool lossless_screen = param->iUsageType == SCREEN_CONTENT_REAL_TIME &&
                               param->bIsLosslessLink && !param->bEncInitiativeLTR;
  for (int32_t t = 0; t < MAX_THREADS_NUM; ++t) {
    const SSliceThreadInfo& info = layer->sSliceBufferInfo[t];
    for (int32_t i = 0; i < info.iListCapacity && info.pSliceBuffer != nullptr; ++i) {
      SSliceHeader& h = info.pSliceBuffer[i].sSliceHeader;
      h.uiRefCount = ctx->iNumRef0;
      SReorderingSyntax* entries = h.sRefReordering.sEntries;
      int32_t n = 0;
      if (ref != nullptr) {
        if (ref->bIsLongRef && param->bEnableLongTermReference) {
          entries[n].uiReorderingOfPicNumsIdc = 2;
          entries[n++].iLongTermPicNum = static_cast<uint32_t>(ref->iLongTermPicNum);
        } else {
          entries[n].uiReorderingOfPicNumsIdc = 0;
          entries[n++].uiAbsDiffPicNumMinus1 = static_cast<uint32_t>(abs_diff);
        }
      }
      entries[n].uiReorderingOfPicNumsIdc = 3;
      SRefPicMarking& m = h.sRefMarking;
      if (frame_type == videoFrameTypeIDR) {
        m.bNoOutputOfPriorPicsFlag = false;
        m.bLongTermRefFlag = param->bEnableLongTermReference;
      } else if (param->bEnableLongTermReference) {
        m.bAdaptiveRefPicMarkingModeFlag =
            lossless_screen ? true : (ltr != nullptr && ltr->bMarkCurAsLtr);
      } else {
        m.bAdaptiveRefPicMarkingModeFlag = false;
      }
    }
  }
}

IPikeReferenceStrategy* MakeReferenceStrategy(SPikeEncoderContext* ctx, int32_t /*usage_type*/,
                                              bool /*lossless_ltr*/) {
  return new (std::nothrow) CPikeReference_TemporalLayer(ctx);
}

}  // namespace PikeEnc
