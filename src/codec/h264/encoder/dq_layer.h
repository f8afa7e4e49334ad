// One spatial layer's coding state (DQ layer): its size in MBs, its slice segment and per-slice
// MB ranges. Owned by the encoder context (one per spatial layer); the modules that code a
// layer add their members here.
#ifndef CODEC_H264_ENCODER_DQ_LAYER_H_
#define CODEC_H264_ENCODER_DQ_LAYER_H_

#include <cstdint>

#include "codec/h264/encoder/slice_segment.h"

namespace PikeEnc {

struct SMB;
struct SSlice;
struct SPicture;
struct SSpsRecord;
struct SPpsRecord;
struct SSubsetSpsRecord;
struct SFeatureSearchPreparation;

constexpr int32_t MAX_THREADS_NUM = 4;

// One list of slice records; a size-limited layer coded on several threads has one per thread.
struct SSliceThreadInfo {
  SSlice* pSliceBuffer = nullptr;
  int32_t iListCapacity = 0;
  int32_t iListUsed = 0;  // records whose slices are finished in the current frame
};

struct SDqLayer {
  int16_t iMbWidth = 0;
  int16_t iMbHeight = 0;
  SSliceSegment sSliceEncCtx;
  int32_t* pFirstMbIdxOfSlice = nullptr;  // one per slice
  int32_t* pCountMbNumInSlice = nullptr;  // one per slice
  SSliceThreadInfo sSliceBufferInfo[MAX_THREADS_NUM];
  SSlice** ppSliceInLayer = nullptr;  // every record of the lists, in slice order once coded
  int32_t iMaxSliceNum = 0;           // entries of ppSliceInLayer
  bool bThreadSliceLists = false;     // one list per thread (size-limited on several threads)
  bool bSliceOwnBuffers = false;      // each record owns its bitstream buffers
  bool bMbMapChanged = false;         // load balancing moved slice boundaries: update neighbours
  // Size-limited slicing, per partition (one per thread).
  int32_t SliceCountOfPartition[MAX_THREADS_NUM] = {};
  int32_t LastCodedMbIdxOfPartition[MAX_THREADS_NUM] = {};
  int32_t FirstMbIdxOfPartition[MAX_THREADS_NUM] = {};
  int32_t EndMbIdxOfPartition[MAX_THREADS_NUM] = {};
  SMB* sMbDataP = nullptr;  // this layer's part of the context's MB records
  // Deblocking: idc 0..2, offsets twice the parameters' values, filtering inside slices.
  int32_t iLoopFilterDisableIdc = 0;
  int32_t iLoopFilterAlphaC0Offset = 0;
  int32_t iLoopFilterBetaOffset = 0;
  bool bDeblockingParallelFlag = false;
  SFeatureSearchPreparation* pFeatureSearchPreparation = nullptr;  // screen content, top layer
  // The frame being coded: source and reconstruction planes, their pictures and the layer's
  // NAL kind (set per frame by the frame driver).
  uint8_t* pEncData[3] = {};
  int32_t iEncStride[3] = {};
  uint8_t* pCsData[3] = {};
  int32_t iCsStride[3] = {};
  SPicture* pDecPic = nullptr;
  SPicture* pRefPic = nullptr;
  SDqLayer* pRefLayer = nullptr;  // inter-layer reference
  SSpsRecord* sLayerSps = nullptr;
  SSubsetSpsRecord* sLayerSubsetSps = nullptr;
  int32_t iNalRefIdc = 0;
  int32_t iNalType = 0;
  uint8_t uiDependencyId = 0;
  uint8_t uiTemporalId = 0;
  bool bDiscardable = false;
  bool bIdrFlag = false;  // the layer's slices are coded as IDR slices
};

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_DQ_LAYER_H_
