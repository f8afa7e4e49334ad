// The macroblock record (what macroblock coding stores for each MB) and the macroblock cache
// (the neighbour data that prediction, MV prediction and mode decision read while one MB is
// decided). The cache's grids put the neighbours in row 0 and column 0, the MB's own 4x4
// blocks inside.
#ifndef CODEC_H264_ENCODER_MB_CACHE_H_
#define CODEC_H264_ENCODER_MB_CACHE_H_

#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cabac_engine.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/rate_control.h"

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
  uint8_t uiCbp = 0;                    // luma quadrants in bits 0-3, chroma 0/1/2 in bits 4-5
  uint8_t uiLumaQp = 0;
  uint8_t uiChromaQp = 0;
  uint8_t uiI16PredMode = 0;     // encoder numbering (I16_PRED_*)
  uint8_t uiChromaPredMode = 0;  // encoder numbering (C_PRED_*)
  bool bTransform8x8Flag = false;
  // Luma 4x4 blocks in quadrant order coded with transform skip (intra block copy slices).
  uint8_t uiTransformSkip[16] = {};
  SMVUnitXY sP16x16Mv = {};     // the MB's 16x16 vector (P-skip and 16x16 results)
  uint8_t uiSubMbType[4] = {};  // P 8x8: SUB_MB_TYPE_* of each quadrant
  // CABAC neighbour contexts: |mvd| (x, y) of each 4x4 block in raster order (at most 127) and
  // the coded_block_flag of the luma DC (bit 0), Cb DC (bit 1) and Cr DC (bit 2) blocks.
  uint8_t uiMvdAbs[16][2] = {};
  uint8_t uiCbfDc = 0;
};

// Sub-MB types of a P 8x8 quadrant.
enum ESubMbType : uint8_t {
  SUB_MB_TYPE_8x8 = 0x1,
  SUB_MB_TYPE_8x4 = 0x2,
  SUB_MB_TYPE_4x8 = 0x4,
  SUB_MB_TYPE_4x4 = 0x8,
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

  // Working buffers of the slice (allocated with the slice record; sizes in bytes below).
  int16_t* pCoeffLevel = nullptr;              // 384 coefficients
  uint8_t* pSkipMb = nullptr;                  // P-skip prediction: luma 16x16, Cb and Cr 8x8
  uint8_t* pMemPredMb = nullptr;               // two 16x16 luma predictions
  uint8_t* pMemPredBlk4 = nullptr;             // two 4x4 luma predictions
  bool* pPrevIntra4x4PredModeFlag = nullptr;   // 16, per 4x4 block
  int8_t* pRemIntra4x4PredModeFlag = nullptr;  // 16, per 4x4 block
  int16_t* pDct = nullptr;                     // 408 levels

  // The MB being coded: its top-left sample in the source and the reconstruction (Y, U, V),
  // the winning luma prediction (stride 16), the spare 16x16 buffer (inter chroma prediction),
  // the intra chroma prediction (Cb at 0, Cr at 64, stride 8) and the best 4x4 prediction.
  uint8_t* pEncMb[3] = {};
  uint8_t* pDecMb[3] = {};
  uint8_t* pMemPredLuma = nullptr;
  uint8_t* pMemPredChroma = nullptr;
  uint8_t* pBestPredIntraChroma = nullptr;
  uint8_t* pBestPredI4x4Blk4 = nullptr;
  int32_t iI16Mode = 0;     // chosen 16x16 mode, encoder numbering
  int32_t iChromaMode = 0;  // chosen chroma mode, encoder numbering

  // Inter MBs: the reference at the MB (Y, U, V) and its whole-pixel and half-pel planes at the
  // MB (null without half-pel planes), the co-located MB's type in the reference, the MV
  // predictors the entropy coder subtracts (raster 4x4 order, first block of each partition),
  // the source MB at stride 16 (hexagon search), and the MB's flags.
  // The picture the MB is searched against: the slice's own choice (the reference, or the current
  // picture with intra block copy), so slices coded at once on several threads never share it.
  SPicture* pRefPic = nullptr;
  const uint8_t* pRefMb[3] = {};
  const uint8_t* pRefPlanes[4] = {};
  uint32_t uiRefMbType = 0;
  SMVUnitXY sMbMvp[16] = {};
  alignas(16) uint8_t uiSrcCopy16[256] = {};
  bool bMbMvIsZero = false;
  bool bAllowTransform8x8 = true;
  // Bit 0: the inter MB's luma reconstruction is final already (its residual was added while
  // testing it); bit 1: the same for chroma. Cleared per MB.
  uint8_t uiInterReconFinal = 0;
};

// Byte sizes of the slice's MB cache buffers.
constexpr int32_t kMemPredMbBytes = 512;
constexpr int32_t kCoeffLevelBytes = 768;
constexpr int32_t kSkipMbBytes = 384;
constexpr int32_t kMemPredBlk4Bytes = 32;
constexpr int32_t kBufferInterPredMeBytes = 4 * kRefinePlaneSize;
constexpr int32_t kIntra4x4FlagBytes = 16;
constexpr int32_t kDctBytes = 816;

