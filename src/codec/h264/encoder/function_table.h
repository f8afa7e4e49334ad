// The encoder's operation table: every block-level operation (pixel metrics, prediction, motion
// compensation, transforms, quantisation, scans, deblocking, entropy writers, rate-control
// hooks and several mode-decision steps) is called through one entry of SPikeFuncPtrList.
// SetupFuncPtrList fills it once per encoder: each entry first gets its portable operation, and
// the kernels of every extension the CPU word reports replace it in the order MMXEX, SSE2,
// SSE3, SSSE3, SSE4.1, SSE4.2, AVX, AVX2. Entries that exist only in extension form stay empty
// without it; their callers test for empty. The frame driver, the slice coder and rate control
// re-choose some entries between frames and slices; slice threads only read the table.
#ifndef CODEC_H264_ENCODER_FUNCTION_TABLE_H_
#define CODEC_H264_ENCODER_FUNCTION_TABLE_H_

#include <cstdint>

#include "codec/h264/common/block_copy.h"
#include "codec/h264/common/block_difference.h"
#include "codec/h264/common/deblocking.h"
#include "codec/h264/common/expand_picture.h"
#include "codec/h264/common/intra_pred.h"
#include "codec/h264/common/motion_compensation.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/x86/intra_cost.h"

namespace PikeEnc {

struct SMbCache;
struct SModeDecision;
struct SMotionSearchRecord;
struct SSlice;
struct SBitWriter;
struct SScreenBlockFeatureStorage;
struct SDynamicSlicingStack;
class IPikeParametersetStrategy;

// Block sizes of the size-indexed arrays, in the motion-search block-type order.
enum EBlockSize : int32_t {
  BLOCK_16x16 = 0,
  BLOCK_16x8 = 1,
  BLOCK_8x16 = 2,
  BLOCK_8x8 = 3,
  BLOCK_4x4 = 4,
  BLOCK_8x4 = 5,
  BLOCK_4x8 = 6,
  BLOCK_SIZE_ALL = 7,
};

constexpr int32_t kIntraCostKernelCount = 5;
// Slots of pfIntraCostKernels; each holds a PikeCommon::PikeIntraCost*Func of its kind (callers
// cast by slot). The chroma-by-SAD slot has no kernel and stays empty.
enum EIntraCostSlot : int32_t {
  kIntraCostI4x4Satd = 0,
  kIntraCostI16x16Satd = 1,
  kIntraCostI16x16Sad = 2,
  kIntraCostChromaSatd = 3,
  kIntraCostChromaSad = 4,
};
constexpr int32_t kMdIntraCostCount = 3;
constexpr int32_t kI16PredCount = 7;
constexpr int32_t kI4PredCount = 14;
constexpr int32_t kChromaPredCount = 7;
constexpr int32_t kTrellisCabacCount = 6;

typedef PikeCommon::PikeBlockSadFunc PSampleCostFunc;
typedef uint32_t (*PSampleCostAvgFunc)(const uint8_t* src, int32_t src_stride, const uint8_t* first,
                                       int32_t first_stride, const uint8_t* second,
                                       int32_t second_stride);
typedef void (*PSsdPartsFunc)(const uint8_t* src, int32_t src_stride, const uint8_t* ref,
                              int32_t ref_stride, uint32_t* out);
// The 16x16 SATDs of `src` against four candidate blocks in one call (costs[k] for candidate
// k): blocks of one stride, or rounded averages of two blocks each.
typedef void (*PSatdFourFunc)(const uint8_t* src, int32_t src_stride, const uint8_t* const refs[4],
                              int32_t ref_stride, uint32_t costs[4]);
typedef void (*PSatdAvgFourFunc)(const uint8_t* src, int32_t src_stride,
                                 const uint8_t* const first[4], const int32_t first_stride[4],
                                 const uint8_t* const second[4], const int32_t second_stride[4],
                                 uint32_t costs[4]);
// The 4x4 SSDs of `src` against two blocks in one pass, in the order of PSsdPartsFunc.
typedef void (*PSsdPairPartsFunc)(const uint8_t* src, int32_t src_stride, const uint8_t* first,
                                  int32_t first_stride, const uint8_t* second,
                                  int32_t second_stride, uint32_t* first_out, uint32_t* second_out);
typedef void (*PSadQuadsFunc)(const uint8_t* src, int32_t src_stride, const uint8_t* ref,
                              int32_t ref_stride, uint32_t out[4]);
// The combined intra kernels differ in their argument lists by entry; callers cast by entry.
typedef void (*PIntraCostKernel)();
typedef void (*PClearFunc)(void* buffer, int32_t size);
typedef void (*PUpdateMbMvFunc)(SMVUnitXY* mvs, uint32_t packed_mv);
typedef uint32_t (*PAnalysisVaaInfoIntraFunc)(const uint8_t* src, int32_t stride);
typedef uint8_t (*PInterVaaQuadrantMaskFunc)(const int32_t* sad8x8);
typedef void (*PLoadNeighbourMotionFunc)(SMbCache* cache, const SMB* mb, int32_t mb_width,
                                         const int8_t* background_flag);
typedef bool (*PMdIntraInInterMbFunc)(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb,
                                      SMbCache* cache);
typedef void (*PMdLumaI4x4Func)(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb,
                                SMbCache* cache);
typedef void (*PMdInterRefineFunc)(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache,
                                   SMB* mb, int32_t best_cost);
typedef void (*PMdMacroblockFunc)(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache,
                                  SMB* mb);
typedef bool (*PMdBackgroundCheckFunc)(SPikeEncoderContext* ctx, SModeDecision* md, SSlice* slice,
                                       SMB* mb, SMbCache* cache, bool* all_skipped);
typedef void (*PMdBackgroundUpdateFunc)(SDqLayer* layer, SMB* mb, bool mv_is_zero,
                                        int32_t slice_type, const SPicture* ref);
typedef bool (*PMdSceneChangeSkipFunc)(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache,
                                       SMB* mb);
typedef void (*PApplyScrollMvFunc)(SVaaFrameInfo* vaa, SModeDecision* md);
typedef int32_t (*PBlockMotionSearchFunc)(SPikeFuncPtrList* funcs, SDqLayer* layer,
                                          SMotionSearchRecord* record, SSlice* slice);
typedef void (*PSearchMethodFunc)(SPikeFuncPtrList* funcs, SMotionSearchRecord* record,
                                  SSlice* slice, int32_t src_stride, int32_t ref_stride);
typedef void (*PFinalCostFunc)(PSampleCostFunc satd, SMotionSearchRecord* record,
                               int32_t src_stride, int32_t ref_stride);
typedef void (*PLineSearchFunc)(SPikeFuncPtrList* funcs, SMotionSearchRecord* record,
                                int32_t src_stride, int32_t ref_stride, int32_t lower,
                                int32_t upper, bool vertical);
typedef void (*PBlockSearchFrameUpdateFunc)(SDqLayer* layer);
typedef bool (*PTryCandidateMvFunc)(PSampleCostFunc sad, SMotionSearchRecord* record,
                                    uint32_t window_min, uint32_t window_max, int32_t src_stride,
                                    int32_t ref_stride, int32_t* cost);
typedef void (*PGenericFunc)();
typedef int32_t (*PWriteMbSyntaxFunc)(SPikeEncoderContext* ctx, SSlice* slice, SMB* mb);
typedef int32_t (*PSliceBitPositionFunc)(SSlice* slice);
typedef void (*PRcPictureInitFunc)(SPikeEncoderContext* ctx, int64_t timestamp);
typedef void (*PRcPictureInfoUpdateFunc)(SPikeEncoderContext* ctx, int32_t layer_size);
typedef void (*PRcMbInitFunc)(SPikeEncoderContext* ctx, SMB* mb, SSlice* slice);
typedef void (*PRcMbInfoUpdateFunc)(SPikeEncoderContext* ctx, SMB* mb, int32_t cost, SSlice* slice);
typedef void (*PRcLayerJudgeFunc)(SPikeEncoderContext* ctx, int64_t timestamp, int32_t did);
typedef void (*PRcSkippedFrameUpdateFunc)(SPikeEncoderContext* ctx, int32_t did);
typedef void (*PRcMaxBitrateWindowUpdateFunc)(SPikeEncoderContext* ctx, int32_t layer_count,
                                              int64_t timestamp);
typedef bool (*PRcPostEncodeSkipCheckFunc)(SPikeEncoderContext* ctx, int32_t did,
                                           int64_t timestamp);
typedef void (*PRcVGopRestartFunc)(SPikeEncoderContext* ctx);
typedef void (*PSaveMbCodingStateFunc)(SDynamicSlicingStack* stack, SSlice* slice, int32_t value);
typedef int32_t (*PRestoreMbCodingStateFunc)(SDynamicSlicingStack* stack, SSlice* slice);
typedef void (*PDeblockBsCalcFunc)(SPikeFuncPtrList* funcs, SMB* mb, uint8_t (*bs)[4][4],
                                   uint32_t mb_type, int32_t mb_width, int32_t left_edge,
                                   int32_t top_edge);
typedef void (*PDeblockMbInLoopFunc)(SDqLayer* layer, SPikeFuncPtrList* funcs, SSlice* slice);
typedef int32_t (*PCavlcParamCalFunc)(const int16_t* levels, uint8_t* runs, int16_t* levels_out,
                                      int32_t* total_coefficients, int32_t highest_index);

struct SDeblockingFunc {
  PikeCommon::PikeDeblockLumaNormalFunc pfDeblockLumaLt4V;
  PikeCommon::PikeDeblockLumaStrongFunc pfDeblockLumaEq4V;
  PikeCommon::PikeDeblockLumaNormalFunc pfDeblockLumaLt4H;
  PikeCommon::PikeDeblockLumaStrongFunc pfDeblockLumaEq4H;
  PikeCommon::PikeDeblockChromaNormalFunc pfDeblockChromaLt4V;
  PikeCommon::PikeDeblockChromaStrongFunc pfDeblockChromaEq4V;
  PikeCommon::PikeDeblockChromaNormalFunc pfDeblockChromaLt4H;
  PikeCommon::PikeDeblockChromaStrongFunc pfDeblockChromaEq4H;
  PDeblockBsCalcFunc pfDeblockBsCalc;
  PikeCommon::PikeDeblockBsInternalFunc pfDeblockBsInternal4x4;
  PikeCommon::PikeDeblockBsEdgeFunc pfDeblockBsEdge;
  // Both chroma vertical edges of an MB in one call, set only where a vector form exists;
  // otherwise the filter calls the per-edge entries.
  PikeCommon::PikeDeblockChromaMbFunc pfDeblockChromaMbH = nullptr;
  // The four vertical luma edges of an MB in one call, likewise.
  PikeCommon::PikeDeblockLumaMbFunc pfDeblockLumaMbH = nullptr;
  // The three inner vertical luma edges of an MB in one call, likewise.
  PikeCommon::PikeDeblockLumaInnerFunc pfDeblockLumaInnerH = nullptr;
};

struct SPikeFuncPtrList {
  // Border expansion: pfExpandPictureLuma, pfExpandPictureChromaUnalign, ...ChromaAlign.
  PikeCommon::ExpandBorderTable sExpandPicFunc;

