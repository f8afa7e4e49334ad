/*
 * Implements the H.264 encoder object an application works with, plus the two functions that
 * create and destroy it. An application record, base or extended, is translated by ParamTranscode
 * into one SPikeSvcCodingParam, which InitializeWithCodingParam checks and completes before the
 * encoder core builds its context from it. Frames then pass through the argument checks of
 * EncodeFrame to the core, and the coded layers that come back feed the per-layer statistics held
 * in the context. m_bInitialFlag is set once the context has been built, and the calls that code
 * or release something test it. Logging goes through the trace object, which has to be attached
 * before initialization and must outlive the context.
 */
#include "codec/h264/encoder/encoder_ext.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/pike_utils.h"
#include "codec/h264/encoder/encode_frame.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/param_adjust.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/reference_strategy.h"

namespace PikeEnc {

const char kPikeCodecVersion[] = "2.3.0";

namespace {

using PikeCommon::kPikeLogDebug;
using PikeCommon::kPikeLogError;
using PikeCommon::kPikeLogInfo;
using PikeCommon::kPikeLogWarning;
using PikeCommon::PikeLog;
using PikeCommon::PikeLogContext;

// The application's marker for "no periodic intra frame". The running record expresses the same
// thing as 0, so ParamTranscode maps this value to 0 before it does arithmetic on the period.
constexpr uint32_t kUnlimitedIntraPeriod = 0xFFFFFFFFu;

// Both ParamTranscode overloads pass the input rate through here, so 0 becomes 1 and 120 becomes
// 60. The lower bound of 1 also matters later: it keeps the range for the layer rates from being
// inverted.
float ClampFrameRate(float rate) { return std::clamp(rate, 1.0f, 60.0f); }

// Adding 15 and clearing the low four bits gives the next multiple of 16: 1080 becomes 1088, while
// 720 is already a multiple and stays 720.
int32_t RoundUp16(int32_t v) { return (v + 15) & ~15; }

// The actual size is the layer size as given; the coded size is rounded up to macroblocks.
void SplitActualAndCodedSizes(SPikeSvcCodingParam* p) {
  // The given size must be saved before the rounding overwrites it. A 1920x1080 layer ends with an
  // actual height of 1080 and a coded height of 1088. Run this once per record: a second pass
  // would store 1088 as the actual height too.
  for (int32_t d = p->iSpatialLayerNum - 1; d >= 0; --d) {
    SSpatialLayerSetting& layer = p->sSpatialLayers[d];
    p->sLayerInternals[d].iActualWidth = layer.iVideoWidth;
    p->sLayerInternals[d].iActualHeight = layer.iVideoHeight;
    layer.iVideoWidth = RoundUp16(layer.iVideoWidth);
    layer.iVideoHeight = RoundUp16(layer.iVideoHeight);
  }
}

// Writes the fields that both public records share. The rate arrives already clamped, so the
// record and its layers are filled from the same value.
void TranscodeCommon(const SEncoderParamBase& src, float rate, SPikeSvcCodingParam* dst) {
  dst->fMaxFrameRate = rate;
  dst->iUsageType = src.iUsageType;
  dst->iPicWidth = src.iPicWidth;
  dst->iPicHeight = src.iPicHeight;
  dst->iTargetBitrate = src.iTargetBitrate;
  dst->iRCMode = src.iRCMode;
  dst->sSourceRect.iLeft = 0;
  dst->sSourceRect.iTop = 0;
  // Clearing the low bit makes the source rectangle even, since I420 chroma has one sample for
  // each 2x2 block of luma. A 641-wide picture gives a rectangle 640 wide, while iPicWidth keeps
  // 641.
  dst->sSourceRect.iWidth = src.iPicWidth & ~1;
  dst->sSourceRect.iHeight = src.iPicHeight & ~1;
}

// Carries the signal description and aspect ratio from the public layer to the running one, where
// several fields are spelled differently. CopyLayerToPublic does the reverse, so a field added
// here needs its counterpart there.
void CopyLayerSignal(const SSpatialLayerParam& s, SSpatialLayerSetting* d) {
  d->bVideoSignalTypePresentFlag = s.bVideoSignalTypePresent;
  d->uiVideoFormat = s.uiVideoFormat;
  d->bVideoFullRangeFlag = s.bFullRange;
  d->bColourDescriptionPresentFlag = s.bColorDescriptionPresent;
  d->uiColourPrimaries = s.uiColorPrimaries;
  d->uiTransferCharacteristics = s.uiTransferCharacteristics;
  d->uiMatrixCoefficients = s.uiColorMatrix;
  d->bAspectRatioInfoPresentFlag = s.bAspectRatioPresent;
  d->uiAspectRatioIdc = s.eAspectRatio;
  d->uiSarWidth = s.sAspectRatioExtWidth;
  d->uiSarHeight = s.sAspectRatioExtHeight;
}

// The sizes copied here are the running record's. Once SplitActualAndCodedSizes has run they are
// the coded sizes, rounded up to 16, and the sizes as given are only in sLayerInternals.
void CopyLayerToPublic(const SSpatialLayerSetting& s, SSpatialLayerParam* d) {
  d->iVideoWidth = s.iVideoWidth;
  d->iVideoHeight = s.iVideoHeight;
  d->fFrameRate = s.fFrameRate;
  d->iSpatialBitrate = s.iSpatialBitrate;
  d->iMaxSpatialBitrate = s.iMaxSpatialBitrate;
  d->uiProfileIdc = s.uiProfileIdc;
  d->uiLevelIdc = s.uiLevelIdc;
  d->iDLayerQp = s.iDLayerQp;
  d->sSliceArgument.uiSliceMode = s.sSliceArgument.uiSliceMode;
  d->sSliceArgument.uiSliceNum = s.sSliceArgument.uiSliceNum;
  // The byte count comes from the destination array, so the source array must be at least as long.
  std::memcpy(d->sSliceArgument.uiSliceMbNum, s.sSliceArgument.uiSliceMbNum,
              sizeof(d->sSliceArgument.uiSliceMbNum));
  d->sSliceArgument.uiSliceSizeConstraint = s.sSliceArgument.uiSliceSizeConstraint;
  d->bVideoSignalTypePresent = s.bVideoSignalTypePresentFlag;
  d->uiVideoFormat = s.uiVideoFormat;
  d->bFullRange = s.bVideoFullRangeFlag;
  d->bColorDescriptionPresent = s.bColourDescriptionPresentFlag;
  d->uiColorPrimaries = s.uiColourPrimaries;
  d->uiTransferCharacteristics = s.uiTransferCharacteristics;
  d->uiColorMatrix = s.uiMatrixCoefficients;
  d->bAspectRatioPresent = s.bAspectRatioInfoPresentFlag;
  d->eAspectRatio = s.uiAspectRatioIdc;
  d->sAspectRatioExtWidth = s.uiSarWidth;
  d->sAspectRatioExtHeight = s.uiSarHeight;
}

}  // namespace

// Has to run before ParamTranscode, which writes only the fields its source record carries and
// leaves the rest at the values set here.
void InitCodingParamDefaults(SPikeSvcCodingParam* param) {
  *param = SPikeSvcCodingParam();
  // With a group of one picture the base record, which has no temporal layer setting, ends up with
  // a single temporal layer.
  param->uiGopSize = 1;
  // -1 stands for "not chosen". It is below any valid count, so the std::max in the extended
  // ParamTranscode yields the caller's count when one is given.
  param->iMaxNumRefFrame = -1;
  param->iBitsVaryPercentage = 10;
}

// Translates the base record, which describes one layer covering the whole picture. Layer 0
// therefore takes its size, rate and bitrate from the picture-level fields.
void ParamTranscode(const SEncoderParamBase& src, SPikeSvcCodingParam* dst) {
  const float rate = ClampFrameRate(src.fMaxFrameRate);
  TranscodeCommon(src, rate, dst);
  SSpatialLayerSetting& layer = dst->sSpatialLayers[0];
  SLayerParamInternal& internal = dst->sLayerInternals[0];
  layer.fFrameRate = rate;
  internal.fInputFrameRate = rate;
  internal.fOutputFrameRate = rate;
  layer.iVideoWidth = src.iPicWidth;
  layer.iVideoHeight = src.iPicHeight;
  layer.iSpatialBitrate = src.iTargetBitrate;
  internal.sRecFileName[0] = '\0';
  // The base record has no entropy or transform setting, so this choice rests on what dst already
  // holds. The 8x8 transform is tested first because it decides the profile whichever entropy mode
  // is set.
  layer.uiProfileIdc = dst->bEnableTransform8x8 ? 100 : dst->iEntropyCodingModeFlag != 0 ? 77 : 0;
  layer.uiLevelIdc = 0;
  layer.iMaxSpatialBitrate = 0;
  layer.iDLayerQp = 26;
  SplitActualAndCodedSizes(dst);
}

// Translates the extended record. The order matters: the temporal layer count gives the group
// size, which the intra period is rounded to, and the raised maximum bitrate and the single-layer
// fallbacks must be in place before the layer sizes are split.
void ParamTranscode(const SEncoderParamExt& src, SPikeSvcCodingParam* dst) {
  const float rate = ClampFrameRate(src.fMaxFrameRate);
  TranscodeCommon(src, rate, dst);
  dst->iComplexityMode = src.iComplexityMode;
  dst->iMultipleThreadIdc = src.iMultipleThreadIdc;
  dst->bUseLoadBalancing = src.bUseLoadBalancing;
  dst->iLoopFilterDisableIdc = src.iLoopFilterDisableIdc;
  dst->iLoopFilterAlphaC0Offset = src.iLoopFilterAlphaC0Offset;
  dst->iLoopFilterBetaOffset = src.iLoopFilterBetaOffset;
  dst->iEntropyCodingModeFlag = src.iEntropyCodingModeFlag;
  dst->bEnableFrameCropping = src.bEnableFrameCropping;
  dst->bTrellis = src.bTrellis;
  dst->iSubPelRefine = src.iSubPelRefine;
  dst->iChromaQpOffset = src.iChromaQpOffset;
  dst->fAqStrength = src.fPreAnalysisParam0;
  dst->iAqMode = src.iPreAnalysisParam1;
  dst->iMbTreeMode = src.iPreAnalysisParam2;
  dst->bRCFastConverge = src.bRCFastConverge;
  dst->iQpFrameDiff = src.iQpFrameDiff;
  dst->bSceneChangeT0 = src.bSceneChangeT0;
  dst->bSimulcastAVC = src.bSimulcastAVC;
  dst->iPaddingFlag = src.iPaddingFlag;
  dst->iMaxQp = src.iMaxQp;
  dst->iMinQp = src.iMinQp;
  // Each entry of bEncToolSwitch is tied to a field by position alone; index 5, for example, is
  // bSkipDecimation. CodingParamToPublic lists the same fields in the same order, and both lists
  // must change together or settings would swap on the way back.
  bool* const tools[8] = {&dst->bMeExtraCandidates,  &dst->bEnableSub8x8Partition,
                          &dst->bAltTemporalWeights, &dst->bTlWeightShift150,
                          &dst->bTlWeightShift100,   &dst->bSkipDecimation,
                          &dst->bLargeGom,           &dst->bDumpRecon};
  for (int32_t i = 0; i < 8; ++i) *tools[i] = src.bEncToolSwitch[i];
  dst->bSccOpt = src.bSccOpt;
  dst->bEnableIBC = src.bEnableIBC;
  dst->bEnableRCC = src.bEnableRCC;
  dst->iTLWIdx = src.iTLWIdx;
  dst->iEncSpeedupIdx = src.iEncSpeedupIdx;
  dst->bCalcPSNR = src.bCalcPSNR;
  dst->uiMaxNalSize = src.uiMaxNalSize;
  dst->bEnableMemRed = src.bEnableMemRed;
  dst->bEnableDenoise = src.bEnableDenoise;
  dst->bEnableSceneChangeDetect = src.bEnableSceneChangeDetect;
  dst->bEnableBackgroundDetection = src.bEnableBackgroundDetection;
  dst->bEnableAdaptiveQuant = src.bEnableAdaptiveQuant;
  dst->bEnableFrameSkip = src.bEnableFrameSkip;
  dst->bEnableLongTermReference = src.bEnableLongTermReference;
  dst->iLtrMarkPeriod = src.iLtrMarkPeriod;
  dst->bEncInitiativeLTR = src.bEncInitiativeLTR;
  dst->bIsLosslessLink = src.bIsLosslessLink;
  dst->bEnableTransform8x8 = src.bEnableTransform8x8;
  dst->iMeMethod = src.iSearchParam0;
  dst->bMdIntraFirst = src.iSearchParam1;
  dst->iPresetIdx = src.iPreset;
  dst->bEnableSSEI = src.bEnableSSEI;
  dst->bPrefixNalAddingCtrl = src.bPrefixNalAddingCtrl;

  // 0 is kept and means no maximum was given. Any other value is raised to at least the target: a
  // target of 2000000 with a maximum of 1500000 gives 2000000.
  dst->iMaxBitrate = src.iMaxBitrate == 0 ? 0 : std::max(src.iMaxBitrate, src.iTargetBitrate);
  dst->iSpatialLayerNum = std::clamp(src.iSpatialLayerNum, 1, MAX_SPATIAL_LAYER_NUM);
  dst->iTemporalLayerNum = std::clamp(src.iTemporalLayerNum, 1, MAX_TEMPORAL_LAYER_NUM);
  // Each extra temporal layer doubles the group, so 1, 2, 3 and 4 layers give 1, 2, 4 and 8
  // pictures. The result is a power of two, as InitializeWithCodingParam demands.
  dst->uiGopSize = 1u << (dst->iTemporalLayerNum - 1);
  dst->iLog2GopSize = static_cast<int8_t>(dst->iTemporalLayerNum - 1);

  // The period is computed in 64 bits because rounding up can pass the 32-bit range. With a group
  // of 4 a period of 30 becomes 32. With a group of 8 a period of 0xFFFFFFFE rounds to 0x100000000
  // and is taken back to 0xFFFFFFF8. A period of 0 stays 0.
  const uint64_t gop = dst->uiGopSize;
  uint64_t period = src.uiIntraPeriod == kUnlimitedIntraPeriod ? 0 : src.uiIntraPeriod;
  period = (period + gop - 1) / gop * gop;
  if (period > 0xFFFFFFFFull) period -= gop;  // rounding up must not wrap to "unlimited"
  dst->uiIntraPeriod = static_cast<uint32_t>(period);

  // An explicit count of 1..16 is kept (and raises the allocation); any other value means
  // automatic. Validation then limits both to what the level allows.
  if (src.iNumRefFrame >= 1 && src.iNumRefFrame <= MAX_REF_PIC_COUNT) {
    dst->iNumRefFrame = src.iNumRefFrame;
    dst->iMaxNumRefFrame = std::max(dst->iMaxNumRefFrame, src.iNumRefFrame);
  } else {
    dst->iNumRefFrame = -1;
  }
  dst->iLTRRefNum = src.bEnableLongTermReference ? src.iLTRRefNum : 0;
  // A value outside the known strategies is ignored, which leaves the default from
  // InitCodingParamDefaults in force instead of failing the call.
  const int32_t strategy = src.eSpsPpsIdStrategy;
  if ((strategy >= CONSTANT_ID && strategy <= SPS_LISTING_AND_PPS_INCREASING) ||
      strategy == SPS_PPS_LISTING) {
    dst->eSpsPpsIdStrategy = strategy;
  }

  for (int32_t i = 0; i < dst->iSpatialLayerNum; ++i) {
    const SSpatialLayerParam& s = src.sSpatialLayers[i];
    SSpatialLayerSetting& d = dst->sSpatialLayers[i];
    SLayerParamInternal& internal = dst->sLayerInternals[i];
    // An explicit profile is taken as it is. With 0, layer 0 gets 100 when an entropy mode is set
    // and 66 when not; a higher layer gets 66 under simulcast, where each layer is a stream of its
    // own, and 83 otherwise.
    if (s.uiProfileIdc != 0) {
      d.uiProfileIdc = s.uiProfileIdc;
    } else if (i == 0 || src.bSimulcastAVC) {
      d.uiProfileIdc = i == 0 && src.iEntropyCodingModeFlag != 0 ? 100 : 66;
    } else {
      d.uiProfileIdc = 83;
    }
    d.uiLevelIdc = s.uiLevelIdc;
    // A layer cannot run faster than the input: with an input rate of 30, a layer asking for 60
    // gets 30 and one asking for 0 gets 1. std::clamp requires its bounds in order, which holds
    // because rate is at least 1.
    const float layer_rate = std::clamp(s.fFrameRate, 1.0f, rate);
    d.fFrameRate = layer_rate;
    internal.fOutputFrameRate = layer_rate;
    internal.fInputFrameRate = rate;
    internal.sRecFileName[0] = '\0';
    // A layer is never larger than the picture, and a negative size becomes 0. With one spatial
    // layer the fallback after this loop replaces that 0; with several layers it stays.
    d.iVideoWidth = s.iVideoWidth < 0 ? 0 : std::min(s.iVideoWidth, src.iPicWidth);
    d.iVideoHeight = s.iVideoHeight < 0 ? 0 : std::min(s.iVideoHeight, src.iPicHeight);
    d.iSpatialBitrate = s.iSpatialBitrate;
    d.iMaxSpatialBitrate = s.iMaxSpatialBitrate;
    d.iDLayerQp = s.iDLayerQp;
    d.sSliceArgument.uiSliceMode = s.sSliceArgument.uiSliceMode;
    d.sSliceArgument.uiSliceNum = s.sSliceArgument.uiSliceNum;
    std::memcpy(d.sSliceArgument.uiSliceMbNum, s.sSliceArgument.uiSliceMbNum,
                sizeof(d.sSliceArgument.uiSliceMbNum));
    d.sSliceArgument.uiSliceSizeConstraint = s.sSliceArgument.uiSliceSizeConstraint;
    CopyLayerSignal(s, &d);
  }
  // With a single layer, zero means "same as the picture", so an application can leave the layer's
  // size and bitrates unset. This precedes the split so that the substituted size is the one
  // recorded as actual and then rounded.
  if (dst->iSpatialLayerNum == 1) {
    SSpatialLayerSetting& d = dst->sSpatialLayers[0];
    if (d.iVideoWidth == 0) d.iVideoWidth = src.iPicWidth;
    if (d.iVideoHeight == 0) d.iVideoHeight = src.iPicHeight;
    if (d.iSpatialBitrate == 0) d.iSpatialBitrate = src.iTargetBitrate;
    // Reads the maximum from dst and not from src, so the layer gets the value already raised to
    // the target bitrate.
    if (d.iMaxSpatialBitrate == 0) d.iMaxSpatialBitrate = dst->iMaxBitrate;
  }
  SplitActualAndCodedSizes(dst);
}

// The leading fields of the running record, as the application's record.
void CodingParamToPublic(const SPikeSvcCodingParam& s, SEncoderParamExt* d) {
  d->iUsageType = s.iUsageType;
  d->iPicWidth = s.iPicWidth;
  d->iPicHeight = s.iPicHeight;
  d->iTargetBitrate = s.iTargetBitrate;
  d->iRCMode = s.iRCMode;
  d->fMaxFrameRate = s.fMaxFrameRate;
  d->iTemporalLayerNum = s.iTemporalLayerNum;
  d->iSpatialLayerNum = s.iSpatialLayerNum;
  // Copies the whole layer array and not just the active layers, so nothing that d held before
  // survives in the unused entries.
  for (int32_t i = 0; i < MAX_SPATIAL_LAYER_NUM; ++i) {
    CopyLayerToPublic(s.sSpatialLayers[i], &d->sSpatialLayers[i]);
  }
  d->iComplexityMode = s.iComplexityMode;
  // An unlimited period is reported as 0, even if the application asked for it with the all-ones
  // value. ParamTranscode reads both alike, so the record can be handed back.
  d->uiIntraPeriod = s.uiIntraPeriod;
  d->iNumRefFrame = s.iNumRefFrame;
  d->eSpsPpsIdStrategy = s.eSpsPpsIdStrategy;
  d->bPrefixNalAddingCtrl = s.bPrefixNalAddingCtrl;
  d->bEnableSSEI = s.bEnableSSEI;
  d->bSimulcastAVC = s.bSimulcastAVC;
  d->iPaddingFlag = s.iPaddingFlag;
  d->iEntropyCodingModeFlag = s.iEntropyCodingModeFlag;
  d->bInsertParaSet = s.bInsertParaSet;
  d->bEnableFrameSkip = s.bEnableFrameSkip;
  d->iMaxBitrate = s.iMaxBitrate;
  d->iMaxQp = s.iMaxQp;
  d->iMinQp = s.iMinQp;
  d->uiMaxNalSize = s.uiMaxNalSize;
  d->bRCFastConverge = s.bRCFastConverge;
  d->iQpFrameDiff = s.iQpFrameDiff;
  d->bSceneChangeT0 = s.bSceneChangeT0;
  d->bSccOpt = s.bSccOpt;
  d->iTLWIdx = s.iTLWIdx;
  d->bCalcPSNR = s.bCalcPSNR;
  d->bEnableIBC = s.bEnableIBC;
  d->iEncSpeedupIdx = s.iEncSpeedupIdx;
  d->bEnableRCC = s.bEnableRCC;
  d->bSkipPreAnalysis = s.bSkipVaaAnalysis;
  d->bEnableLongTermReference = s.bEnableLongTermReference;
  d->iLTRRefNum = s.iLTRRefNum;
  d->iLtrMarkPeriod = s.iLtrMarkPeriod;
  d->bEncInitiativeLTR = s.bEncInitiativeLTR;
  d->iMultipleThreadIdc = s.iMultipleThreadIdc;
  d->bUseLoadBalancing = s.bUseLoadBalancing;
  d->iLoopFilterDisableIdc = s.iLoopFilterDisableIdc;
  d->iLoopFilterAlphaC0Offset = s.iLoopFilterAlphaC0Offset;
  d->iLoopFilterBetaOffset = s.iLoopFilterBetaOffset;
  d->bEnableDenoise = s.bEnableDenoise;
  d->bEnableBackgroundDetection = s.bEnableBackgroundDetection;
  d->bEnableAdaptiveQuant = s.bEnableAdaptiveQuant;
  d->bEnableFrameCropping = s.bEnableFrameCropping;
  d->bEnableSceneChangeDetect = s.bEnableSceneChangeDetect;
  d->bIsLosslessLink = s.bIsLosslessLink;
  d->iPreset = s.iPresetIdx;
  d->bEnableTransform8x8 = s.bEnableTransform8x8;
  d->iSearchParam0 = s.iMeMethod;
  d->iSearchParam1 = s.bMdIntraFirst;
  d->iSubPelRefine = s.iSubPelRefine;
  d->iChromaQpOffset = s.iChromaQpOffset;
  d->fPreAnalysisParam0 = s.fAqStrength;
  d->iPreAnalysisParam1 = s.iAqMode;
  d->iPreAnalysisParam2 = s.iMbTreeMode;
  // Same order as the pointer table in the extended ParamTranscode.
  const bool tools[8] = {
      s.bMeExtraCandidates, s.bEnableSub8x8Partition, s.bAltTemporalWeights, s.bTlWeightShift150,
      s.bTlWeightShift100,  s.bSkipDecimation,        s.bLargeGom,           s.bDumpRecon};
  std::copy(tools, tools + 8, d->bEncToolSwitch);
  d->bTrellis = s.bTrellis;
  d->bEnableMemRed = s.bEnableMemRed;
}

// Arguments are matched to the conversions by position only, so a field added to the format needs
// its argument at the same place. iComplexityMode appears twice in the format and is therefore
// passed twice.
void LogParamInfo(PikeLogContext* log, const SPikeSvcCodingParam* p) {
  PikeLog(log, kPikeLogInfo,
          "iUsageType = %d,iPicWidth= %d;iPicHeight= %d;iTargetBitrate= %d;iMaxBitrate= "
          "%d;iRCMode= %d;iPaddingFlag= %d;iTemporalLayerNum= %d;iSpatialLayerNum= %d;fFrameRate= "
          "%.6ff;uiIntraPeriod= %d;eSpsPpsIdStrategy = %d;bPrefixNalAddingCtrl = "
          "%d;bSimulcastAVC=%d;bEnableDenoise= %d;bEnableBackgroundDetection= "
          "%d;bEnableSceneChangeDetect = %d;bEnableAdaptiveQuant= %d;bEnableFrameSkip= "
          "%d;bEnableLongTermReference= %d;iLtrMarkPeriod= %d, bEncInitiativeLTR=%d, "
          "bIsLosslessLink=%d;iComplexityMode = %d;iNumRefFrame = %d;iEntropyCodingModeFlag = "
          "%d;uiMaxNalSize = %d;iLTRRefNum = %d;iMultipleThreadIdc = %d;iLoopFilterDisableIdc = "
          "%d (offset(alpha/beta): %d,%d;iComplexityMode = %d,iMaxQp = %d;iMinQp = %d)",
          p->iUsageType, p->iPicWidth, p->iPicHeight, p->iTargetBitrate, p->iMaxBitrate, p->iRCMode,
          p->iPaddingFlag, p->iTemporalLayerNum, p->iSpatialLayerNum,
          static_cast<double>(p->fMaxFrameRate), p->uiIntraPeriod, p->eSpsPpsIdStrategy,
          p->bPrefixNalAddingCtrl, p->bSimulcastAVC, p->bEnableDenoise,
          p->bEnableBackgroundDetection, p->bEnableSceneChangeDetect, p->bEnableAdaptiveQuant,
          p->bEnableFrameSkip, p->bEnableLongTermReference, p->iLtrMarkPeriod, p->bEncInitiativeLTR,
          p->bIsLosslessLink, p->iComplexityMode, p->iNumRefFrame, p->iEntropyCodingModeFlag,
          p->uiMaxNalSize, p->iLTRRefNum, p->iMultipleThreadIdc, p->iLoopFilterDisableIdc,
          p->iLoopFilterAlphaC0Offset, p->iLoopFilterBetaOffset, p->iComplexityMode, p->iMaxQp,
          p->iMinQp);
  // Limits the index to the array even when the record holds a larger layer count.
  const int32_t layers = std::min(p->iSpatialLayerNum, MAX_SPATIAL_LAYER_NUM);
  for (int32_t i = 0; i < layers; ++i) {
    const SSpatialLayerSetting& l = p->sSpatialLayers[i];
    PikeLog(log, kPikeLogInfo,
            "sSpatialLayers[%d]: .iVideoWidth= %d; .iVideoHeight= %d; .fFrameRate= %.6ff; "
            ".iSpatialBitrate= %d; .iMaxSpatialBitrate= %d; .sSliceArgument.uiSliceMode= %d; "
            ".sSliceArgument.iSliceNum= %d; .sSliceArgument.uiSliceSizeConstraint= "
            "%d;uiProfileIdc = %d;uiLevelIdc = %d;iDLayerQp = %d",
            i, l.iVideoWidth, l.iVideoHeight, static_cast<double>(l.fFrameRate), l.iSpatialBitrate,
            l.iMaxSpatialBitrate, l.sSliceArgument.uiSliceMode, l.sSliceArgument.uiSliceNum,
            l.sSliceArgument.uiSliceSizeConstraint, l.uiProfileIdc, l.uiLevelIdc, l.iDLayerQp);
  }
}

// The trace can be null here: PikeCreateSVCEncoder deletes an object whose trace could not be
// allocated, and Log() would dereference the null pointer. The trace is deleted last because
// Uninitialize logs through it and the context holds an unowned pointer to it.
CPikeH264SVCEncoder::~CPikeH264SVCEncoder() {
  if (m_pPikeTrace != nullptr) {
    PikeLog(Log(), kPikeLogInfo, "CPikeH264SVCEncoder::~CPikeH264SVCEncoder()");
  }
  Uninitialize();
  delete m_pPikeTrace;
  m_pPikeTrace = nullptr;
}

// Needs a non-null trace, so any path that can run without one must test m_pPikeTrace first.
PikeLogContext* CPikeH264SVCEncoder::Log() const { return m_pPikeTrace->log_context(); }

// Shared body of Initialize and InitializeExt; the type of Record selects the ParamTranscode
// overload. invalid_format must contain exactly one pointer conversion, because the record's
// address is the only argument logged with it.
template <typename Record>
int32_t CPikeH264SVCEncoder::InitializeFromRecord(const Record* param, const char* invalid_format) {
  if (m_pPikeTrace == nullptr) return cmEncoderFailure;
  PikeLog(Log(), kPikeLogInfo, "CPikeH264SVCEncoder::InitEncoder(), virod264 codec version = %s",
          kPikeCodecVersion);
  // A null record is rejected before InitializeWithCodingParam is reached, so an encoder that is
  // already running keeps its context.
  if (param == nullptr) {
    PikeLog(Log(), kPikeLogError, invalid_format, static_cast<const void*>(param));
    return cmInitParaError;
  }
  // The record is local and ends with this call, so nothing may keep a pointer to it; the context
  // works on private parameters of its own.
  SPikeSvcCodingParam cfg;
  InitCodingParamDefaults(&cfg);
  ParamTranscode(*param, &cfg);
  return InitializeWithCodingParam(&cfg);
}

int32_t CPikeH264SVCEncoder::Initialize(const SEncoderParamBase* param) {
  PIKE_DCHECK_ONE_CALLER(caller_checker_, m_pPikeTrace);
  return InitializeFromRecord(param, "CPikeH264SVCEncoder::Initialize(), invalid argv= 0x%p");
}

int32_t CPikeH264SVCEncoder::InitializeExt(const SEncoderParamExt* param) {
  PIKE_DCHECK_ONE_CALLER(caller_checker_, m_pPikeTrace);
  return InitializeFromRecord(param, "CPikeH264SVCEncoder::InitializeExt(), invalid argv= 0x%p");
}

// Needs neither a trace nor an initialized encoder. The rates are set to 60, the highest that
// ClampFrameRate lets through, for the input and for each layer, so no layer is slowed down unless
// the application lowers a rate.
int32_t CPikeH264SVCEncoder::GetDefaultParams(SEncoderParamExt* param) {
  if (param == nullptr) return cmInitParaError;
  *param = SEncoderParamExt();
  param->fMaxFrameRate = 60.0f;
  for (SSpatialLayerParam& layer : param->sSpatialLayers) layer.fFrameRate = 60.0f;
  return cmResultSuccess;
}

// Validates the record, fills in what was left automatic, then builds the context. The record is
// changed in place, so the values logged and passed to the core are the completed ones and not
// those the application gave.
int32_t CPikeH264SVCEncoder::InitializeWithCodingParam(SPikeSvcCodingParam* cfg) {
  if (cfg == nullptr) {
    PikeLog(Log(), kPikeLogError, "CPikeH264SVCEncoder::Initialize(), invalid argv= 0x%p.",
            static_cast<void*>(cfg));
    return cmInitParaError;
  }
  // The old context is released before the new record has been checked. If that record is then
  // refused, the object is left uninitialized and does not fall back to its previous settings.
  if (m_bInitialFlag) {
    PikeLog(Log(), kPikeLogWarning,
            "CPikeH264SVCEncoder::Initialize(), reinitialize, m_bInitialFlag= %d.", 1);
    Uninitialize();
  }
  // Later checks are skipped once this is set, so only the first problem is logged, and the single
  // exit below handles the refusal.
  bool refused = false;
  if (cfg->iSpatialLayerNum < 1 || cfg->iSpatialLayerNum > MAX_SPATIAL_LAYER_NUM) {
    PikeLog(Log(), kPikeLogError,
            "CPikeH264SVCEncoder::Initialize(), invalid iSpatialLayerNum= %d, valid at range of "
            "[1, %d].",
            cfg->iSpatialLayerNum, MAX_SPATIAL_LAYER_NUM);
    refused = true;
  }
  if (cfg->iTemporalLayerNum <= 0) cfg->iTemporalLayerNum = 1;
  if (!refused && cfg->iTemporalLayerNum > MAX_TEMPORAL_LAYER_NUM) {
    PikeLog(Log(), kPikeLogError,
            "CPikeH264SVCEncoder::Initialize(), invalid iTemporalLayerNum= %d, valid at range of "
            "[1, %d].",
            cfg->iTemporalLayerNum, MAX_TEMPORAL_LAYER_NUM);
    refused = true;
  }
  const uint32_t gop = cfg->uiGopSize;
  // A power of two shares no bit with its predecessor: 8 & 7 is 0 and passes, 6 & 5 is 4 and is
  // refused. Zero is caught by the range test first, which also protects the modulo further down.
  if (!refused && (gop < 1 || gop > static_cast<uint32_t>(MAX_GOP_SIZE))) {
    PikeLog(Log(), kPikeLogError,
            "CPikeH264SVCEncoder::Initialize(), invalid uiGopSize= %d, valid at range of [1, %d].",
            gop, MAX_GOP_SIZE);
    refused = true;
  } else if (!refused && (gop & (gop - 1)) != 0) {
    PikeLog(Log(), kPikeLogError,
            "CPikeH264SVCEncoder::Initialize(), invalid uiGopSize= %d, valid at range of [1, %d] "
            "and yield to power of 2.",
            gop, MAX_GOP_SIZE);
    refused = true;
  } else if (!refused && cfg->uiIntraPeriod != 0 && cfg->uiIntraPeriod < gop) {
    // The two period checks make each intra period cover whole groups. With a group of 8, a period
    // of 4 fails here, 20 fails the next check, and 24 passes. Periods from the extended
    // ParamTranscode are already rounded to a multiple.
    PikeLog(Log(), kPikeLogError,
            "CPikeH264SVCEncoder::Initialize(), invalid uiIntraPeriod= %d, valid in case it equals "
            "to 0 for unlimited intra period or exceeds specified uiGopSize= %d.",
            cfg->uiIntraPeriod, gop);
    refused = true;
  } else if (!refused && cfg->uiIntraPeriod != 0 && cfg->uiIntraPeriod % gop != 0) {
    PikeLog(Log(), kPikeLogError,
            "CPikeH264SVCEncoder::Initialize(), invalid uiIntraPeriod= %d, valid in case it equals "
            "to 0 for unlimited intra period or exceeds specified uiGopSize= %d also multiple of "
            "it.",
            cfg->uiIntraPeriod, gop);
    refused = true;
  }
  if (refused) {
    Uninitialize();
    return cmInitParaError;
  }

  // Finds the exponent of the group size: for 8 the loop steps past 2, 4 and 8 and stops at 3. For
  // 1 it does not run and leaves 0.
  int32_t log2_gop = 0;
  while ((1u << (log2_gop + 1)) <= gop) ++log2_gop;
  const int32_t g = static_cast<int32_t>(gop);
  // The long-term reference count is set from the usage type and flags, replacing whatever the
  // record held. The total reference count is derived only when it is still -1, so an explicit
  // count from the application survives.
  if (cfg->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    if (cfg->bEnableLongTermReference && cfg->bIsLosslessLink) {
      cfg->iLTRRefNum = 4;
      // Grows with the number of temporal levels, not with the group size: a group of 8 gives 3 +
      // 4 = 7 and a group of 1 gives 1 + 4 = 5.
      if (cfg->iNumRefFrame == -1) cfg->iNumRefFrame = std::max(log2_gop, 1) + 4;
    } else if (cfg->bEnableLongTermReference) {
      cfg->iLTRRefNum = 2;
      // Half the group plus the two long-term references, or 3 for groups up to 3: a group of 8
      // gives 6 and a group of 2 gives 3.
      if (cfg->iNumRefFrame == -1) cfg->iNumRefFrame = std::clamp(g > 3 ? g / 2 + 2 : 3, 1, 6);
    } else {
      cfg->iLTRRefNum = 0;
      if (cfg->iNumRefFrame == -1) cfg->iNumRefFrame = std::max(g / 2, 1);
    }
  } else {
    cfg->iLTRRefNum = cfg->bEnableLongTermReference ? 2 : 0;
    if (cfg->iNumRefFrame == -1) {
      // For groups above 3, half the group plus the long-term references; below that, one
      // short-term reference plus the long-term ones. With long-term references on, a group of 4
      // gives 4 and a group of 1 gives 3; with them off, a group of 8 gives 4 and a group of 2
      // gives 1.
      cfg->iNumRefFrame = std::clamp(g > 3 ? g / 2 + cfg->iLTRRefNum : cfg->iLTRRefNum + 1, 1, 6);
    }
  }
  if (cfg->iLtrMarkPeriod == 0) cfg->iLtrMarkPeriod = 30;
  // The group size has the last word on the layer count, so the two agree from here on: a group of
  // 4 gives 3 layers even if the record said otherwise.
  cfg->iTemporalLayerNum = log2_gop + 1;
  cfg->iLoopFilterAlphaC0Offset = std::clamp(cfg->iLoopFilterAlphaC0Offset, -6, 6);
  cfg->iLoopFilterBetaOffset = std::clamp(cfg->iLoopFilterBetaOffset, -6, 6);

  m_iLastPicWidth = cfg->iPicWidth;
  m_iLastPicHeight = cfg->iPicHeight;
  LogParamInfo(Log(), cfg);

  // Only the trace pointer matters in this local record. The trace stays the property of the
  // encoder object.
  SLogContext log;
  log.pCodecInstance = m_pPikeTrace;
  if (PikeInitEncoderExt(&m_pEncContext, cfg, &log, nullptr) != 0) {
    PikeLog(Log(), kPikeLogError, "CPikeH264SVCEncoder::Initialize(), PikeInitEncoderExt failed.");
    PikeLog(Log(), kPikeLogDebug,
            "Problematic Input Base Param: iUsageType=%d, Resolution=%dx%d, FR=%f, TLayerNum=%d, "
            "DLayerNum=%d",
            cfg->iUsageType, cfg->iPicWidth, cfg->iPicHeight,
            static_cast<double>(cfg->fMaxFrameRate), cfg->iTemporalLayerNum, cfg->iSpatialLayerNum);
    Uninitialize();
    return cmInitParaError;
  }
  // Set only after the core has succeeded, so a failed initialization leaves EncodeFrame and
  // ForceIntraFrame refusing to work.
  m_bInitialFlag = true;
  return cmResultSuccess;
}

// Folds any non-zero adjustment result into the one public error, so the caller does not learn
// which adjustment failed.
int32_t CPikeH264SVCEncoder::AfterAdjust(int32_t adjusted) {
  return adjusted != 0 ? cmInitParaError : cmResultSuccess;
}

// May be called repeatedly: without an initialized encoder it does nothing and reports success.
// Clearing the flag and the pointer allows a later Initialize on the same object.
int32_t CPikeH264SVCEncoder::Uninitialize() {
  PIKE_DCHECK_ONE_CALLER(caller_checker_, m_pPikeTrace);
  if (!m_bInitialFlag) return cmResultSuccess;
  PikeLog(Log(), kPikeLogInfo, "CPikeH264SVCEncoder::Uninitialize(), virod264 codec version = %s.",
          kPikeCodecVersion);
  PikeUninitEncoderExt(&m_pEncContext);
  m_pEncContext = nullptr;
  m_bInitialFlag = false;
  return cmResultSuccess;
}

int32_t CPikeH264SVCEncoder::EncodeFrame(const SSourcePicture* pic, SFrameBitstreamInfo* info) {
  PIKE_DCHECK_ONE_CALLER(caller_checker_, m_pPikeTrace);
  // The null tests come first because the format check below reads through pic.
  if (pic == nullptr || info == nullptr || !m_bInitialFlag) {
    PikeLog(Log(), kPikeLogError, "CPikeH264SVCEncoder::EncodeFrame(), cmInitParaError.");
    return cmInitParaError;
  }
  if (pic->iColorFormat != videoFormatI420) {
    PikeLog(Log(), kPikeLogError, "CPikeH264SVCEncoder::EncodeFrame(), wrong iColorFormat %d",
            pic->iColorFormat);
    return cmInitParaError;
  }
  const int32_t result = EncodeFrameInternal(pic, info);
  if (result != cmResultSuccess) {
    PikeLog(Log(), kPikeLogError, "CPikeH264SVCEncoder::EncodeFrame(), kiEncoderReturn %d", result);
    return result;
  }
  return cmResultSuccess;
}

int32_t CPikeH264SVCEncoder::EncodeFrameInternal(const SSourcePicture* pic,
                                                 SFrameBitstreamInfo* info) {
  // A picture must hold at least one 16x16 macroblock. The test precedes the core call, so a
  // picture that is too small leaves the context untouched.
  if (pic->iPicWidth < 16 || pic->iPicHeight < 16) {
    PikeLog(Log(), kPikeLogError, "Don't support width(%d) or height(%d) which is less than 16!",
            pic->iPicWidth, pic->iPicHeight);
    return cmUnsupportedData;
  }
  // The clock readings enclose only the core call, so the speed statistic leaves out argument
  // checks and logging. They are in microseconds and are divided by 1000 for UpdateStatistics.
  const int64_t start = PikeCommon::PikeMonotonicMicros();
  const int32_t result = PikeEncoderEncodeExt(m_pEncContext, info, pic);
  const int64_t end = PikeCommon::PikeMonotonicMicros();
  if (result == ENC_RETURN_MEMALLOCERR || result == ENC_RETURN_MEMOVERFLOWFOUND ||
      result == ENC_RETURN_VLCOVERFLOWFOUND) {
    PikeLog(Log(), kPikeLogDebug, "CPikeH264SVCEncoder::EncodeFrame() not succeed, err=%d", result);
    PikeUninitEncoderExt(&m_pEncContext);
    return cmEncoderFailure;
  }
  // Returns ahead of UpdateStatistics, so a frame that ends this way is not counted as input.
  if (result == ENC_RETURN_CORRECTED) {
    PikeLog(Log(), kPikeLogError, "unexpected return(%d) from EncodeFrameInternal()!", result);
    return cmUnknownReason;
  }
  UpdateStatistics(info, static_cast<double>(end - start) / 1000.0);
  return cmResultSuccess;
}

// Runs after a coded frame and updates each active spatial layer's record from the layers in info.
// Timestamps are in milliseconds, and elapsed_ms covers the whole call, so every layer is charged
// the same time.
void CPikeH264SVCEncoder::UpdateStatistics(const SFrameBitstreamInfo* info, double elapsed_ms) {
  SPikeEncoderContext* ctx = m_pEncContext;
  SPikeSvcCodingParam* param = ctx->pSvcParam;
  const int64_t ts = info->uiTimeStamp;
  ctx->iStatisticsCurrentTs = ts;
  const int32_t layers = std::min(param->iSpatialLayerNum, MAX_SPATIAL_LAYER_NUM);
  for (int32_t s = 0; s < layers; ++s) {
    ::SEncoderStatistics& st = ctx->sEncoderStatistics[s];
    // Stays at skip unless the output has an entry for this spatial layer, so a layer that
    // produced nothing counts as skipped.
    int32_t frame_type = videoFrameTypeSkip;
    int64_t bytes = 0;
    const int32_t out_layers = std::min(info->iLayerNum, MAX_LAYER_NUM_OF_FRAME);
    for (int32_t i = 0; i < out_layers; ++i) {
      const SLayerBitstreamInfo& l = info->sLayerInfo[i];
      // Entries of another layer type add neither bytes nor a frame type. If several entries
      // match, their bytes are summed and the last one decides the type.
      if (l.uiLayerType != 1 || l.uiSpatialId != s) continue;
      frame_type = l.eFrameType;
      for (int32_t n = 0; n < l.iNalCount; ++n) bytes += l.pNalLengthInByte[n];
    }
    const SLayerParamInternal& internal = param->sLayerInternals[s];
    const uint32_t width = static_cast<uint32_t>(internal.iActualWidth);
    const uint32_t height = static_cast<uint32_t>(internal.iActualHeight);
    // The recorded size is zero before the first frame, so taking over the initial size does not
    // count as a change.
    if (st.uiWidth != 0 && st.uiHeight != 0 && (st.uiWidth != width || st.uiHeight != height)) {
      ++st.uiResolutionChangeTimes;
    }
    st.uiWidth = width;
    st.uiHeight = height;
    ++st.uiInputFrameCount;
    const bool skipped = frame_type == videoFrameTypeSkip;
    if (skipped) ++st.uiSkippedFrameCount;
    const uint32_t coded = st.uiInputFrameCount - st.uiSkippedFrameCount;
    if (coded != 0 && !skipped) {
      // Running mean over coded frames that needs no stored sum: with an average of 10 ms after
      // four frames, a fifth taking 15 ms gives 10 + (15 - 10) / 5 = 11. Skipped frames are left
      // out of both the time and the divisor.
      st.fAverageFrameSpeedInMs +=
          (static_cast<float>(elapsed_ms) - st.fAverageFrameSpeedInMs) / static_cast<float>(coded);
    }
    if (ctx->iStatisticsStartTs == 0) {
      ctx->iStatisticsStartTs = ts;
    } else if (ts > ctx->iStatisticsStartTs + 800) {
      st.fAverageFrameRate = static_cast<float>(st.uiInputFrameCount * 1000.0 /
                                                static_cast<double>(ts - ctx->iStatisticsStartTs));
    }
    if (ctx->pPikeSvcRc != nullptr) {
      st.uiAverageFrameQP = static_cast<uint32_t>(ctx->pPikeSvcRc[s].iAvgQp);
    }
    if (frame_type == videoFrameTypeIDR || frame_type == videoFrameTypeI) ++st.uIDRSentNum;
    if (ctx->pLtr != nullptr && ctx->pLtr[0].bMarkCurAsLtr) ++st.uiLTRSentNum;
    st.iIntervalBytes += bytes;

    // A report needs both enough frames and enough time. At a setting of 30 frames per second with
    // the default interval, that means more than 60 frames and at least 5000 ms since the last
    // report.
    const int64_t frames = static_cast<int64_t>(st.uiInputFrameCount) - st.iLastLogFrameCount;
    const int64_t interval = ts - ctx->iLastStatisticsLogTs;
    // Timestamps that stand still or go back give no interval to divide by.
    if (interval <= 0 || frames <= 2.0 * param->fMaxFrameRate ||
        interval < ctx->iStatisticsLogInterval) {
      continue;
    }
    const double seconds = static_cast<double>(interval) / 1000.0;
    // Both figures cover only the time since the last report: 150 frames and 625000 bytes over
    // 5000 ms give 30 frames per second and 1000000 bits per second.
    st.fLatestFrameRate = static_cast<float>(static_cast<double>(frames) / seconds);
    // The cap is the largest 32-bit unsigned value. Converting a larger double to uint32_t would
    // be undefined.
    st.uiBitRate = static_cast<uint32_t>(
        std::min(static_cast<double>(st.iIntervalBytes) * 8.0 / seconds, 4294967295.0));
    const double latest = st.fLatestFrameRate;
    const double setting = param->fMaxFrameRate;
    // The difference is cut to whole frames before the comparison, so 30.9 does not warn and 31
    // does, in either direction.
    if (std::fabs(std::trunc(latest - setting)) >= 31) {
      PikeLog(Log(), kPikeLogWarning,
              "Actual input fLatestFrameRate = %f is quite different from framerate in setting "
              "%f, please check setting or timestamp unit (ms), cur_Ts = %lld start_Ts = %lld",
              latest, setting, static_cast<long long>(ts),
              static_cast<long long>(ctx->iLastStatisticsLogTs));
    }
    // A tighter limit for these two rate control modes: with a setting of 30, a measured 24.5
    // differs by 5 after truncation and passes, while 24 differs by 6 and warns.
    if ((param->iRCMode == RC_QUALITY_MODE || param->iRCMode == RC_BITRATE_MODE) && latest > 0 &&
        std::fabs(std::trunc(setting - latest)) >= 6) {
      PikeLog(Log(), kPikeLogWarning,
              "Actual input framerate %f is different from framerate in setting %f, suggest to "
              "use other rate control modes",
              latest, setting);
    }
    st.iLastLogBytes = st.iIntervalBytes;
    st.iLastLogFrameCount = st.uiInputFrameCount;
    ctx->iLastStatisticsLogTs = ts;
    // Must precede the reset of iIntervalBytes, which LogStatistics prints.
    LogStatistics(ts, layers - 1);
    st.iIntervalBytes = 0;
  }
}

// last_layer is an index and is included, so the caller passes the layer count minus one. The
// number printed as iTotalEncodedBytes is iIntervalBytes, the bytes gathered since that counter
// was last cleared, not a total for the stream.
void CPikeH264SVCEncoder::LogStatistics(int64_t timestamp, int32_t last_layer) {
  for (int32_t i = 0; i <= last_layer && i < MAX_SPATIAL_LAYER_NUM; ++i) {
    const ::SEncoderStatistics& st = m_pEncContext->sEncoderStatistics[i];
    PikeLog(Log(), kPikeLogInfo,
            "EncoderStatistics: SpatialId = %d,%dx%d, SpeedInMs: %f, fAverageFrameRate=%f, "
            "LastFrameRate=%f, LatestBitRate=%d, LastFrameQP=%d, uiInputFrameCount=%d, "
            "uiSkippedFrameCount=%d, uiResolutionChangeTimes=%d, uIDRReqNum=%d, uIDRSentNum=%d, "
            "uLTRSentNum=NA, iTotalEncodedBytes=%lu at Ts = %lld",
            i, st.uiWidth, st.uiHeight, static_cast<double>(st.fAverageFrameSpeedInMs),
            static_cast<double>(st.fAverageFrameRate), static_cast<double>(st.fLatestFrameRate),
            st.uiBitRate, st.uiAverageFrameQP, st.uiInputFrameCount, st.uiSkippedFrameCount,
            st.uiResolutionChangeTimes, st.uIDRReqNum, st.uIDRSentNum,
            static_cast<unsigned long>(st.iIntervalBytes), static_cast<long long>(timestamp));
  }
}

int32_t CPikeH264SVCEncoder::EncodeParameterSets(SFrameBitstreamInfo* info) {
  PIKE_DCHECK_ONE_CALLER(caller_checker_, m_pPikeTrace);
  return PikeEncoderEncodeParameterSets(m_pEncContext, info);
}

int32_t CPikeH264SVCEncoder::ForceIntraFrame(bool idr, int32_t layer_id) {
  PIKE_DCHECK_ONE_CALLER(caller_checker_, m_pPikeTrace);
  // A request without an IDR is not an error: it is logged and answered with success, even before
  // initialization.
  if (!idr) {
    PikeLog(Log(), kPikeLogInfo,
            "CPikeH264SVCEncoder::ForceIntraFrame(),nothing to do as bIDR set to false");
    return cmResultSuccess;
  }
  if (m_pEncContext == nullptr || !m_bInitialFlag) return cmInitParaError;
  ForceCodingIDR(m_pEncContext, layer_id);
  return cmResultSuccess;
}

}  // namespace PikeEnc

// Builds the object in two steps, the encoder and then its trace, and publishes it only when both
// exist. Initialize still has to be called on the result.
int32_t PikeCreateSVCEncoder(ISVCEncoder** encoder) {
  if (encoder == nullptr) return cmInitParaError;
  *encoder = nullptr;
  // The non-throwing form turns an exhausted heap into a return code, so no exception crosses this
  // interface.
  PikeEnc::CPikeH264SVCEncoder* object = new (std::nothrow) PikeEnc::CPikeH264SVCEncoder();
  if (object == nullptr) return cmInitParaError;
  PikeCommon::PikeCodecTrace* trace = new (std::nothrow) PikeCommon::PikeCodecTrace();
  if (trace == nullptr) {
    // The object has no trace yet, which is the case the destructor's null test allows for.
    delete object;
    return cmInitParaError;
  }
  trace->SetCodecInstance(object);
  // From here on the encoder object owns the trace and deletes it in its destructor.
  object->set_trace(trace);
  *encoder = object;
  return cmResultSuccess;
}

// Accepts null, on which delete does nothing. Any other pointer must come from
// PikeCreateSVCEncoder, because it is released with delete.
void PikeDestroySVCEncoder(ISVCEncoder* encoder) { delete encoder; }
