// Variance and activity analysis (method 6): compares the current luma plane with the reference
// one macroblock by macroblock and fills the caller's arrays with 8x8 SADs and the picture SAD,
// and on request per-macroblock sums, sums of squares and SSDs, per-8x8 signed difference sums and
// largest differences, and cheap intra costs. Only complete macroblocks are analysed (width / 16
// per row); pictures below 16 in either direction give iFrameSad 0 and touch no array.
// Runs under the framework's mutex; keeps no state but the switches and the result record.
#ifndef CODEC_H264_PROCESSING_VAA_CALCULATION_H_
#define CODEC_H264_PROCESSING_VAA_CALCULATION_H_

#include <cstdint>

#include "codec/h264/common/block_difference.h"
#include "codec/h264/common/intra_pred.h"
#include "codec/h264/processing/vp_frame_work.h"

namespace DudoZE {

// Caller-owned analysis record; the encoder keeps it per picture and adaptive quantisation works
// on the same record. Arrays hold one entry per macroblock, or four (8x8 quadrants in raster
// order) where said.
struct VpVaaResult {
  uint8_t* pCurLuma = nullptr;  // written by Process
  uint8_t* pRefLuma = nullptr;  // written by Process
  int32_t* sad8x8 = nullptr;    // four per MB
  int32_t* pSsd16x16 = nullptr;
  int32_t* pSum16x16 = nullptr;
  int32_t* pSumOfSquare16x16 = nullptr;
  int32_t* pSumOfDiff8x8 = nullptr;  // four per MB
  uint8_t* pMad8x8 = nullptr;        // four per MB
  int32_t iFrameSad = 0;
  float* pLambdaFactor = nullptr;  // adaptive quantisation
  float* pDeltaQp = nullptr;       // adaptive quantisation
  void* pEncoderReserved = nullptr;
  int32_t* pIntraSad8x8 = nullptr;  // four per MB: 8x8-mode intra costs
  int32_t* intrasad8x8 = nullptr;   // one per MB: 16x16-mode intra costs
  float* pMbtreeQp = nullptr;       // adaptive quantisation
  float fMbtreeQpMean = 0.0f;
  float fMbtreeStrength = 0.0f;
  int32_t iIntraCostBlockSize = 0;  // 16: one cost per MB, else four
  int32_t iIntraCostEnable = 0;
};

struct VpVaaParam {
  int32_t iCalcVariance = 0;
  int32_t iCalcBackground = 0;
  int32_t iCalcSsd = 0;
  int32_t iReserved = 0;
  VpVaaResult* pResult = nullptr;
};

// Motion and texture measures of one macroblock (adaptive quantisation).
struct VpMotionTextureUnit {
  uint32_t uiMotionIndex = 0;
  uint32_t uiTextureIndex = 0;
};

// The analysis kernels: (current, reference, width, height, stride, &iFrameSad, outputs...).
typedef void (*PVaaSadFunc)(const uint8_t* cur, const uint8_t* ref, int32_t width, int32_t height,
                            int32_t stride, int32_t* frame_sad, int32_t* sad8x8);
typedef void (*PVaaSadVarFunc)(const uint8_t* cur, const uint8_t* ref, int32_t width,
                               int32_t height, int32_t stride, int32_t* frame_sad, int32_t* sad8x8,
                               int32_t* sum16x16, int32_t* sqsum16x16);
typedef void (*PVaaSadSsdFunc)(const uint8_t* cur, const uint8_t* ref, int32_t width,
                               int32_t height, int32_t stride, int32_t* frame_sad, int32_t* sad8x8,
                               int32_t* sum16x16, int32_t* sqsum16x16, int32_t* ssd16x16);
typedef void (*PVaaSadBgdFunc)(const uint8_t* cur, const uint8_t* ref, int32_t width,
                               int32_t height, int32_t stride, int32_t* frame_sad, int32_t* sad8x8,
                               int32_t* sd8x8, uint8_t* mad8x8);
typedef void (*PVaaSadVarBgdFunc)(const uint8_t* cur, const uint8_t* ref, int32_t width,
                                  int32_t height, int32_t stride, int32_t* frame_sad,
                                  int32_t* sad8x8, int32_t* sum16x16, int32_t* sqsum16x16,
                                  int32_t* sd8x8, uint8_t* mad8x8);
typedef void (*PVaaSadSsdBgdFunc)(const uint8_t* cur, const uint8_t* ref, int32_t width,
                                  int32_t height, int32_t stride, int32_t* frame_sad,
                                  int32_t* sad8x8, int32_t* sum16x16, int32_t* sqsum16x16,
                                  int32_t* ssd16x16, int32_t* sd8x8, uint8_t* mad8x8);

#define PIKE_VAA_KERNELS(suffix)                                                                   \
  void VaaFrameSad_##suffix(const uint8_t* cur, const uint8_t* ref, int32_t width, int32_t height, \
                            int32_t stride, int32_t* frame_sad, int32_t* sad8x8);                  \
  void VaaFrameSadVar_##suffix(const uint8_t* cur, const uint8_t* ref, int32_t width,              \
                               int32_t height, int32_t stride, int32_t* frame_sad,                 \
                               int32_t* sad8x8, int32_t* sum16x16, int32_t* sqsum16x16);           \
  void VaaFrameSadSsd_##suffix(const uint8_t* cur, const uint8_t* ref, int32_t width,              \
                               int32_t height, int32_t stride, int32_t* frame_sad,                 \
                               int32_t* sad8x8, int32_t* sum16x16, int32_t* sqsum16x16,            \
                               int32_t* ssd16x16);                                                 \
  void VaaFrameSadBgd_##suffix(const uint8_t* cur, const uint8_t* ref, int32_t width,              \
                               int32_t height, int32_t stride, int32_t* frame_sad,                 \
                               int32_t* sad8x8, int32_t* sd8x8, uint8_t* mad8x8);                  \
  void VaaFrameSadVarBgd_##suffix(const uint8_t* cur, const uint8_t* ref, int32_t width,           \
                                  int32_t height, int32_t stride, int32_t* frame_sad,              \
                                  int32_t* sad8x8, int32_t* sum16x16, int32_t* sqsum16x16,         \
                                  int32_t* sd8x8, uint8_t* mad8x8);                                \
  void VaaFrameSadSsdBgd_##suffix(const uint8_t* cur, const uint8_t* ref, int32_t width,           \
                                  int32_t height, int32_t stride, int32_t* frame_sad,              \
                                  int32_t* sad8x8, int32_t* sum16x16, int32_t* sqsum16x16,         \
                                  int32_t* ssd16x16, int32_t* sd8x8, uint8_t* mad8x8);

