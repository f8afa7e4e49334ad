// The encoder context: everything one encoder instance allocates for coding (layers, pictures,
// rate control, references, output buffers, statistics) and the encoder's result codes. The
// context owns its private coding parameters and every pointer below unless a comment says
// otherwise; the records behind the forward-declared types belong to the modules that fill them.
#ifndef CODEC_H264_ENCODER_ENCODER_CONTEXT_H_
#define CODEC_H264_ENCODER_ENCODER_CONTEXT_H_

#include <cstdint>

#include "codec/h264/encoder/coding_param.h"

namespace PikeCommon {
class CMemoryAlign;
class PikeCodecTrace;
}  // namespace PikeCommon

namespace PikeEnc {

// Result codes of the encoder core.
enum EPikeResult : int32_t {
  ENC_RETURN_SUCCESS = 0,
  ENC_RETURN_MEMALLOCERR = 0x01,       // out of memory or an unrecoverable state
  ENC_RETURN_UNSUPPORTED_PARA = 0x02,  // unsupported or invalid setting
  ENC_RETURN_UNEXPECTED = 0x04,        // unexpected internal state
  ENC_RETURN_CORRECTED = 0x08,         // corrected by forcing an IDR
  ENC_RETURN_INVALIDINPUT = 0x10,      // a null parameter record
  ENC_RETURN_MEMOVERFLOWFOUND = 0x20,  // output buffer too small
  ENC_RETURN_VLCOVERFLOWFOUND = 0x40,  // a syntax element does not fit its code
};

enum EPikeSliceType : int32_t { P_SLICE = 0, I_SLICE = 2 };

constexpr int32_t MAX_REF_PIC_COUNT = 16;

struct SPikeFuncPtrList;
struct SMB;
struct SPicture;
struct SDqLayer;
struct SRefList;
struct SLTRState;
struct SSliceThreading;
struct SPikeSvcRc;
struct SVaaFrameInfo;
struct SSpsRecord;
struct SSubsetSpsRecord;
struct SPpsRecord;
struct SPikeEncoderOutput;
struct SStrideTables;
class IPikeTaskManage;
class IPikeReferenceStrategy;
class CPikePreProcess;

struct SMVUnitXY {
  int16_t iMvX;
  int16_t iMvY;
};

struct SLogContext {
  PikeCommon::PikeCodecTrace* pCodecInstance = nullptr;  // not owned
};

struct SSpatialPicIndex {
  SPicture* pSrc = nullptr;  // pre-processing's picture, not owned
  int32_t iDid = 0;
};

struct SDqIdc {
  uint16_t iPpsId = 0;
  uint8_t iSpsId = 0;
  uint8_t uiSpatialId = 0;
};

struct SPikeEncoderContext {
  // Logging.
  SLogContext sLogCtx;

  // Parameters and macroblock arrays.
  SPikeSvcCodingParam* pSvcParam = nullptr;
  int32_t* pSadCostMb = nullptr;
  int32_t iMvRange = 0;
  int16_t* pMvdCostTable = nullptr;
  int32_t iMvdCostTableSize = 0;              // centre offset, 4 x range
  int32_t iMvdCostTableStride = 0;            // row length, 8 x range + 1
  SMVUnitXY* pMvUnitBlock4x4 = nullptr;       // 16 per MB
  int8_t* pRefIndexBlock4x4 = nullptr;        // 8 per MB
  int8_t* pNonZeroCountBlocks = nullptr;      // 24 per MB
  int8_t* pIntra4x4PredModeBlocks = nullptr;  // 8 per MB
  SMB** ppMbListD = nullptr;
  SStrideTables* pStrideTab = nullptr;
  SPikeFuncPtrList* pFuncList = nullptr;

  // Threads and references.
  SSliceThreading* pSliceThreading = nullptr;
  IPikeTaskManage* pTaskManage = nullptr;
  IPikeReferenceStrategy* pReferenceStrategy = nullptr;

  // Current pictures (pointers into the layers' picture pools).
  SPicture* pCodingPic = nullptr;
  SPicture* pReconPic = nullptr;
  SPicture* pRefPic = nullptr;
  SDqLayer* pCurDq = nullptr;
  SDqLayer** ppDqLayerList = nullptr;
  SRefList** ppRefPicListExt = nullptr;
  SPicture* pRefList0[MAX_REF_PIC_COUNT] = {};
  uint8_t iNumRef0 = 0;