// dec_ref_pic_marking: the operations up to the end code, and the three flags.
constexpr int32_t kMaxMmcoCount = 7;
// memory_management_control_operation values.
constexpr int32_t MMCO_END = 0;
constexpr int32_t MMCO_SHORT2UNUSED = 1;
constexpr int32_t MMCO_SHORT2LONG = 3;
constexpr int32_t MMCO_SET_MAX_LONG = 4;
constexpr int32_t MMCO_LONG = 6;
struct SMmco {
  int32_t iMmcoType = 0;      // memory_management_control_operation
  int32_t iDiffOfPicNum = 0;  // difference_of_pic_nums_minus1 + 1
  int32_t iLongTermPicNum = 0;
  int32_t iLongTermFrameIdx = 0;
  int32_t iMaxLongTermFrameIdx = 0;  // max_long_term_frame_idx_plus1 - 1
};
struct SRefPicMarking {
  SMmco sMmcoRef[kMaxMmcoCount];
  int32_t uiMmcoCount = 0;
  bool bNoOutputOfPriorPicsFlag = false;
  bool bLongTermRefFlag = false;
  bool bAdaptiveRefPicMarkingModeFlag = false;
};

// ref_pic_list_modification entries, ended by idc 3.
struct SReorderingSyntax {
  uint32_t uiReorderingOfPicNumsIdc = 3;
  uint32_t uiAbsDiffPicNumMinus1 = 0;
  uint32_t iLongTermPicNum = 0;
};
struct SRefPicListReorderSyntax {
  SReorderingSyntax sEntries[MAX_REF_PIC_COUNT + 1];
};

struct SSliceHeader {
  int32_t iFirstMbInSlice = 0;
  int32_t iFrameNum = 0;
  int32_t iPicOrderCntLsb = 0;
  int32_t eSliceType = P_SLICE;
  uint8_t uiNumRefIdxL0Active = 0;
  uint8_t uiRefCount = 0;
  uint8_t uiRefIndex = 0;  // 0xFF for IDR slices
  int8_t iSliceQpDelta = 0;
  uint8_t uiDisableDeblockingFilterIdc = 0;  // 0..6
  int8_t iSliceAlphaC0Offset = 0;            // twice the div2 values
  int8_t iSliceBetaOffset = 0;
  SSpsRecord* pSps = nullptr;
  SPpsRecord* pPps = nullptr;
  int32_t iSpsId = 0;
  int32_t iPpsId = 0;
  uint16_t uiIdrPicId = 0;
  bool bNumRefIdxActiveOverride = false;
  SRefPicMarking sRefMarking;
  SRefPicListReorderSyntax sRefReordering;
  bool bStoreRefBasePic = false;  // the other SVC extension fields are always 0
};

// The slice's bitstream: the RBSP its own writer fills (in the thread buffer), the NAL units
// encapsulated from it into pBs, and a copy of the last RBSP.
struct SPikeSliceBs {
  uint8_t* pBs = nullptr;        // only when slices own buffers
  int32_t uiBsPos = 0;           // bytes of NAL units in pBs
  uint8_t* pBsBuffer = nullptr;  // thread buffer, not owned
  int32_t uiSize = 0;            // capacity of pBs
  uint8_t* pBsRawNal = nullptr;
  int32_t iRawNalSize = 0;
  SBitWriter sBsWrite;
  SNalUnit sNalList[2];
  int32_t iNalLen[2] = {};
  int32_t iNalIndex = 0;
};

constexpr int32_t kMaxMvCandidates = 20;

// The slice record: one per slice, kept in the layer's slice lists. It begins with its MB
// cache, so the MB-level helpers reach the slice's candidate list and search windows from the
// cache.
struct SSlice {
  SMbCache sMbCacheInfo;
  SBitWriter* pSliceWriter = nullptr;  // the writer in sSliceBs, or the frame's shared one
  SPikeSliceBs sSliceBs;
  int32_t iHeaderStartBits = 0;
  int32_t iMarkingOffsetBits = 0;  // header start to dec_ref_pic_marking
  int32_t iSliceBitsTotal = 0;     // CABAC: header bits; CAVLC: header and MB data plus stop bit
  bool bIbcOn = false;             // the slice searches the current picture (intra block copy)
  bool bSccOptOn = false;
  bool bIbcSlice = false;           // intra block copy and transform skip active here
  // The reference index that names the current picture with intra block copy: 0 in I slices, one
  // past the references in P slices; -1 without intra block copy.
  int8_t iCurrentRefIdx = -1;
  int32_t iBlockKindCount[2] = {};  // 4x4 luma blocks with the transform, with transform skip
  SSliceHeader sSliceHeader;
  SMVUnitXY sSearchWindowMin = {};  // whole pixels
  SMVUnitXY sSearchWindowMax = {};
  SMVUnitXY sIbcWindowMin = {};
  SMVUnitXY sIbcWindowMax = {};
  SMVUnitXY sMvCandidates[kMaxMvCandidates] = {};
  uint32_t uiMvCandidateCount = 0;
  int8_t iTemporalScaleShift = 0;
  int32_t iSliceIdx = 0;  // -1: not used in this frame
  int32_t iThreadIdx = 0;
  bool bExtensionNal = false;  // written as a coded slice extension
  uint8_t uiLastMbQp = 0;
  int32_t uiFeatureGainSum = 0;
  int32_t iStaticTypeSkipMbs[2] = {};  // MBs decided by the static and by the scrolled skip
  int32_t iCrossSearchGain[2][7] = {};
  SCabacEncoder sCabacCtx;  // CABAC slices: context states and arithmetic-coder registers
  bool bInModeDecision = false;
  uint32_t uiCabacInitIdc = 0;
  int32_t iMbSkipRun = 0;
  int32_t iCountMbNumInSlice = 0;
  uint32_t uiSliceConsumeTime = 0;    // microseconds
  int32_t iSliceComplexityRatio = 0;  // percent of the layer's coding speed
  SRCSlicing sSlicingOverRc;          // rate control, reset at every picture start
};

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_MB_CACHE_H_
