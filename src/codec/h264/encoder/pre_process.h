// The pre-processing front of the encoder: per spatial layer a pool of source pictures that the
// frame's layers are built into, and the analysis record (VAA) that mode decision and rate
// control read. Created by the encoder's set-up, one object per encoder, video or screen
// variant by usage; only the picture pools exist so far. Encoding thread only.
#ifndef CODEC_H264_ENCODER_PRE_PROCESS_H_
#define CODEC_H264_ENCODER_PRE_PROCESS_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {

struct SAdaptiveQuantParam {
  void* pMotionTextureUnit = nullptr;  // 8 bytes per MB
  int32_t* pMbtreeQp = nullptr;
  float* pLambdaFactor = nullptr;
  int32_t* pDeltaQp = nullptr;
  int32_t* pMotionTextureIndexToDeltaQp = nullptr;
};

struct SVaaCalcInfo {
  int32_t (*sad8x8)[4] = nullptr;
  int32_t (*pIntraSad8x8)[4] = nullptr;
  int32_t* intrasad8x8 = nullptr;
  int32_t* pSsd16x16 = nullptr;
  int32_t* pSum16x16 = nullptr;
  int32_t* pSumOfSquare16x16 = nullptr;
  int32_t (*pSumOfDiff8x8)[4] = nullptr;  // background detection
  uint8_t (*pMad8x8)[4] = nullptr;        // background detection
};

// The analysis record; screen content also keeps block-static marks per reference.
struct SVaaFrameInfo {
  SAdaptiveQuantParam sAdaptiveQuantParam;
  int8_t* pVaaBackgroundMbFlag = nullptr;
  SVaaCalcInfo sVaaCalcInfo;
  uint8_t* pVaaBlockStaticIdc[MAX_REF_PIC_COUNT] = {};  // screen content
};

constexpr int32_t kMaxSpatialPicPool = 17;

class CPikePreProcess {
 public:
  explicit CPikePreProcess(SPikeEncoderContext* ctx) : m_pEncCtx(ctx) {}
  virtual ~CPikePreProcess() = default;
  CPikePreProcess(const CPikePreProcess&) = delete;
  CPikePreProcess& operator=(const CPikePreProcess&) = delete;

  // Allocates every layer's pool. 0, or 1 when a picture cannot be allocated (the pictures
  // made so far stay for FreePicturePools).
  int32_t AllocPicturePools(SPikeEncoderContext* ctx, const SPikeSvcCodingParam* param);
  void FreePicturePools(SPikeEncoderContext* ctx);

  uint8_t pool_size(int32_t layer) const { return m_uiPoolSize[layer]; }
  SPicture* spatial_picture(int32_t layer, int32_t i) const { return m_pSpatialPic[layer][i]; }

 protected:
  virtual bool IsScreen() const = 0;

  SPikeEncoderContext* m_pEncCtx;
  uint8_t m_uiCurIndex[MAX_SPATIAL_LAYER_NUM] = {};
  uint8_t m_uiPoolSize[MAX_SPATIAL_LAYER_NUM] = {};
  SPicture* m_pSpatialPic[MAX_SPATIAL_LAYER_NUM][kMaxSpatialPicPool] = {};
};

class CPikePreProcessVideo : public CPikePreProcess {
 public:
  using CPikePreProcess::CPikePreProcess;

 protected:
  bool IsScreen() const override { return false; }
};

class CPikePreProcessScreen : public CPikePreProcess {
 public:
  using CPikePreProcess::CPikePreProcess;

 protected:
  bool IsScreen() const override { return true; }
};

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_PRE_PROCESS_H_