  // Analysis and mode-decision hooks.
  PLoadNeighbourMotionFunc pfLoadNeighbourMotion;
  PAnalysisVaaInfoIntraFunc pfAnalysisVaaInfoIntra;
  PInterVaaQuadrantMaskFunc pfInterVaaQuadrantMask;
  PUpdateMbMvFunc pfUpdateMbMv;
  PMdIntraInInterMbFunc pfMdIntraInInterMb;
  PMdLumaI4x4Func pfMdLumaI4x4;
  PMdInterRefineFunc pfMdInterRefine;
  PMdMacroblockFunc pfMdMacroblock;
  PMdBackgroundCheckFunc pfMdBackgroundCheck;
  PMdBackgroundUpdateFunc pfMdBackgroundUpdate;
  PMdSceneChangeSkipFunc pfMdSceneChangeSkip;
  PApplyScrollMvFunc pfApplyScrollMv;

  // Motion compensation, the nine entries of InitMcFunc.
  PikeCommon::McKernelTable sMcFuncs;

  // Pixel metrics.
  PSampleCostFunc pfSsd4x4;
  PSsdPartsFunc pfSsd4x4Of16x16;
  PSsdPartsFunc pfSsd4x4Of8x8;
  PSsdPartsFunc pfSsd4x4Of8x4;
  PSsdPartsFunc pfSsd4x4Of4x8;
  PSampleCostFunc pfSad[BLOCK_SIZE_ALL];
  PSampleCostFunc pfSatd[BLOCK_SIZE_ALL];
  PSampleCostFunc pfSa8d[BLOCK_SIZE_ALL];
  PikeCommon::PikeBlockSadNeighboursFunc pfSadFour[BLOCK_SIZE_ALL];
  PikeCommon::PikeBlockSadCandidates3Func pfSadX3[BLOCK_SIZE_ALL];
  PikeCommon::PikeBlockSadCandidates4Func pfSadX4[BLOCK_SIZE_ALL];
  PIntraCostKernel pfIntraCostKernels[kIntraCostKernelCount];
  PSadQuadsFunc pfSad8x8Quads;

