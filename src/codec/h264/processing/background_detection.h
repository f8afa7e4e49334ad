// Background detection (method 7): marks each complete macroblock of the current picture as
// background (1) or not (0) in the caller's map, from the 8x8 statistics that the variance and
// activity analysis has just computed for the same picture pair, refined once in raster order by
// the four neighbours and, next to moving macroblocks, by the chroma samples along shared edges.
// Runs under the framework's mutex; the unit array grows only.
#ifndef CODEC_H264_PROCESSING_BACKGROUND_DETECTION_H_
#define CODEC_H264_PROCESSING_BACKGROUND_DETECTION_H_

#include <cstdint>

#include "codec/h264/processing/vaa_calculation.h"

namespace DudoZE {

struct VpBackgroundParam {
  int8_t* pBackgroundMbFlag = nullptr;  // rows of (width + 15) / 16 bytes
  VpVaaResult* pCalcRes = nullptr;
};

struct VpBackgroundUnit {
  int32_t iBackgroundFlag = 0;
  int32_t iSAD = 0;
  int32_t iSD = 0;   // |sum of the signed differences|
  int32_t iMAD = 0;  // largest quadrant maximum difference
  int32_t iMinSubMad = 0;
  int32_t iMaxDiffSubSd = 0;  // spread of the quadrant difference sums
};

class CBackgroundDetection : public IStrategy {
 public:
  explicit CBackgroundDetection(uint32_t cpu_flags);
  ~CBackgroundDetection() override;
  VpResult Set(int32_t type, void* param) override;  // -2 for null
  // 0; -2 when the unit array cannot be allocated, before a Set, or without the planes.
  VpResult Process(int32_t type, VpPixelMap* src, VpPixelMap* ref) override;

 private:
  void ComputeUnits();
  void Refine();
  bool TextureOk(const VpBackgroundUnit& u, const VpBackgroundUnit* const n[4]) const;
  bool ChromaEdgeDiffers(int32_t i, int32_t j, const VpBackgroundUnit* const n[4]) const;

  const uint8_t* m_pCur[3] = {};
  const uint8_t* m_pRef[3] = {};
  int32_t m_iWidth = 0;
  int32_t m_iHeight = 0;
  int32_t m_iCurStride[3] = {};
  int32_t m_iRefStride[3] = {};
  int32_t m_iMbWidth = 0;  // complete macroblocks per row
  int32_t m_iMbHeight = 0;
  VpBackgroundUnit* m_pUnits = nullptr;
  VpBackgroundParam m_sParam;
  int64_t m_iAllocatedArea = 0;
};

}  // namespace DudoZE

#endif  // CODEC_H264_PROCESSING_BACKGROUND_DETECTION_H_
