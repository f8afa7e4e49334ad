// Adaptive quantisation (method 8): turns the per-macroblock luma sums of the variance and
// activity analysis into per-macroblock weights (the variance ratio to the picture's geometric
// mean, clamped to [0.3, 3.0], and half of it) and, when intra costs were computed, into
// single-picture propagation offsets smoothed over 2x2 groups. Reads no pixels: the picture gives
// only its size. Runs under the framework's mutex.
#ifndef CODEC_H264_PROCESSING_ADAPTIVE_QUANTIZATION_H_
#define CODEC_H264_PROCESSING_ADAPTIVE_QUANTIZATION_H_

#include <cstdint>

#include "codec/h264/processing/vaa_calculation.h"

namespace DudoZE {

struct VpAdaptiveQuantParam {
  int64_t iReserved = 0;
  VpVaaResult* pCalcResult = nullptr;
  VpMotionTextureUnit* pMotionTextureUnit = nullptr;  // one per macroblock
  int8_t* pMotionTextureIndexToDeltaQp = nullptr;     // the encoder's; not read
  float fMeanDeltaQp = 0.0f;                          // output
};

class CAdaptiveQuantization : public IStrategy {
 public:
  explicit CAdaptiveQuantization(uint32_t cpu_flags);
  VpResult Set(int32_t type, void* param) override;  // -2 for null
  VpResult Get(int32_t type, void* param) override;  // -2 for null; hands fMeanDeltaQp back
  // 0; -2 before a Set with an analysis result and a unit array.
  VpResult Process(int32_t type, VpPixelMap* src, VpPixelMap* ref) override;

 private:
  void PropagationOffsets(int32_t mb_width, int32_t mb_height);

  PSampleVarianceFunc m_pfVar = nullptr;
  VpAdaptiveQuantParam m_sParam;
};

}  // namespace DudoZE

#endif  // CODEC_H264_PROCESSING_ADAPTIVE_QUANTIZATION_H_