// Portable members; the SSE2 members read both planes with aligned loads (pointers and stride
// multiples of 16); the AVX2 members have no alignment need. All give identical outputs.
PIKE_VAA_KERNELS(c)
PIKE_VAA_KERNELS(sse2)
PIKE_VAA_KERNELS(avx2)
#undef PIKE_VAA_KERNELS

// Motion measure (SSD >> 8) - (SAD >> 8)^2 and texture measure (SQ >> 8) - (SUM >> 8)^2 of the
// 16x16 current block `cur` against the reference block `ref`.
void SampleVarianceBlock16x16_c(const uint8_t* ref, int32_t ref_stride, const uint8_t* cur,
                                int32_t cur_stride, VpMotionTextureUnit* out);
// The same; both blocks 16-byte aligned with strides multiples of 16.
void SampleVariance16x16_sse2(const uint8_t* ref, int32_t ref_stride, const uint8_t* cur,
                              int32_t cur_stride, VpMotionTextureUnit* out);
typedef void (*PSampleVarianceFunc)(const uint8_t* ref, int32_t ref_stride, const uint8_t* cur,
                                    int32_t cur_stride, VpMotionTextureUnit* out);

class CVAACalculation : public IStrategy {
 public:
  explicit CVAACalculation(uint32_t cpu_flags);
  // -2 for a null record or a null result pointer (nothing changes), else 0.
  VpResult Set(int32_t type, void* param) override;
  // -2 without a luma plane in either picture or before a successful Set, else 0.
  VpResult Process(int32_t type, VpPixelMap* src, VpPixelMap* ref) override;

 private:
  void IntraCost16x16(const VpPixelMap& src, int32_t* out) const;
  void IntraCost8x8(const VpPixelMap& src, int32_t* out) const;

  PVaaSadBgdFunc m_pfSadBgd = nullptr;
  PVaaSadVarBgdFunc m_pfSadVarBgd = nullptr;
  PVaaSadSsdBgdFunc m_pfSadSsdBgd = nullptr;
  PVaaSadFunc m_pfSad = nullptr;
  PVaaSadVarFunc m_pfSadVar = nullptr;
  PVaaSadSsdFunc m_pfSadSsd = nullptr;
  PikeCommon::PikeBlockSadFunc m_pfSad16x16 = nullptr;
  PikeCommon::PikeBlockSadFunc m_pfSad8x8 = nullptr;
  PikeCommon::PikeIntraPredFunc m_pfPredV16x16 = nullptr;
  PikeCommon::PikeIntraPredFunc m_pfPredPlane16x16 = nullptr;
  PikeCommon::PikeIntraPredFunc m_pfPredV8x8 = nullptr;
  PikeCommon::PikeIntraPredFunc m_pfPredPlane8x8 = nullptr;
  VpVaaParam m_sParam;
};

}  // namespace DudoZE

#endif  // CODEC_H264_PROCESSING_VAA_CALCULATION_H_
