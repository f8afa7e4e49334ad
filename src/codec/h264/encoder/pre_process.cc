#include "codec/h264/encoder/pre_process.h"

#include <algorithm>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/encoder/picture.h"

namespace PikeEnc {

int32_t CPikePreProcess::AllocPicturePools(SPikeEncoderContext* ctx,
                                           const SPikeSvcCodingParam* param) {
  for (int32_t i = 0; i < param->iSpatialLayerNum; ++i) {
    const SSpatialLayerSetting& layer = param->sSpatialLayers[i];
    if (ctx->sLogCtx.pCodecInstance != nullptr) {
      PikeCommon::PikeLog(ctx->sLogCtx.pCodecInstance->log_context(), PikeCommon::kPikeLogWarning,
                          "bEnableMemRed=%d", param->bEnableMemRed);
    }
    const int32_t base = std::max<int32_t>(param->sLayerInternals[i].iHighestTemporalId, 1) +
                         (param->bEnableMemRed ? 0 : 1) + 1;
    // The pool array holds 17 pictures; a larger count would write past it.
    const int32_t size = std::min(base + param->iLTRRefNum, kMaxSpatialPicPool);
    m_uiPoolSize[i] = static_cast<uint8_t>(size);
    for (int32_t j = 0; j < size; ++j) {
      m_pSpatialPic[i][j] =
          AllocPicture(ctx->pMemAlign, layer.iVideoWidth, layer.iVideoHeight, false, 0, false);
      if (m_pSpatialPic[i][j] == nullptr) return 1;
    }
    m_uiCurIndex[i] = static_cast<uint8_t>(IsScreen() ? 1 : base);
  }
  return 0;
}

void CPikePreProcess::FreePicturePools(SPikeEncoderContext* ctx) {
  for (int32_t i = 0; i < MAX_SPATIAL_LAYER_NUM; ++i) {
    for (SPicture*& pic : m_pSpatialPic[i]) FreePicture(ctx->pMemAlign, &pic);
    m_uiCurIndex[i] = 0;
  }
}

}  // namespace PikeEnc