  // Per-frame mode-decision selections.
  PSampleCostFunc* pfMdCostTable;        // the pfSad or the pfSatd array
  PSampleCostFunc* pfMdRefineCostTable;  // the pfSatd array or none
  PIntraCostKernel pfMdIntraCost[kMdIntraCostCount];

  // Intra predictors (destination, block in the reconstruction, stride).
  PikeCommon::PikeIntraPredFunc pfPredLumaI16x16[kI16PredCount];
  PikeCommon::PikeIntraPredFunc pfPredLumaI4x4[kI4PredCount];
  PikeCommon::PikeIntraPredFunc pfPredChroma[kChromaPredCount];

  // Motion estimation.
  PGenericFunc pfSadRow8Sse41;
  PGenericFunc pfSadRow16Sse41;
  PBlockMotionSearchFunc pfBlockMotionSearch[3];
  PSearchMethodFunc pfSearchMethodBySize[BLOCK_SIZE_ALL];
  PFinalCostFunc pfFinalSatdCost;
  PTryCandidateMvFunc pfTryCandidateMv;
  PGenericFunc pfInitializeHashforFeature;
  PGenericFunc pfFillQpelLocationByFeatureValue;
  PGenericFunc pfSumOf8x8BlockOfFrame;
  PGenericFunc pfSumOf16x16BlockOfFrame;
  PGenericFunc pfSumOf8x8SingleBlock;
  PGenericFunc pfSumOf16x16SingleBlock;
  PLineSearchFunc pfLineSearchA;  // vertical
  PLineSearchFunc pfLineSearchB;  // horizontal
  PBlockSearchFrameUpdateFunc pfBlockSearchFrameUpdate;

