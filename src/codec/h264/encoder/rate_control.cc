#include "codec/h264/encoder/rate_control.h"

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {
namespace {

constexpr char kTemporalTag[] = "pPikeSvcRc->pTemporalOverRc";

}  // namespace

void PikeRcInitLayers(SPikeEncoderContext* ctx, int32_t rc_mode) {
  if (ctx->pPikeSvcRc == nullptr) return;
  for (int32_t d = 0; d < ctx->pSvcParam->iSpatialLayerNum; ++d) {
    SPikeSvcRc& rc = ctx->pPikeSvcRc[d];
    rc.iRcMode = rc_mode;
    rc.iMinQp = ctx->pSvcParam->iMinQp;
    rc.iMaxQp = ctx->pSvcParam->iMaxQp;
  }
}

void PikeRcFreeLayers(SPikeEncoderContext* ctx) {
  if (ctx->pPikeSvcRc == nullptr) return;
  for (int32_t d = 0; d < ctx->pSvcParam->iSpatialLayerNum; ++d) {
    SPikeSvcRc& rc = ctx->pPikeSvcRc[d];
    if (rc.pTemporalOverRc != nullptr) ctx->pMemAlign->PikeFree(rc.pTemporalOverRc, kTemporalTag);
    rc.pTemporalOverRc = nullptr;
  }
}

}  // namespace PikeEnc
