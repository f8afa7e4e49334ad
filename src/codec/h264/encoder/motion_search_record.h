// The record of one block's motion search: inputs that mode decision fills before every search
// (predictor, start vector, block and reference pointers) and the results the search and the
// sub-pel refinements leave in it.
#ifndef CODEC_H264_ENCODER_MOTION_SEARCH_RECORD_H_
#define CODEC_H264_ENCODER_MOTION_SEARCH_RECORD_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {

struct SScreenBlockFeatureStorage;

struct SMotionSearchRecord {
  const SPikeSvcCodingParam* pCodingParam = nullptr;
  const int16_t* pMvdCostRow = nullptr;  // centred row of the MB's QP
  uint32_t uiSadPredOrSatd = 0;
  uint32_t uiBestCost = 0;
  uint32_t uiFinalCost = 0;
  uint32_t uiEarlyStopCost = 0;
  int32_t iPixelX = 0;
  int32_t iPixelY = 0;
  uint8_t uiBlockType = 0;
  const uint8_t* pSrcBlock = nullptr;
  const uint8_t* pSrcCopy16 = nullptr;
  const uint8_t* pRefBest = nullptr;  // null: no valid position
  const uint8_t* pRefColocated = nullptr;
  const uint8_t* pRefPlanes[4] = {};  // whole-pixel, horizontal, vertical, centre half-pel
  bool bRefIsCurrent = false;
  SMVUnitXY sMvPred = {};
  SMVUnitXY sMvStart = {};
  SMVUnitXY sMvScroll = {};
  SScreenBlockFeatureStorage* pRefFeatureStorage = nullptr;
  SMVUnitXY sMvBest = {};
  bool bScreenOpt = false;
  bool bQpelRefine = false;
};

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_MOTION_SEARCH_RECORD_H_