  // Copies, transforms, quantisation and scans.
  PCopyFunc pfCopy16x16;
  PCopyFunc pfCopy16x16Unaligned;
  PCopyFunc pfCopy8x8;
  PCopyFunc pfCopy16x8;
  PCopyFunc pfCopy8x16;
  PCopyFunc pfCopy4x4;
  PCopyFunc pfCopy8x4;
  PCopyFunc pfCopy4x8;
  PDctFunc pfResidualSkip4x4;
  PDctFunc pfDct4x4;
  PDctFunc pfDctFour4x4;
  PDct8x8FourFunc pfDct8x8Four;
  PCoefScoreFunc pfZeroRunScore4x4;
  PCoefScoreFunc pfDecimateScore64;
  PScanFunc pfScanZigzag4x4;
  PScanFunc pfScanZigzag4x4Copy;
  PScanFunc pfScanTransformSkip4x4;
  PScanFunc pfScanZigzag4x4Ac;
  PScanFunc pfScanZigzag8x8;
  PCoefScoreFunc pfLastNonZero[kLnzCategoryCount];
  PGenericFunc pfTrellisCabac[kTrellisCabacCount];
  PQuantFunc pfQuantUniform4x4;
  PQuantFunc pfQuant4x4;
  PQuantFunc pfQuantFour4x4;
  PQuantFlatFunc pfQuantFlat4x4;
  PQuantMaxFunc pfQuantFour4x4Max;
  PChromaDcHadamardQuantFunc pfChromaDcHadamardQuant;
  PChromaDcCheckFunc pfChromaDcCheck;
  PQuant8x8Func pfQuant8x8;
  PLumaDcHadamardFunc pfLumaDcHadamard;
  PCoefScoreFunc pfCountNonZero;
  PDequantFunc pfDequantUniform4x4;
  PDequantFunc pfDequant4x4;
  PDequantFunc pfDequantFour4x4;
  PDequant8x8Func pfDequant8x8;
  PDequantLumaDcFunc pfDequantLumaDcHadamard;
  PIdctFunc pfIdctFourResAddPred;
  PIdctFunc pfIdctResAddPred;
  PIdctFunc pfResidualSkipAddPred4x4;
  PIdctFunc pfIdctI16x16DcAddPred;
  PIdct8x8Func pfIdct8x8ResAddPred;
  PIdct8x8Func pfIdctFour8x8ResAddPred;
  // P-skip residual tests of a luma 8x8 quadrant and of a chroma plane.
  PSkipScoreFunc pfSkipScoreLuma16x16;
  PSkipScoreFunc pfSkipScoreChroma8x8;
  // Intra 16x16 luma AC: quantisation, scans and counts of a quadrant.
  PQuantAcScanFunc pfQuantFour4x4AcScan;

