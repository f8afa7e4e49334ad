// The coding parameters of one software H.264 encoder instance: what the application asked for
// (the public part, with the defaults of the encoder object) followed by what the encoder
// derives from it per layer. The encoder context keeps its own copy; modules read settings from
// that copy only.
#ifndef CODEC_H264_ENCODER_CODING_PARAM_H_
#define CODEC_H264_ENCODER_CODING_PARAM_H_

#include <cstdint>

#include "codec/h264/encoder/isvc_encoder.h"  // layer counts, slice modes, id strategies

namespace PikeEnc {

constexpr int32_t MAX_TEMPORAL_LAYER_NUM = 4;
constexpr int32_t MAX_GOP_SIZE = 8;
constexpr int32_t kCodingIdxTableSize = 17;
constexpr uint8_t kNoFrameAtCodingIdx = 0xFF;

// Rate-control modes besides the entry points' RC_BITRATE_MODE.
constexpr int32_t RC_OFF_MODE = -1;
constexpr int32_t RC_QUALITY_MODE = 0;
constexpr int32_t RC_BUFFERBASED_MODE = 2;
constexpr int32_t RC_TIMESTAMP_MODE = 3;
constexpr int32_t RC_BITRATE_MODE_POST_SKIP = 4;

// Listing parameter-set id strategies (the bit of value 2 marks them).
constexpr int32_t SPS_LISTING = 2;
constexpr int32_t SPS_LISTING_AND_PPS_INCREASING = 3;
constexpr int32_t SPS_PPS_LISTING = 6;

struct SSliceSetting {
  uint32_t uiSliceMode = SM_SINGLE_SLICE;
  uint32_t uiSliceNum = 0;
  uint32_t uiSliceMbNum[MAX_SLICES_NUM_TMP] = {};
  uint32_t uiSliceSizeConstraint = 1500;
};

struct SSpatialLayerSetting {
  int32_t iVideoWidth = 0;
  int32_t iVideoHeight = 0;
  float fFrameRate = 60.0f;
  int32_t iSpatialBitrate = 0;
  int32_t iMaxSpatialBitrate = 0;
  int32_t uiProfileIdc = 0;
  int32_t uiLevelIdc = 0;
  int32_t iDLayerQp = 26;
  SSliceSetting sSliceArgument;
  bool bVideoSignalTypePresentFlag = false;
  uint8_t uiVideoFormat = 5;
  bool bVideoFullRangeFlag = false;
  bool bColourDescriptionPresentFlag = false;
  uint8_t uiColourPrimaries = 2;
  uint8_t uiTransferCharacteristics = 2;
  uint8_t uiMatrixCoefficients = 2;
  bool bAspectRatioInfoPresentFlag = false;
  int32_t uiAspectRatioIdc = 0;
  uint16_t uiSarWidth = 0;
  uint16_t uiSarHeight = 0;
};

// Per-layer values the encoder derives and the frame driver advances.
struct SLayerParamInternal {
  int32_t iActualWidth = 0;
  int32_t iActualHeight = 0;
  int32_t iTemporalResolution = 0;
  int32_t iDecompositionStages = 0;
  uint8_t uiCodingIdx2TemporalId[kCodingIdxTableSize] = {};
  int8_t iHighestTemporalId = 0;
  float fInputFrameRate = 0.0f;
  float fOutputFrameRate = 0.0f;
  uint16_t uiIdrPicId = 0;
  int32_t iCodingIndex = 0;
  int32_t iPFramesSinceIdr = 0;
  bool bEncCurFrmAsIdrFlag = false;
  int32_t iFrameNum = 0;
  int32_t iPoc = 0;
  char sRecFileName[256] = {};  // empty: "rec%d.yuv"
};

struct SSourceRect {
  int32_t iLeft = 0;
  int32_t iTop = 0;
  int32_t iWidth = 0;
  int32_t iHeight = 0;
};

struct SPikeSvcCodingParam {
  // Public part.
  int32_t iUsageType = 0;
  int32_t iPicWidth = 0;
  int32_t iPicHeight = 0;
  int32_t iTargetBitrate = 0;
  int32_t iRCMode = RC_QUALITY_MODE;
  float fMaxFrameRate = 60.0f;
  int32_t iTemporalLayerNum = 1;
  int32_t iSpatialLayerNum = 1;
  SSpatialLayerSetting sSpatialLayers[MAX_SPATIAL_LAYER_NUM];
  int32_t iComplexityMode = 0;
  uint32_t uiIntraPeriod = 0;
  int32_t iNumRefFrame = -1;
  int32_t eSpsPpsIdStrategy = INCREASING_ID;
  bool bPrefixNalAddingCtrl = false;
  bool bEnableSSEI = false;
  bool bSimulcastAVC = false;
  int32_t iPaddingFlag = 0;
  int32_t iEntropyCodingModeFlag = 0;
  uint32_t uiCabacInitIdc = 0;  // CABAC P slices' cabac_init_idc, 0..2 (internal)
  bool bInsertParaSet = false;
  bool bEnableFrameSkip = true;
  int32_t iMaxBitrate = 0;
  int32_t iMaxQp = 51;
  int32_t iMinQp = 0;
  uint32_t uiMaxNalSize = 0;
  bool bRCFastConverge = false;
  int32_t iQpFrameDiff = 0;
  bool bSceneChangeT0 = false;
  bool bSccOpt = false;
  int32_t iTLWIdx = 0;
  bool bCalcPSNR = false;
  bool bEnableIBC = false;
  int32_t iEncSpeedupIdx = 0;
  bool bEnableRCC = false;
  bool bSkipVaaAnalysis = true;
  bool bEnableLongTermReference = false;
  int32_t iLTRRefNum = 0;
  uint32_t iLtrMarkPeriod = 30;
  bool bEncInitiativeLTR = false;
  uint16_t iMultipleThreadIdc = 1;
  bool bUseLoadBalancing = true;
  int32_t iLoopFilterDisableIdc = 0;
  int32_t iLoopFilterAlphaC0Offset = 0;
  int32_t iLoopFilterBetaOffset = 0;
  bool bEnableDenoise = false;
  bool bEnableBackgroundDetection = true;
  bool bEnableAdaptiveQuant = true;
  bool bEnableFrameCropping = true;
  bool bEnableSceneChangeDetect = true;
  bool bIsLosslessLink = false;
  int32_t iPresetIdx = -1;
  bool bEnableTransform8x8 = false;
  int32_t iMeMethod = 1;
  int32_t bMdIntraFirst = 0;
  int32_t iSubPelRefine = 1;
  int32_t iChromaQpOffset = 0;
  float fAqStrength = 2.3f;
  int32_t iAqMode = 16;
  int32_t iMbTreeMode = 0;
  bool bMeExtraCandidates = false;
  bool bEnableSub8x8Partition = false;
  bool bAltTemporalWeights = false;
  bool bTlWeightShift150 = false;
  bool bTlWeightShift100 = false;
  bool bSkipDecimation = false;
  bool bLargeGom = false;
  bool bDumpRecon = false;
  bool bTrellis = false;
  bool bEnableMemRed = true;

  // Internal part, derived from the public part.
  SLayerParamInternal sLayerInternals[MAX_SPATIAL_LAYER_NUM];
  uint32_t uiGopSize = 1;  // 1 << (iTemporalLayerNum - 1)
  SSourceRect sSourceRect;
  void* pApplicationContext = nullptr;  // stored for the application, never read here
  bool bDeblockingInSlice = false;      // iMultipleThreadIdc != 1
  int32_t iBitsVaryPercentage = 0;
  int8_t iLog2GopSize = 0;  // iTemporalLayerNum - 1
  int32_t iMaxNumRefFrame = 0;
};

// Derives uiGopSize and iLog2GopSize from iTemporalLayerNum, taken as 1..4.
void UpdateGopSettings(SPikeSvcCodingParam* param);

// Per layer, from the input, output and maximum frame rates: the temporal-id map of the GOP
// (kNoFrameAtCodingIdx where no frame is coded), the highest temporal id, the skipped levels
// (iTemporalResolution) and the coded levels below the GOP (iDecompositionStages). The rate
// ratios must be powers of two that fit the GOP: else ENC_RETURN_INVALIDINPUT (16).
int32_t DetermineTemporalSettings(SPikeSvcCodingParam* param);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_CODING_PARAM_H_
