// The software H.264 encoder's entry points: the abstract encoder ISVCEncoder, its parameter,
// picture and output records, the option ids and their argument records. Every operation
// returns a result code (cmResultSuccess on success). One thread at a time calls an encoder;
// the trace callback may be called from any of the encoder's threads.
#ifndef CODEC_H264_ENCODER_ISVC_ENCODER_H_
#define CODEC_H264_ENCODER_ISVC_ENCODER_H_

#include <cstdint>

#include "codec/h264/common/codec_trace.h"  // trace levels and callback of the trace options

// Result codes.
enum CM_RETURN : int32_t {
  cmResultSuccess = 0,
  cmInitParaError = 1,    // null or invalid argument, failed initialisation
  cmUnknownReason = 2,    // unexpected result of the encoding core
  cmEncoderFailure = 3,   // no trace object, or a fatal failure released the core
  cmInitExpected = 4,     // needs an initialised encoder
  cmUnsupportedData = 5,  // input picture below 16x16
};

// Colour format of the only accepted input: planar 4:2:0.
constexpr int32_t videoFormatI420 = 23;

// Frame types of the output.
enum EVideoFrameType : int32_t {
  videoFrameTypeInvalid = 0,
  videoFrameTypeIDR = 1,
  videoFrameTypeI = 2,
  videoFrameTypeP = 3,
  videoFrameTypeSkip = 4,
  videoFrameTypeIPMixed = 5,
};

// Usage types.
constexpr int32_t CAMERA_VIDEO_REAL_TIME = 0;
constexpr int32_t SCREEN_CONTENT_REAL_TIME = 1;

// Rate-control mode that follows the bit rate.
constexpr int32_t RC_BITRATE_MODE = 1;

// Parameter-set id strategies.
constexpr int32_t CONSTANT_ID = 0;
constexpr int32_t INCREASING_ID = 1;

// Slice modes.
constexpr uint32_t SM_SINGLE_SLICE = 0;
constexpr uint32_t SM_FIXEDSLCNUM_SLICE = 1;
constexpr uint32_t SM_RASTER_SLICE = 2;
constexpr uint32_t SM_SIZELIMITED_SLICE = 3;

constexpr int32_t MAX_SPATIAL_LAYER_NUM = 4;
constexpr int32_t MAX_LAYER_NUM_OF_FRAME = 128;
constexpr int32_t MAX_SLICES_NUM_TMP = 35;

struct SSliceArgument {
  uint32_t uiSliceMode = SM_SINGLE_SLICE;
  uint32_t uiSliceNum = 0;
  uint32_t uiSliceMbNum[MAX_SLICES_NUM_TMP] = {};
  uint32_t uiSliceSizeConstraint = 1500;  // bytes
};

struct SSpatialLayerParam {
  int32_t iVideoWidth = 0;
  int32_t iVideoHeight = 0;
  float fFrameRate = 0.0f;
  int32_t iSpatialBitrate = 0;
  int32_t iMaxSpatialBitrate = 0;
  int32_t uiProfileIdc = 0;
  int32_t uiLevelIdc = 0;
  int32_t iDLayerQp = 26;
  SSliceArgument sSliceArgument;
  bool bVideoSignalTypePresent = false;
  uint8_t uiVideoFormat = 5;
  bool bFullRange = false;
  bool bColorDescriptionPresent = false;
  uint8_t uiColorPrimaries = 2;
  uint8_t uiTransferCharacteristics = 2;
  uint8_t uiColorMatrix = 2;
  bool bAspectRatioPresent = false;
  int32_t eAspectRatio = 0;
  uint16_t sAspectRatioExtWidth = 0;
  uint16_t sAspectRatioExtHeight = 0;
};

struct SEncoderParamBase {
  int32_t iUsageType = CAMERA_VIDEO_REAL_TIME;
  int32_t iPicWidth = 0;
  int32_t iPicHeight = 0;
  int32_t iTargetBitrate = 0;  // bits per second
  int32_t iRCMode = 0;         // -1: rate control off
  float fMaxFrameRate = 0.0f;
};

