#include "codec/h264/encoder/rate_control.h"

#include <algorithm>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/coding_param.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/pre_process.h"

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
  PikeRcInitFuncPointers(ctx, rc_mode);
}

int64_t RcNextTimestamp(int64_t input_ts, int64_t last_ts, float frame_rate) {
  if (input_ts <= last_ts || (input_ts == 0 && last_ts != -1)) {
    return last_ts + static_cast<int32_t>(1000.0 / frame_rate);
  }
  return input_ts;
}

void PikeRcInitFuncPointers(SPikeEncoderContext* ctx, int32_t rc_mode) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  if (funcs == nullptr) return;
  funcs->pfRcPictureInit = nullptr;
  funcs->pfRcPictureInfoUpdate = nullptr;
  funcs->pfRcMbInit = nullptr;
  funcs->pfRcMbInfoUpdate = nullptr;
  if (rc_mode == RC_OFF_MODE) {
    funcs->pfRcPictureInit = RcPictureInitDisable;
    funcs->pfRcMbInit = RcMbInitDisable;
  }
}

void RcPictureInitDisable(SPikeEncoderContext* ctx, int64_t /*timestamp*/) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SPikeSvcRc& rc = ctx->pPikeSvcRc[ctx->uiDependencyId];
  int32_t qp = param->sSpatialLayers[ctx->uiDependencyId].iDLayerQp;
  if (param->iLog2GopSize != 0) {
    const int32_t t = ctx->uiTemporalId;
    qp = t > 0 ? qp - param->iLog2GopSize + t : qp - param->iLog2GopSize - 2;
    if (qp > 51) qp = 51;
    if (qp <= 0) qp = 1;
  }
  if (param->bEnableAdaptiveQuant && ctx->eSliceType == P_SLICE) {
    // The frame's average adaptive-quantisation offset lowers the P frame's QP.
    const float offset = ctx->pVaa != nullptr ? ctx->pVaa->sAdaptiveQuantParam.fMeanDeltaQp : 0.0f;
    qp = std::clamp(static_cast<int32_t>((100.0f * qp - 100.0f * offset) / 100.0f), param->iMinQp,
                    param->iMaxQp);
  } else {
    qp = std::clamp(qp, 0, 51);
  }
  ctx->iGlobalQp = qp;
  rc.iAvgQp = qp;
}

void RcMbInitDisable(SPikeEncoderContext* ctx, SMB* mb, SSlice* slice) {
  ctx->pPikeSvcRc[ctx->uiDependencyId].iMbStartBits = ctx->pFuncList->pfSliceBitPosition(slice);
  mb->uiLumaQp = static_cast<uint8_t>(std::clamp(ctx->iGlobalQp, 0, 51));
  mb->uiChromaQp = ChromaQpOf(mb->uiLumaQp, ctx->pSvcParam->iChromaQpOffset);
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
