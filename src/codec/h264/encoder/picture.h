// Picture records of the encoder: padded YUV 4:2:0 planes (32-sample luma margin, 16-sample
// chroma margin, every sample 128 when allocated), optional half-pel planes for motion
// estimation and per-MB side information kept for later frames. Allocated through the encoder's
// aligned allocator with tags; used on the encoding thread.
#ifndef CODEC_H264_ENCODER_PICTURE_H_
#define CODEC_H264_ENCODER_PICTURE_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_context.h"

namespace PikeCommon {
class CMemoryAlign;
}

namespace PikeEnc {

struct SScreenBlockFeatureStorage;

constexpr int32_t kPicLumaMargin = 32;
constexpr int32_t kPicChromaMargin = 16;

struct SPicture {
  uint8_t* pBuffer = nullptr;       // luma plane, then the two chroma planes
  uint8_t* pData[3] = {};           // sample (0, 0) of Y, U, V
  uint8_t* pHalfPelPlanes[4] = {};  // the luma origin, then the three half-pel planes
  uint8_t* pSubPelBuf = nullptr;    // the three half-pel planes in one block
  int32_t iLineSize[3] = {};        // luma stride, chroma strides
  int32_t iWidthInPixel = 0;
  int32_t iHeightInPixel = 0;
  int32_t iPictureType = 0;
  int32_t iPoc = 0;
  int32_t iFrameNum = -1;
  uint32_t* uiRefMbType = nullptr;  // per MB
  int8_t* pRefMbQp = nullptr;       // per MB
  int32_t* pMbSkipSad = nullptr;    // per MB
  SMVUnitXY* sMvList = nullptr;     // per MB
  int32_t iMarkFrameNum = -1;
  int32_t iLongTermPicNum = 0;
  bool bUsedAsRef = false;
  bool bIsLongRef = false;
  bool bIsSceneLTR = false;
  bool bSubPelReady = false;
  uint8_t uiRecieveConfirmed = 0;
  uint8_t uiTemporalId = 0;
  uint8_t uiSpatialId = 0;
  int32_t iFrameAverageQp = 0;
  SScreenBlockFeatureStorage* pScreenBlockFeatureStorage = nullptr;
};

// Plane geometry of a w x h picture.
int32_t PictureLumaStride(int32_t width);
int32_t PictureLumaRows(int32_t height);
int32_t PictureChromaStride(int32_t width);
int32_t PictureChromaRows(int32_t height);

// A new picture, or null (everything allocated so far is freed). A non-zero feature-storage
// kind (the feature-mode word) adds the screen-content block-feature store.
SPicture* AllocPicture(PikeCommon::CMemoryAlign* ma, int32_t width, int32_t height,
                       bool need_mb_info, int32_t feature_storage_kind, bool sub_pel);
// Allocates anew into an existing record; on failure the record is freed and null returned.
SPicture* ReallocPicture(PikeCommon::CMemoryAlign* ma, SPicture* pic, int32_t width, int32_t height,
                         bool need_mb_info, int32_t feature_storage_kind, bool sub_pel);
// Frees the buffers and the record and clears *pic; a null picture is ignored.
void FreePicture(PikeCommon::CMemoryAlign* ma, SPicture** pic);
// Frees the buffers and keeps the record.
void FreePictureBuffers(PikeCommon::CMemoryAlign* ma, SPicture* pic);
// Computes the three half-pel planes of a reference picture over its picture and 8 samples
// around it with the operation table's whole-plane filter and the context's scratch buffer,
// then replicates their edges over the rest of the 32-sample margin. A picture without half-pel
// planes, or a context without the scratch buffer, is left as it is.
void ExpandRefPicSubPel(SPikeEncoderContext* ctx, SPicture* pic);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_PICTURE_H_