// The extended record; GetDefaultParams writes the encoder's defaults into every field.
struct SEncoderParamExt : SEncoderParamBase {
  int32_t iTemporalLayerNum = 1;
  int32_t iSpatialLayerNum = 1;
  SSpatialLayerParam sSpatialLayers[MAX_SPATIAL_LAYER_NUM];
  int32_t iComplexityMode = 0;
  uint32_t uiIntraPeriod = 0;  // 0: unlimited
  int32_t iNumRefFrame = -1;   // -1: automatic
  int32_t eSpsPpsIdStrategy = INCREASING_ID;
  bool bPrefixNalAddingCtrl = false;
  bool bEnableSSEI = false;
  bool bSimulcastAVC = false;
  int32_t iPaddingFlag = 0;
  int32_t iEntropyCodingModeFlag = 0;  // 1: CABAC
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
  bool bSkipPreAnalysis = true;
  bool bEnableLongTermReference = false;
  int32_t iLTRRefNum = 0;
  uint32_t iLtrMarkPeriod = 30;
  bool bEncInitiativeLTR = false;
  uint16_t iMultipleThreadIdc = 1;  // 0: automatic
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
  int32_t iPreset = -1;
  bool bEnableTransform8x8 = false;
  int32_t iSearchParam0 = 1;
  int32_t iSearchParam1 = 0;
  int32_t iSubPelRefine = 1;
  int32_t iChromaQpOffset = 0;
  float fPreAnalysisParam0 = 2.3f;
  int32_t iPreAnalysisParam1 = 16;
  int32_t iPreAnalysisParam2 = 0;
  bool bEncToolSwitch[8] = {};
  bool bTrellis = false;
  bool bEnableMemRed = true;
};

struct SSourcePicture {
  int32_t iColorFormat = videoFormatI420;
  int32_t iStride[4] = {};
  uint8_t* pData[4] = {};
  int32_t iPicWidth = 0;
  int32_t iPicHeight = 0;
  int64_t uiTimeStamp = 0;  // ms
};

struct SLayerBitstreamInfo {
  uint8_t uiTemporalId = 0;
  uint8_t uiSpatialId = 0;
  uint8_t uiQualityId = 0;
  int32_t eFrameType = videoFrameTypeInvalid;
  uint8_t uiLayerType = 0;  // 0 parameter sets, 1 video coding layer
  int32_t iSubSeqId = 0;
  int32_t iNalCount = 0;
  int32_t* pNalLengthInByte = nullptr;  // start codes included
  uint8_t* pBsBuf = nullptr;
};

struct SFrameBitstreamInfo {
  int32_t iLayerNum = 0;
  SLayerBitstreamInfo sLayerInfo[MAX_LAYER_NUM_OF_FRAME];
  int32_t iPoc = 0;
  int32_t iRefPoc = 0;
  int32_t uiIdrPicId = 0;
  uint8_t bLtrRef = 0;
  float fPsnrY = 0.0f;
  float fPsnrU = 0.0f;
  float fPsnrV = 0.0f;
  int32_t eFrameType = videoFrameTypeInvalid;
  int32_t iFrameSizeInBytes = 0;
  int64_t uiTimeStamp = 0;
};

struct SEncoderStatistics {
  uint32_t uiWidth = 0;
  uint32_t uiHeight = 0;
  float fAverageFrameSpeedInMs = 0.0f;
  float fAverageFrameRate = 0.0f;
  float fLatestFrameRate = 0.0f;
  uint32_t uiBitRate = 0;
  uint32_t uiAverageFrameQP = 0;
  uint32_t uiInputFrameCount = 0;
  uint32_t uiSkippedFrameCount = 0;
  uint32_t uiResolutionChangeTimes = 0;
  uint32_t uIDRReqNum = 0;
  uint32_t uIDRSentNum = 0;
  uint32_t uiLTRSentNum = 0;
  int64_t iIntervalBytes = 0;
  int64_t iLastLogBytes = 0;
  int64_t iLastLogFrameCount = 0;
  int64_t iRcStatA = 0;
  int64_t iRcStatB = 0;
};

// Option argument records.
struct SBitrateInfo {
  int32_t iLayer = 0;  // 0..3 a spatial layer, 4 the whole stream
  int32_t iBitrate = 0;
};
struct SProfileInfo {
  int32_t iLayer = 0;
  int32_t uiProfileIdc = 0;
};
struct SLevelInfo {
  int32_t iLayer = 0;
  int32_t uiLevelIdc = 0;
};
struct SMinMaxQp {
  int32_t iMinQp = 0;
  int32_t iMaxQp = 0;
};
struct SLTRConfig {
  bool bEnableLongTermReference = false;
  int32_t iLTRRefNum = 0;
};
struct SRcFastConverge {
  bool bRCFastConverge = false;
  int32_t iQpFrameDiff = 0;
};
struct SLTRRecoverRequest {
  uint32_t uiFeedbackType = 0;
  uint32_t uiIDRPicId = 0;
  int32_t uiPPSId = 0;
  int32_t iLastCorrectFrameNum = 0;
  int32_t iCurrentFrameNum = 0;
  int32_t iLayerId = 0;
  bool bIDRFrameAllowed = false;
};
struct SLTRMarkingFeedback {
  uint32_t uiFeedbackType = 0;
  uint32_t uiIDRPicId = 0;
  int32_t iLTRFrameNum = 0;
  int32_t iLayerId = 0;
};
struct SDumpLayer {
  int32_t iLayer = 0;               // 0..3
  const char* pFileName = nullptr;  // zero-terminated
};
struct SResolution {
  int32_t iWidth = 0;
  int32_t iHeight = 0;
};