  // Long-term references.
  SLTRState* pLtr = nullptr;
  bool bMarkSceneLtr = false;

  // Per-layer coding state.
  int32_t eSliceType = P_SLICE;
  int32_t eNalType = 0;
  int32_t eNalRefIdc = 0;
  int32_t iPrevNalRefIdc[MAX_SPATIAL_LAYER_NUM] = {};
  uint8_t uiDependencyId = 0;
  uint8_t uiTemporalId = 0;
  bool bNeedPrefixNal = false;
  bool bInsertParaSetPending = false;
  int32_t iPpsInsertState = 0;
  int32_t iRccPpsIdOffset = 0;
  int32_t iRefTargetBits = 0;
  int32_t iRefActBytes = 0;

  // Rate control and analysis.
  SPikeSvcRc* pPikeSvcRc = nullptr;
  // Maximum-bitrate windows: A restarts every 5 s of timestamps, B 2.5 s after A.
  bool bMaxBrWindowStarted = false;  // cleared by a forced IDR: both windows start afresh
  int64_t iMaxBrWindowStart = 0;     // ms
  int64_t iMaxBrWindowLast = 0;      // ms
  int32_t iMaxBrWindowElapsed = 0;   // ms since window A started
  int32_t iMaxBrWindowElapsedB = 0;  // ms since window B started
  bool bMaxBrWindowHalf = false;     // window B restarted in the current window A
  int32_t iGlobalQp = 26;
  SVaaFrameInfo* pVaa = nullptr;
  CPikePreProcess* pVPP = nullptr;

  // Parameter sets.
  SSpsRecord* pSpsArray = nullptr;
  SSpsRecord* pSps = nullptr;
  SPpsRecord* pPPSArray = nullptr;
  SPpsRecord* pPps = nullptr;
  SSubsetSpsRecord* pSubsetArray = nullptr;
  SSubsetSpsRecord* pSubsetSps = nullptr;
  int32_t iSpsNum = 0;
  int32_t iSubsetSpsNum = 0;
  int32_t iPpsNum = 0;

  // Output.
  SPikeEncoderOutput* pOut = nullptr;
  uint8_t* pFrameBs = nullptr;
  int32_t iFrameBsSize = 0;
  int32_t iPosBsBuffer = 0;

  // Layers of the current frame in coding order.
  SSpatialPicIndex sSpatialIndexMap[MAX_SPATIAL_LAYER_NUM];

  // Slicing.
  int32_t iSliceBufferSize[MAX_SPATIAL_LAYER_NUM] = {};
  bool bTidPicIsLtr[MAX_SPATIAL_LAYER_NUM][MAX_TEMPORAL_LAYER_NUM] = {};
  int32_t iMaxSliceCount = 0;
  uint16_t iActiveThreadsNum = 0;
  SDqIdc* pDqIdcMap = nullptr;

  // Memory.
  PikeCommon::CMemoryAlign* pMemAlign = nullptr;

  // Statistics of the encoder object, per spatial layer (the public record).
  int64_t iStatisticsStartTs = 0;  // timestamp of the first frame, 0 until set
  ::SEncoderStatistics sEncoderStatistics[MAX_SPATIAL_LAYER_NUM];
  int32_t iStatisticsLogInterval = 5000;  // ms
  int64_t iLastStatisticsLogTs = 0;
  int64_t iStatisticsCurrentTs = 0;  // timestamp of the frame being encoded

  // Results and flags.
  int32_t iEncoderError = ENC_RETURN_SUCCESS;
  bool bDeliveryFlag = true;

  // Tail.
  bool bRecFlag[MAX_SPATIAL_LAYER_NUM] = {};
  int64_t iLastOutputTimestamp = -1;
  uint8_t* pDynamicSliceBs[MAX_SPATIAL_LAYER_NUM] = {};
  uint8_t* pScratchBuf = nullptr;
  // CABAC: initial context states by model, slice QP and context (4 x 52 x 481 bytes).
  uint8_t* pCabacInitStates = nullptr;
  int64_t iTotalBitsByTid[MAX_TEMPORAL_LAYER_NUM] = {};
};

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_ENCODER_CONTEXT_H_
