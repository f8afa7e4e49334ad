// The macroblock record (what macroblock coding stores for each MB) and the macroblock cache
// (the neighbour data that prediction, MV prediction and mode decision read while one MB is
// decided). The cache's grids put the neighbours in row 0 and column 0, the MB's own 4x4
// blocks inside.
#ifndef CODEC_H264_ENCODER_MB_CACHE_H_
#define CODEC_H264_ENCODER_MB_CACHE_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {

// MB type bits.
enum EMbType : uint32_t {
  MB_TYPE_INTRA4x4 = 0x1,
  MB_TYPE_INTRA16x16 = 0x2,
  MB_TYPE_16x16 = 0x8,
  MB_TYPE_16x8 = 0x10,
  MB_TYPE_8x16 = 0x20,
  MB_TYPE_8x8 = 0x40,
  MB_TYPE_8x8_REF0 = 0x80,
  MB_TYPE_SKIP = 0x100,
  MB_TYPE_BACKGROUND = 0x10000,
};
// Any inter type, P-skip included.
constexpr uint32_t kMbTypeInterMask = 0x1F8;

// Neighbour availability bits of the MB record.
enum ENeighbourAvail : uint8_t {
  LEFT_MB_POS = 0x1,
  TOP_MB_POS = 0x2,
  TOPRIGHT_MB_POS = 0x4,
  TOPLEFT_MB_POS = 0x8,
};

// Reference-index cache values.
constexpr int8_t kRefNotAvailable = -2;
constexpr int8_t kRefIntra = -1;

struct SMB {
  uint32_t uiMbType = 0;
  uint8_t uiNeighborAvail = 0;
  int32_t iMbXY = 0;
  int16_t iMbX = 0;  // position in MBs
  int16_t iMbY = 0;
  uint16_t uiSliceIdc = 0;              // slice the MB belongs to
  SMVUnitXY* sMv = nullptr;             // 16, raster order of the 4x4 blocks
  int8_t* pRefIndex = nullptr;          // 4, by 8x8 quadrant in raster order
  int8_t* pNonZeroCount = nullptr;      // 24: luma raster, then Cb/Cr rows as coded
  int8_t* pIntra4x4PredMode = nullptr;  // 8: bottom row, then the right column's upper three
  int32_t* pSadCost = nullptr;          // this MB's entry of the context's pSadCostMb
};

// Grid sizes of the cache.
constexpr int32_t kMotionCacheSize = 30;     // 6 x 5
constexpr int32_t kNonZeroCacheSize = 48;    // 8 x 6
constexpr int32_t kIntraModeCacheSize = 40;  // 8 x 5

constexpr int32_t kRefinePlaneStride = 32;
constexpr int32_t kRefinePlaneSize = 640;

// Neighbour order of the SAD and skip caches.
enum ENeighbourIndex : int32_t { kNbTopLeft = 0, kNbTop = 1, kNbTopRight = 2, kNbLeft = 3 };

struct SMbCache {
  // Motion (stride 6): row 0 top-left / top / top-right, column 0 left, 1..4 x 1..4 the MB.
  SMVUnitXY sMvCache[kMotionCacheSize] = {};
  int8_t iRefIndexCache[kMotionCacheSize] = {};
  int32_t iSadCost[4] = {};  // neighbours' costs
  uint8_t uiNeighborSkip[4] = {};
  int32_t iSadCostSkip[4] = {};
  // This MB's entry of the current picture's skip-SAD array; neighbours at MB offsets from it.
  int32_t* pEncSad = nullptr;
  // Half-pel working planes of the plain sub-pel refinement: four planes of
  // kRefinePlaneSize bytes, stride kRefinePlaneStride; owned by the slice.
  uint8_t* pBufferInterPredMe = nullptr;

  // Intra (stride 8): non-zero counts and 4x4 modes of the neighbours; -1 where missing.
  int8_t iNonZeroCoeffCount[kNonZeroCacheSize] = {};
  int8_t iIntraPredMode[kIntraModeCacheSize] = {};
  uint8_t uiNeighborIntra = 0;  // 1 left, 2 top, 4 top-left, 8 top-right
};

constexpr int32_t kMaxMvCandidates = 20;

// The slice record begins with its MB cache, so the MB-level helpers reach the slice's
// candidate list and search windows from the cache. The slice coder adds its own state after
// these members.
struct SSlice {
  SMbCache sMbCacheInfo;
  SMVUnitXY sMvCandidates[kMaxMvCandidates] = {};
  uint32_t uiMvCandidateCount = 0;
  SMVUnitXY sSearchWindowMin = {};  // whole pixels
  SMVUnitXY sSearchWindowMax = {};
  bool bIbcOn = false;  // the slice searches the current picture (intra block copy)
  bool bSccOptOn = false;
};

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_MB_CACHE_H_
