// Complexity analysis for rate control. Method 9 (camera) derives the frame complexity and
// per-group complexities from the variance and activity analysis, optionally leaving out
// background macroblocks; method 10 (screen) measures the pictures itself: per macroblock the
// cheapest of vertical and horizontal intra prediction and (inter pictures) the co-located or
// scroll-displaced reference block, summed per group of macroblock rows and over the picture.
// Both run under the framework's mutex.
#ifndef CODEC_H264_PROCESSING_COMPLEXITY_ANALYSIS_H_
#define CODEC_H264_PROCESSING_COMPLEXITY_ANALYSIS_H_

#include <cstdint>

#include "codec/h264/common/block_difference.h"
#include "codec/h264/common/intra_pred.h"
#include "codec/h264/processing/vaa_calculation.h"

namespace DudoZE {

enum : int32_t {
  VP_COMPLEXITY_FRAME_SAD = 0,
  VP_COMPLEXITY_GROUP_SAD = -1,
  VP_COMPLEXITY_GROUP_VARIANCE = -2,
};

struct VpComplexityParam {
  int32_t iComplexityAnalysisMode = VP_COMPLEXITY_FRAME_SAD;
  int32_t iCalcBgd = 0;
  int32_t iMbNumInGom = 0;                    // macroblocks per group
  int64_t iFrameComplexity = 0;               // output
  int32_t* pGomComplexity = nullptr;          // output, one per group
  int32_t* pGomForegroundBlockNum = nullptr;  // incremented, never cleared
  int8_t* pBackgroundMbFlag = nullptr;
  uint32_t* uiRefMbType = nullptr;
  VpVaaResult* pCalcResult = nullptr;
};

struct VpComplexityScreenParam {
  int32_t iGomRowsNum = 0;            // macroblock rows per group, > 0
  int32_t* pGomComplexity = nullptr;  // output, one per group
  int32_t iGomNum = 0;                // output
  int64_t iFrameComplexity = 0;       // output
  int32_t iIdrFlag = 0;               // non-zero: intra-only analysis
  VpScrollInfo sScrollResult;
};

class CComplexityAnalysis : public IStrategy {
 public:
  explicit CComplexityAnalysis(uint32_t cpu_flags);
  VpResult Set(int32_t type, void* param) override;  // -2 for null
  VpResult Get(int32_t type, void* param) override;  // -2 for null; the frame complexity
  // -2 for an unknown mode, before a Set with an analysis result, or a group size <= 0 where
  // one is needed; else 0.
  VpResult Process(int32_t type, VpPixelMap* src, VpPixelMap* ref) override;

 private:
  bool IsBackground(int32_t mb) const;
  void FrameSad(int32_t mbs);
  void GroupSad(int32_t mbs);
  void GroupVariance(int32_t mb_width, int32_t mbs);

  VpComplexityParam m_sParam;
};

class CComplexityAnalysisScreen : public IStrategy {
 public:
  explicit CComplexityAnalysisScreen(uint32_t cpu_flags);
  VpResult Set(int32_t type, void* param) override;  // -2 for null
  VpResult Get(int32_t type, void* param) override;  // -2 for null
  // -2 when group rows <= 0, without a group array, or (inter) without a reference; else 0.
  VpResult Process(int32_t type, VpPixelMap* src, VpPixelMap* ref) override;

 private:
  PikeCommon::PikeBlockSadFunc m_pfSad = nullptr;
  PikeCommon::PikeIntraPredFunc m_pfPredV = nullptr;
  PikeCommon::PikeIntraPredFunc m_pfPredH = nullptr;
  VpComplexityScreenParam m_sParam;
};

}  // namespace DudoZE

#endif  // CODEC_H264_PROCESSING_COMPLEXITY_ANALYSIS_H_
