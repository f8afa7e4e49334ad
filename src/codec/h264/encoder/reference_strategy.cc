#include "codec/h264/encoder/reference_strategy.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/h264/encoder/coding_param.h"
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
  if (ctx_->eSliceType != I_SLICE) return false;  // P lists come with inter coding
  SRefList* list = ctx_->ppRefPicListExt[ctx_->uiDependencyId];
  for (SPicture* pic : list->pRef) {
    if (pic != nullptr && pic != ctx_->pReconPic) ResetPicture(pic);
  }
  for (int32_t i = 0; i <= MAX_REF_PIC_COUNT; ++i) {
    list->pShortTermList[i] = nullptr;
    list->pLongRefList[i] = nullptr;
  }
  list->uiShortTermCount = 0;
  list->uiLongRefCount = 0;
  return true;
}

bool CPikeReference_TemporalLayer::UpdateRefList() {
  SRefList* list = ctx_->ppRefPicListExt[ctx_->uiDependencyId];
  SPicture* rec = ctx_->pReconPic;
  if (rec == nullptr) return false;
  const SLayerParamInternal& state = ctx_->pSvcParam->sLayerInternals[ctx_->uiDependencyId];
  rec->bUsedAsRef = true;
  rec->bIsLongRef = false;
  rec->iFrameNum = state.iFrameNum;
  rec->iMarkFrameNum = state.iFrameNum;
  rec->uiTemporalId = ctx_->uiTemporalId;
  rec->uiSpatialId = ctx_->uiDependencyId;
  const int32_t count = std::min<int32_t>(list->uiShortTermCount, MAX_REF_PIC_COUNT);
  for (int32_t i = count; i > 0; --i) list->pShortTermList[i] = list->pShortTermList[i - 1];
  list->pShortTermList[0] = rec;
  list->uiShortTermCount = static_cast<uint8_t>(count + 1);
  return true;
}

IPikeReferenceStrategy* MakeReferenceStrategy(SPikeEncoderContext* ctx, int32_t /*usage_type*/,
                                              bool /*lossless_ltr*/) {
  return new (std::nothrow) CPikeReference_TemporalLayer(ctx);
}

}  // namespace PikeEnc