  // Deblocking.
  SDeblockingFunc sDeblockingFunc;
  PDeblockMbInLoopFunc pfDeblockMbInLoop;
  void (*pfNonZeroCountToFlag)(uint8_t* counts);

  // Rate control (filled by the rate-control set-up).
  PRcPictureInitFunc pfRcPictureInit;
  PRcLayerJudgeFunc pfRcFrameDelayJudge;
  PRcPictureInfoUpdateFunc pfRcPictureInfoUpdate;
  PRcMbInitFunc pfRcMbInit;
  PRcMbInfoUpdateFunc pfRcMbInfoUpdate;
  PRcLayerJudgeFunc pfRcMaxBitrateSkipCheck;
  PRcSkippedFrameUpdateFunc pfRcSkippedFrameUpdate;
  PRcMaxBitrateWindowUpdateFunc pfRcMaxBitrateWindowUpdate;
  PRcPostEncodeSkipCheckFunc pfRcPostEncodeSkipCheck;
  PRcVGopRestartFunc pfRcVGopRestart;

  // Memory clearing.
  PClearFunc pfClearSize8;
  PClearFunc pfClearSize64Aligned16;
  PClearFunc pfClearSize64;

  // Entropy coding.
  PCavlcParamCalFunc pfCavlcParamCal;
  PWriteMbSyntaxFunc pfWriteMbSyntax;
  PSliceBitPositionFunc pfSliceBitPosition;
  PSaveMbCodingStateFunc pfSaveMbCodingState;
  PRestoreMbCodingStateFunc pfRestoreMbCodingState;