enum ENCODER_OPTION : int32_t {
  ENCODER_OPTION_DATAFORMAT = 0,
  ENCODER_OPTION_IDR_INTERVAL = 1,
  ENCODER_OPTION_SVC_ENCODE_PARAM_BASE = 2,
  ENCODER_OPTION_SVC_ENCODE_PARAM_EXT = 3,
  ENCODER_OPTION_FRAME_RATE = 4,
  ENCODER_OPTION_BITRATE = 5,
  ENCODER_OPTION_MAX_BITRATE = 6,
  ENCODER_OPTION_INTER_SPATIAL_PRED = 7,
  ENCODER_OPTION_RC_MODE = 8,
  ENCODER_OPTION_RC_FRAME_SKIP = 9,
  ENCODER_PADDING_PADDING = 10,
  ENCODER_OPTION_TL_WEIGHTS = 11,
  ENCODER_OPTION_MINMAX_QP = 12,
  ENCODER_OPTION_SPEEDUP = 13,
  ENCODER_OPTION_PROFILE = 14,
  ENCODER_OPTION_LEVEL = 15,
  ENCODER_OPTION_NUMBER_REF = 16,
  ENCODER_OPTION_DELIVERY_STATUS = 17,
  ENCODER_OPTION_LTR_RECOVERY_REQUEST = 18,
  ENCODER_OPTION_LTR_MARKING_FEEDBACK = 19,
  ENCODER_LTR_MARKING_PERIOD = 20,
  ENCODER_OPTION_LTR = 21,
  ENCODER_OPTION_COMPLEXITY = 22,
  ENCODER_INITIATIVE_LTR = 23,
  ENCODER_OPTION_RC_FAST_CONVERGE = 24,
  ENCODER_OPTION_SCENE_CHANGE_T0 = 25,
  ENCODER_OPTION_ENABLE_SSEI = 26,
  ENCODER_OPTION_PREFIX_NAL_ADDING_CTRL = 27,
  ENCODER_OPTION_SPS_PPS_ID_STRATEGY = 28,
  ENCODER_OPTION_INSERT_PARA_SET = 29,
  ENCODER_OPTION_PARAM_BLOCK = 30,
  ENCODER_OPTION_DUMP_FILE_NAME = 31,
  ENCODER_OPTION_TRACE_LEVEL = 32,
  ENCODER_OPTION_TRACE_CALLBACK = 33,
  ENCODER_OPTION_TRACE_CALLBACK_CONTEXT = 34,
  ENCODER_OPTION_CALC_PSNR = 35,
  ENCODER_OPTION_GET_STATISTICS = 36,
  ENCODER_OPTION_STATISTICS_LOG_INTERVAL = 37,
  ENCODER_OPTION_IS_LOSSLESS_LINK = 38,
  ENCODER_OPTION_BITS_VARY_PERCENTAGE = 39,
  ENCODER_OPTION_PRESET = 40,
  ENCODER_OPTION_RESOLUTION_CHANGE = 41,
};

class ISVCEncoder {
 public:
  virtual int32_t Initialize(const SEncoderParamBase* param) = 0;
  virtual int32_t InitializeExt(const SEncoderParamExt* param) = 0;
  virtual int32_t GetDefaultParams(SEncoderParamExt* param) = 0;
  virtual int32_t Uninitialize() = 0;
  virtual int32_t EncodeFrame(const SSourcePicture* pic, SFrameBitstreamInfo* info) = 0;
  virtual int32_t EncodeParameterSets(SFrameBitstreamInfo* info) = 0;
  virtual int32_t ForceIntraFrame(bool idr, int32_t layer_id = -1) = 0;
  virtual int32_t SetOption(int32_t option_id, void* option) = 0;
  virtual int32_t GetOption(int32_t option_id, void* option) = 0;
  virtual ~ISVCEncoder() = default;
};

// Creates an uninitialised encoder and stores it through `encoder`; cmResultSuccess or a
// failure code (nothing stored).
int32_t PikeCreateSVCEncoder(ISVCEncoder** encoder);
// Destroys an encoder (uninitialising it first); null is ignored.
void PikeDestroySVCEncoder(ISVCEncoder* encoder);

#endif  // CODEC_H264_ENCODER_ISVC_ENCODER_H_
