#include "codec/h264/encoder/reference_strategy.h"

#include <cstring>
#include <new>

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

IPikeReferenceStrategy* MakeReferenceStrategy(SPikeEncoderContext* ctx, int32_t /*usage_type*/,
                                              bool /*lossless_ltr*/) {
  return new (std::nothrow) CPikeReference_TemporalLayer(ctx);
}

}  // namespace PikeEnc
