#include "codec/h264/encoder/coding_param.h"

#include <algorithm>
#include <cmath>

#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {

void UpdateGopSettings(SPikeSvcCodingParam* param) {
  const int32_t layers = std::clamp(param->iTemporalLayerNum, 1, MAX_TEMPORAL_LAYER_NUM);
  param->uiGopSize = 1u << (layers - 1);
  param->iLog2GopSize = static_cast<int8_t>(layers - 1);
}

int32_t DetermineTemporalSettings(SPikeSvcCodingParam* param) {
  int32_t d = 0;  // log2 of the GOP size
  for (uint32_t g = param->uiGopSize >> 1; g != 0; g >>= 1) ++d;
  // The map has 17 entries: a longer GOP would index past it.
  if (param->uiGopSize >= static_cast<uint32_t>(kCodingIdxTableSize))
    return ENC_RETURN_INVALIDINPUT;
  const double kLog10Of2 = 0.30102999566398120;
  for (int32_t i = 0; i < param->iSpatialLayerNum && i < MAX_SPATIAL_LAYER_NUM; ++i) {
    SLayerParamInternal& layer = param->sLayerInternals[i];
    // Rates of 0 or below have no logarithm.
    if (layer.fInputFrameRate <= 0 || layer.fOutputFrameRate <= 0 || param->fMaxFrameRate <= 0) {
      return ENC_RETURN_INVALIDINPUT;
    }
    const double x1 =
        std::log10(static_cast<double>(layer.fInputFrameRate) / layer.fOutputFrameRate) / kLog10Of2;
    const double x2 =
        std::log10(static_cast<double>(param->fMaxFrameRate) / layer.fInputFrameRate) / kLog10Of2;
    const int32_t r = static_cast<int32_t>(std::floor(x1 + 0.5));
    const int32_t s = static_cast<int32_t>(std::floor(x2 + 0.5));
    if (std::fabs(x1 - r) >= 0.0001 || std::fabs(x2 - s) >= 0.0001) {
      return ENC_RETURN_INVALIDINPUT;
    }
    // Skipped levels at or past 31 bits would shift out of range; they leave no frame anyway.
    if (r < 0 || s < 0 || d - r - s < 0) return ENC_RETURN_INVALIDINPUT;

    std::fill_n(layer.uiCodingIdx2TemporalId, kCodingIdxTableSize, kNoFrameAtCodingIdx);
    const uint32_t mask = (1u << (r + s)) - 1;
    int8_t highest = 0;
    for (uint32_t f = 0; f <= param->uiGopSize; ++f) {
      if ((f & mask) != 0) continue;
      // Dyadic GOP: D minus the trailing zero bits of f; 0 at both ends.
      const int32_t tid = (f == 0 || f == (1u << d)) ? 0 : d - __builtin_ctz(f);
      layer.uiCodingIdx2TemporalId[f] = static_cast<uint8_t>(tid);
      highest = std::max<int8_t>(highest, static_cast<int8_t>(tid));
    }
    layer.iHighestTemporalId = highest;
    layer.iTemporalResolution = r + s;
    layer.iDecompositionStages = d - r - s;
  }
  param->iLog2GopSize = static_cast<int8_t>(d);
  return ENC_RETURN_SUCCESS;
}

}  // namespace PikeEnc
