#include "codec/h264/encoder/coding_param.h"

#include <algorithm>

namespace PikeEnc {

void UpdateGopSettings(SPikeSvcCodingParam* param) {
  const int32_t layers = std::clamp(param->iTemporalLayerNum, 1, MAX_TEMPORAL_LAYER_NUM);
  param->uiGopSize = 1u << (layers - 1);
  param->iLog2GopSize = static_cast<int8_t>(layers - 1);
}

}  // namespace PikeEnc