  IPikeParametersetStrategy* pParametersetStrategy;  // owned; see ReleaseParamSetStrategy

  // Background decision: both chroma 8x8 SADs of a macroblock in one call.
  PikeCommon::PikeBlockSadPair8x8Func pfSadChromaPair;

  // Sub-sample refinement: SATD against the rounded average of two blocks (the pfSatd cost of a
  // quarter-sample position between two sample planes); empty where no vector member exists.
  PSampleCostAvgFunc pfSatdAvg[BLOCK_SIZE_ALL];

  // Intra 16x16 by SAD with the plane mode costed in the same pass (empty without AVX2; mode
  // decision then predicts and costs plane on its own).
  PikeCommon::PikeIntraCost16x16SadFunc pfIntraCost16x16SadPlane;
  // Both chroma blocks by SAD, likewise with the plane mode.
  PikeCommon::PikeIntraCostChromaSadPlaneFunc pfIntraCostChromaSadPlane;
  // Luma 4x4 by SAD: DC, horizontal and vertical costed in one call (the tree search's first
  // three trials).
  PikeCommon::PikeIntraSad4x4DcHvFunc pfIntraSad4x4DcHv;

  // The keep-or-drop check after coding: the 4x4 SSDs of the source against the reconstruction
  // and against the prediction in one pass (16x16 luma, 8x8 chroma).
  PSsdPairPartsFunc pfSsdPair4x4Of16x16;
  PSsdPairPartsFunc pfSsdPair4x4Of8x8;

  // The luma residual's sixteen 4x4 transforms in one call, in pfDctFour4x4's layout per 8x8
  // quadrant (quadrant q at 64 q).
  PDctFunc pfDct16x16;
  // Its inverse added to a prediction (the destination may be the prediction).
  PIdctFunc pfIdct16x16ResAddPred;

  // A chroma plane's transform, DC and AC quantisation in one call (empty without AVX2; the
  // chroma coding then calls pfDctFour4x4, pfChromaDcHadamardQuant and pfQuantFour4x4Max).
  PChromaPlaneQuantFunc pfChromaPlaneQuant;

  // Whether any AC level of an intra 16x16 residual survives quantisation, before quantising it.
  PAnyAcLevelFunc pfAnyAcLevel16x16;

  // pfSad[BLOCK_4x4] against a prediction of 16 consecutive bytes (empty without a vector
  // member): the intra 4x4 trials' cost.
  PikeCommon::PikeSad4x4PackedFunc pfSad4x4Packed;

  // pfIdctFourResAddPred for a chroma plane whose AC coefficients are all zero (DCs only).
  PIdctFunc pfIdctDcFourAddPred;

  // Sub-sample refinement of 16x16 blocks: the pfSatd[BLOCK_16x16] costs of the four positions
  // of one step in one call, against plane blocks and against averages of two.
  PSatdFourFunc pfSatdFour16x16;
  PSatdAvgFourFunc pfSatdAvgFour16x16;
};

// Zeroes `size` bytes.
void ClearBuffer_c(void* buffer, int32_t size);

// Deletes the table's parameter-set strategy (the table owns it) and empties the entry.
void ReleaseParamSetStrategy(SPikeFuncPtrList* funcs);

// Fills the table for the coding parameters and the CPU word and creates the parameter-set
// strategy (release it with ReleaseParamSetStrategy). Returns 0, or 1 without a strategy. The table
// is expected zero-filled (entries no step sets stay empty).
int32_t SetupFuncPtrList(SPikeEncoderContext* ctx, const SPikeSvcCodingParam* param,
                         uint32_t cpu_flags);
void SetupTransformFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags);
void SetupReconstructionFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags);
void SetupDeblockingFuncs(SDeblockingFunc* funcs, uint32_t cpu_flags);
void SetupNonZeroFlagFunc(void (**entry)(uint8_t*), uint32_t cpu_flags);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_FUNCTION_TABLE_H_
