// Mode decision of base-layer macroblocks, intra part: the MB cache set-up of every MB, intra
// 16x16, intra 4x4 (exhaustive and pruned, with the texture gate and early stop) and chroma
// prediction choices by cost = distortion + lambda x mode bits, and the complete decision of an
// I-slice MB, which also codes it. Runs on the thread that codes the slice; the record and the
// MB cache belong to the slice.
#ifndef CODEC_H264_ENCODER_MODE_DECISION_H_
#define CODEC_H264_ENCODER_MODE_DECISION_H_

#include <cstdint>

#include "codec/h264/encoder/motion_search_record.h"

namespace PikeEnc {

struct SPikeEncoderContext;
struct SPikeFuncPtrList;
struct SMbCache;
struct SMB;
struct SDqLayer;

// One for 16x16, two for 16x8, two for 8x16, four for 8x8, and per 8x8 quadrant four 4x4, two
// 8x4 and two 4x8 records.
constexpr int32_t kMotionSearchRecordCount = 41;

struct SModeDecision {
  const SPikeSvcCodingParam* pCodingParam = nullptr;
  int32_t iMdLambda = 0;
  const int16_t* pMvdCostRow = nullptr;
  int32_t iLumaCostBest = 0;
  int32_t iChromaCost = 0;
  int32_t iSadPrediction = 0;
  int8_t uiRefIdx = 0;
  bool bUseSadCost = false;
  int32_t iSkipSadTotal = 0;
  int32_t iSkipSadPrediction = 0;
  int32_t iSkipLumaSatd = -1;
  int32_t iPixelX = 0;
  int32_t iPixelY = 0;
  int32_t uiBlockStaticType[4] = {};
  bool bScreenOptMb = false;
  bool bTransform8x8Try = false;
  bool bQpelRefine = false;
  SMotionSearchRecord sMe[kMotionSearchRecordCount];
};

// lambda of QP 0..51.
int32_t MdLambda(int32_t qp);

// Points the MB cache at the MB in the source and the reconstruction, clears its coded-block
// pattern and loads the intra neighbours.
void MdInitMbCache(SPikeEncoderContext* ctx, SMB* mb, SMbCache* cache, int32_t first_mb);
// Best intra 16x16 cost; mode and prediction stay in the cache.
int32_t MdDecideLuma16x16(const SPikeFuncPtrList* funcs, const SDqLayer* layer, SMbCache* cache,
                          int32_t lambda);
// Intra 4x4 cost of the MB (+ 24 x lambda); each block is coded once its mode is chosen.
int32_t MdDecideLuma4x4Full(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache);
int32_t MdDecideLuma4x4Tree(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache);
// Take intra 4x4 when it beats iLumaCostBest (the tree variant only on textured MBs).
void MdTryLuma4x4Full(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache);
void MdTryLuma4x4Tree(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache);
// Best chroma cost; mode and prediction stay in the cache.
int32_t MdDecideChroma(const SPikeFuncPtrList* funcs, const SDqLayer* layer, SMbCache* cache,
                       int32_t lambda);
// The complete decision and coding of an I-slice MB.
void MdDecideIntraMb(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache);
// MdDecideIntraMb after the 16x16 decision.
void MdFinishIntraMb(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache);
// MdFinishIntraMb after the 4x4 decision: the luma of a 16x16 winner, chroma decision and coding.
void MdCodeIntraMb(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_MODE_DECISION_H_
