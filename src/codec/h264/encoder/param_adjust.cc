/*
 * Applies changed settings to a running encoder. A new parameter record is validated and compared
 * with the one in use; differences that the existing context cannot absorb lead to a teardown and
 * a new context, the others are copied into the running record and rate control is set up again.
 * The Apply functions prepare a record, except for the long-term-reference one, which copies the
 * running record, adjusts the copy and sends it down the same path. Because a rebuild replaces the
 * context, callers must read *ctx again after an adjustment and must not keep older pointers into
 * it. ForceCodingIDR restarts the coding state of layers and also serves the in-place path.
 */
#include "codec/h264/encoder/param_adjust.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/param_validation.h"
#include "codec/h264/encoder/paraset_strategy.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/reference_strategy.h"

namespace PikeEnc {
namespace {

using PikeCommon::kPikeLogError;
using PikeCommon::kPikeLogInfo;
using PikeCommon::kPikeLogWarning;
using PikeCommon::PikeLog;
using PikeCommon::PikeLogContext;

constexpr float kRateEpsilon = 0.000001f;
// These two bound iNumRefFrame by usage type. The camera value also caps the reference count that
// ApplyLtrSetting derives in most of its branches.
constexpr int32_t kMaxRefCamera = 6;
constexpr int32_t kMaxRefScreen = 8;

// Tests the bit instead of comparing for equality, so a strategy value that combines SPS_LISTING
// with other bits counts as well.
bool IsListing(int32_t strategy) { return (strategy & SPS_LISTING) != 0; }

// A ratio with a denominator within epsilon of 0 counts as unchanged.
bool RatioChanged(float old_num, float old_den, float new_num, float new_den) {
  if (std::fabs(old_den) < kRateEpsilon || std::fabs(new_den) < kRateEpsilon) return false;
  // Only the proportion matters: 15/30 and 7.5/15 are both 0.5 and count as equal, while 15/30
  // against 10/30 differs by about 0.17 and counts as changed.
  return std::fabs(old_num / old_den - new_num / new_den) > kRateEpsilon;
}

// Whether the new record needs a new context; logs what decided it.
bool NeedsRebuild(PikeLogContext* log, const SPikeSvcCodingParam& o, const SPikeSvcCodingParam& n) {
  // One difference in this list is enough for a new context. iMaxNumRefFrame is the one-sided
  // case: going from 4 to 6 rebuilds, going from 6 to 4 does not, since the pictures already
  // allocated suffice.
  if (o.bSimulcastAVC != n.bSimulcastAVC || o.iSpatialLayerNum != n.iSpatialLayerNum ||
      o.iPicWidth != n.iPicWidth || o.iPicHeight != n.iPicHeight ||
      o.sSourceRect.iWidth != n.sSourceRect.iWidth ||
      o.sSourceRect.iHeight != n.sSourceRect.iHeight ||
      o.bEnableLongTermReference != n.bEnableLongTermReference || o.iLTRRefNum != n.iLTRRefNum ||
      // The reference strategy is chosen by these when the context is made.
      o.bIsLosslessLink != n.bIsLosslessLink || o.bEncInitiativeLTR != n.bEncInitiativeLTR ||
      o.iMultipleThreadIdc != n.iMultipleThreadIdc ||
      o.bEnableBackgroundDetection != n.bEnableBackgroundDetection ||
      o.bEnableAdaptiveQuant != n.bEnableAdaptiveQuant || o.bEnableIBC != n.bEnableIBC ||
      o.bEnableRCC != n.bEnableRCC || o.bEnableTransform8x8 != n.bEnableTransform8x8 ||
      o.eSpsPpsIdStrategy != n.eSpsPpsIdStrategy || o.iSubPelRefine != n.iSubPelRefine ||
      // The reference pictures are allocated for iMaxNumRefFrame: more cannot be used in place.
      o.iMaxNumRefFrame < n.iMaxNumRefFrame) {
    PikeLog(log, kPikeLogInfo,
            "PikeEncoderParamAdjust(),bSimulcastAVC(%d,%d),iSpatialLayerNum(%d,%d),iPicWidth(%d,"
            "%d),iPicHeight(%d,%d),Rect.iWidth(%d,%d),Rect.iHeight(%d,%d)",
            o.bSimulcastAVC, n.bSimulcastAVC, o.iSpatialLayerNum, n.iSpatialLayerNum, o.iPicWidth,
            n.iPicWidth, o.iPicHeight, n.iPicHeight, o.sSourceRect.iWidth, n.sSourceRect.iWidth,
            o.sSourceRect.iHeight, n.sSourceRect.iHeight);
    // iTemporalLayerNum is printed for information and is not part of the condition; AdjustInPlace
    // handles a change of it.
    PikeLog(log, kPikeLogInfo,
            "PikeEncoderParamAdjust(),bEnableLongTermReference(%d,%d),iLTRRefNum(%d,%d),"
            "iMultipleThreadIdc(%d,%d),bEnableBackgroundDetection(%d,%d),bEnableAdaptiveQuant(%d,"
            "%d),eSpsPpsIdStrategy(%d,%d),iMaxNumRefFrame(%d,%d),iTemporalLayerNum(%d,%d)",
            o.bEnableLongTermReference, n.bEnableLongTermReference, o.iLTRRefNum, n.iLTRRefNum,
            o.iMultipleThreadIdc, n.iMultipleThreadIdc, o.bEnableBackgroundDetection,
            n.bEnableBackgroundDetection, o.bEnableAdaptiveQuant, n.bEnableAdaptiveQuant,
            o.eSpsPpsIdStrategy, n.eSpsPpsIdStrategy, o.iMaxNumRefFrame, n.iMaxNumRefFrame,
            o.iTemporalLayerNum, n.iTemporalLayerNum);
    return true;
  }
  // The layer counts are equal once this point is reached, so d is a layer in use in both records.
  for (int32_t d = 0; d < n.iSpatialLayerNum; ++d) {
    const SSpatialLayerSetting& ol = o.sSpatialLayers[d];
    const SSpatialLayerSetting& nl = n.sSpatialLayers[d];
    const SLayerParamInternal& oi = o.sLayerInternals[d];
    const SLayerParamInternal& ni = n.sLayerInternals[d];
    if (ol.iVideoWidth != nl.iVideoWidth || ol.iVideoHeight != nl.iVideoHeight ||
        oi.iActualWidth != ni.iActualWidth || oi.iActualHeight != ni.iActualHeight) {
      PikeLog(log, kPikeLogInfo,
              "PikeEncoderParamAdjust(),iIndexD = %d,sSpatialLayers.wxh_old(%d,%d),"
              "sSpatialLayers.wxh_new(%d,%d),iActualwxh_old(%d,%d),iActualwxh_new(%d,%d)",
              d, ol.iVideoWidth, ol.iVideoHeight, nl.iVideoWidth, nl.iVideoHeight, oi.iActualWidth,
              oi.iActualHeight, ni.iActualWidth, ni.iActualHeight);
      return true;
    }
    if (ol.sSliceArgument.uiSliceMode != nl.sSliceArgument.uiSliceMode ||
        ol.sSliceArgument.uiSliceNum != nl.sSliceArgument.uiSliceNum) {
      PikeLog(log, kPikeLogInfo,
              "PikeEncoderParamAdjust(),iIndexD = %d,uiSliceMode (%d,%d),uiSliceNum(%d,%d)", d,
              ol.sSliceArgument.uiSliceMode, nl.sSliceArgument.uiSliceMode,
              ol.sSliceArgument.uiSliceNum, nl.sSliceArgument.uiSliceNum);
      return true;
    }
    // Rates that scale together stay in place. With maximum 30, input 30 and output 15, halving
    // all three keeps output/input at 0.5 and maximum/output at 2. Lowering only the output to 10
    // changes both ratios and rebuilds.
    if (RatioChanged(oi.fOutputFrameRate, oi.fInputFrameRate, ni.fOutputFrameRate,
                     ni.fInputFrameRate) ||
        RatioChanged(o.fMaxFrameRate, oi.fOutputFrameRate, n.fMaxFrameRate, ni.fOutputFrameRate)) {
      PikeLog(log, kPikeLogInfo,
              "PikeEncoderParamAdjust() iIndexD = %d,fInputFrameRate(%f,%f),fOutputFrameRate(%f,"
              "%f),fMaxFrameRate(%f,%f)",
              d, oi.fInputFrameRate, ni.fInputFrameRate, oi.fOutputFrameRate, ni.fOutputFrameRate,
              o.fMaxFrameRate, n.fMaxFrameRate);
      return true;
    }
    if (ol.uiProfileIdc != nl.uiProfileIdc) {
      PikeLog(log, kPikeLogInfo, "PikeEncoderParamAdjust(),iIndexD = %d,uiProfileIdc(%d,%d)", d,
              ol.uiProfileIdc, nl.uiProfileIdc);
      return true;
    }
    // Only a higher level needs a new context. For a lower one the running record keeps its level,
    // because AdjustInPlace does not copy uiLevelIdc.
    if (nl.uiLevelIdc > ol.uiLevelIdc) {
      PikeLog(log, kPikeLogInfo, "PikeEncoderParamAdjust(),iIndexD = %d,uiLevelIdc(%d,%d)", d,
              ol.uiLevelIdc, nl.uiLevelIdc);
      return true;
    }
  }
  return false;
}

// 0, or 1 when rate control cannot be set up again.
int32_t AdjustInPlace(SPikeEncoderContext* ctx, SPikeSvcCodingParam* n) {
  // Works on the record the context already points to, field by field. Settings compared by
  // NeedsRebuild are mostly left out here, so a newly added parameter needs a place in one of the
  // two functions to take effect. The clamps also write to the caller's record n.
  SPikeSvcCodingParam* o = ctx->pSvcParam;
  const int32_t max_ref = o->iUsageType == SCREEN_CONTENT_REAL_TIME ? kMaxRefScreen : kMaxRefCamera;
  // A camera record asking for 9 references gets 6, and a value that is still -1 at this point
  // becomes 1.
  n->iNumRefFrame = std::clamp(n->iNumRefFrame, 1, max_ref);
  n->iLoopFilterDisableIdc = std::clamp(n->iLoopFilterDisableIdc, 0, 6);
  n->iLoopFilterAlphaC0Offset = std::clamp(n->iLoopFilterAlphaC0Offset, -6, 6);
  n->iLoopFilterBetaOffset = std::clamp(n->iLoopFilterBetaOffset, -6, 6);
  n->fMaxFrameRate = std::clamp(n->fMaxFrameRate, 1.0f, 60.0f);

  o->fMaxFrameRate = n->fMaxFrameRate;
  o->iComplexityMode = n->iComplexityMode;
  o->uiIntraPeriod = n->uiIntraPeriod;
  o->bPrefixNalAddingCtrl = n->bPrefixNalAddingCtrl;
  o->bInsertParaSet = n->bInsertParaSet;
  o->iNumRefFrame = n->iNumRefFrame;
  o->uiGopSize = n->uiGopSize;
  // The comparison has to come before the assignment below, which would make the two values equal
  // and hide the change.
  if (o->iTemporalLayerNum != n->iTemporalLayerNum) {
    // Covers the whole array, whereas ForceCodingIDR resets only the layers in use.
    for (SLayerParamInternal& layer : o->sLayerInternals) layer.iCodingIndex = 0;
    // The restarted GOP begins with an IDR: the references kept carry the old structure's
    // temporal levels, and its first frame (level 0) could be left with none to predict from.
    ForceCodingIDR(ctx, -1);
  }
  o->iTemporalLayerNum = n->iTemporalLayerNum;
  // Belongs with uiGopSize, iTemporalLayerNum and the per-layer temporal tables copied below: they
  // describe one GOP structure and have to change together.
  o->iLog2GopSize = n->iLog2GopSize;
  o->bEnableMemRed = n->bEnableMemRed;
  o->bEnableDenoise = n->bEnableDenoise;
  o->iLtrMarkPeriod = n->iLtrMarkPeriod;
  // This and the next field are already equal here, because a difference in either sends the
  // record to Rebuild.
  o->bIsLosslessLink = n->bIsLosslessLink;
  o->bEncInitiativeLTR = n->bEncInitiativeLTR;
  o->bEnableSSEI = n->bEnableSSEI;
  o->bEnableFrameCropping = n->bEnableFrameCropping;
  o->iLoopFilterDisableIdc = n->iLoopFilterDisableIdc;
  o->iLoopFilterAlphaC0Offset = n->iLoopFilterAlphaC0Offset;
  o->iLoopFilterBetaOffset = n->iLoopFilterBetaOffset;
  o->iRCMode = n->iRCMode;
  o->bRCFastConverge = n->bRCFastConverge;
  o->iQpFrameDiff = n->iQpFrameDiff;
  o->bSceneChangeT0 = n->bSceneChangeT0;
  o->iTargetBitrate = n->iTargetBitrate;
  o->iPaddingFlag = n->iPaddingFlag;
  o->bSccOpt = n->bSccOpt;
  o->iTLWIdx = n->iTLWIdx;
  o->iEncSpeedupIdx = n->iEncSpeedupIdx;
  o->bCalcPSNR = n->bCalcPSNR;
  o->iMeMethod = n->iMeMethod;
  o->bMdIntraFirst = n->bMdIntraFirst;
  o->iChromaQpOffset = n->iChromaQpOffset;
  o->bMeExtraCandidates = n->bMeExtraCandidates;
  o->bEnableSub8x8Partition = n->bEnableSub8x8Partition;
  o->bAltTemporalWeights = n->bAltTemporalWeights;
  o->bTlWeightShift100 = n->bTlWeightShift100;
  o->bTlWeightShift150 = n->bTlWeightShift150;
  o->bSkipDecimation = n->bSkipDecimation;
  o->iPresetIdx = n->iPresetIdx;
  // Runs over the full arrays, so that slots above the current layer count hold the new values
  // too.
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) {
    SLayerParamInternal& oi = o->sLayerInternals[d];
    const SLayerParamInternal& ni = n->sLayerInternals[d];
    SSpatialLayerSetting& ol = o->sSpatialLayers[d];
    const SSpatialLayerSetting& nl = n->sSpatialLayers[d];
    oi.fInputFrameRate = ni.fInputFrameRate;
    oi.fOutputFrameRate = ni.fOutputFrameRate;
    ol.iSpatialBitrate = nl.iSpatialBitrate;
    ol.iMaxSpatialBitrate = nl.iMaxSpatialBitrate;
    // Layers in use already match, as NeedsRebuild compares their profiles; the copy matters for
    // the remaining slots.
    ol.uiProfileIdc = nl.uiProfileIdc;
    ol.iDLayerQp = nl.iDLayerQp;
    oi.iTemporalResolution = ni.iTemporalResolution;
    oi.iDecompositionStages = ni.iDecompositionStages;
    oi.iHighestTemporalId = ni.iHighestTemporalId;
    std::memcpy(oi.uiCodingIdx2TemporalId, ni.uiCodingIdx2TemporalId,
                sizeof(oi.uiCodingIdx2TemporalId));
  }
  // Rate control starts again from the new rates and mode.
  return PikeRcInitLayers(ctx, o->iRCMode) != 0 ? 1 : 0;
}

// Carries what must outlive the context in local variables: log settings, IDR picture id,
// statistics and, where allowed, parameter set state. It then tears the context down, builds a new
// one from n and writes the values back. n must not be the running record itself, since it is
// still read after the teardown. Result 1 has two outcomes: if the allocation of the saved state
// fails, the old context is still intact; if the initialisation fails, the context has been torn
// down.
int32_t Rebuild(SPikeEncoderContext** ctx, SPikeSvcCodingParam* n) {
  SPikeEncoderContext* old = *ctx;
  // Copied by value, because the initialisation needs it after the old context is gone.
  const SLogContext log = old->sLogCtx;
  const int32_t old_strategy = old->pSvcParam->eSpsPpsIdStrategy;
  uint16_t idr_pic_id = 0;
  for (int32_t d = 0; d < old->pSvcParam->iSpatialLayerNum; ++d) {
    // The highest id among the old layers goes to all layers of the new context. Layers at 2 and 5
    // both continue from 5, so no layer's id falls back.
    idr_pic_id = std::max(idr_pic_id, old->pSvcParam->sLayerInternals[d].uiIdrPicId);
  }
  ::SEncoderStatistics statistics[MAX_SPATIAL_LAYER_NUM];
  // The counters and the times below describe the whole stream, so they must not start over with
  // the new context.
  std::memcpy(statistics, old->sEncoderStatistics, sizeof(statistics));
  const int64_t start_ts = old->iStatisticsStartTs;
  const int32_t interval = old->iStatisticsLogInterval;
  const int64_t last_log_ts = old->iLastStatisticsLogTs;

  // Saved ids make sense only if neither the old nor the new strategy uses constant ones.
  const bool keep_ids = old_strategy != CONSTANT_ID && n->eSpsPpsIdStrategy != CONSTANT_ID;
  std::unique_ptr<SParametersetSaved> saved;
  if (keep_ids) {
    saved.reset(new (std::nothrow) SParametersetSaved());
    // Must stay ahead of the teardown: returning here leaves the caller with a working encoder.
    if (saved == nullptr) return 1;
    old->pFuncList->pParametersetStrategy->SaveState(saved.get(), old);
  }
  // From here on old is dangling, and so is every pointer read from it; only the locals may be
  // used.
  PikeUninitEncoderExt(ctx);
  // A stricter condition than keep_ids: the initialisation receives the saved state only when both
  // strategies list parameter sets. In the other keep_ids cases the state comes back solely
  // through RestoreState at the end.
  const bool listing = IsListing(old_strategy) && IsListing(n->eSpsPpsIdStrategy);
  if (PikeInitEncoderExt(ctx, n, &log, listing ? saved.get() : nullptr) != 0) {
    // Clears away whatever the failed initialisation left in *ctx. The old context cannot be
    // brought back.
    PikeUninitEncoderExt(ctx);
    return 1;
  }
  SPikeEncoderContext* fresh = *ctx;
  for (SLayerParamInternal& layer : fresh->pSvcParam->sLayerInternals) {
    layer.uiIdrPicId = idr_pic_id;
  }
  // Has to follow the initialisation, so that the carried values replace the ones a new context
  // starts with.
  std::memcpy(fresh->sEncoderStatistics, statistics, sizeof(statistics));
  fresh->iStatisticsStartTs = start_ts;
  fresh->iStatisticsLogInterval = interval;
  fresh->iLastStatisticsLogTs = last_log_ts;
  // The strategy object now belongs to the new context, so the state can be handed over only after
  // it exists.
  if (keep_ids) fresh->pFuncList->pParametersetStrategy->RestoreState(saved.get());
  return 0;
}

}  // namespace

// Results are 0, the validation's own code, 2 for a changed usage type, and 1 for null arguments,
// a failed thread setup, a failed rebuild or a failed rate control setup. The running record is
// not assigned to here before the choice between the two paths.
int32_t PikeEncoderParamAdjust(SPikeEncoderContext** ctx, SPikeSvcCodingParam* param) {
  if (ctx == nullptr || *ctx == nullptr || param == nullptr) return 1;
  SPikeEncoderContext* c = *ctx;
  PikeLogContext* log = LogOf(&c->sLogCtx);
  // Validation and thread setup both receive param itself and come before the comparison, so
  // NeedsRebuild judges the record as they leave it.
  int32_t result = ParamValidationExt(log, param);
  if (result != 0) return result;
  int32_t max_slices = 1;
  int32_t cache_line = 16;
  uint32_t cpu_flags = 0;
  result = GetMultipleThreadIdc(&c->sLogCtx, param, &max_slices, &cache_line, &cpu_flags);
  if (result != 0) {
    PikeLog(log, kPikeLogError, "PikeEncoderParamAdjust(), GetMultipleThreadIdc failed return %d.",
            result);
    // The specific code appears only in the log; callers get a plain 1.
    return 1;
  }
  SPikeSvcCodingParam* old = c->pSvcParam;
  // Neither path is meant for this change: it is refused before the comparison, and AdjustInPlace
  // takes its reference limit from the old usage type.
  if (old->iUsageType != param->iUsageType) {
    PikeLog(log, kPikeLogError,
            "PikeEncoderParamAdjust(), does not expect in-middle change of iUsgaeType from %d to "
            "%d",
            old->iUsageType, param->iUsageType);
    return 2;
  }
  // The result is returned at once because c, old and log all refer to the context that a rebuild
  // destroys.
  if (NeedsRebuild(log, *old, *param)) return Rebuild(ctx, param);
  return AdjustInPlace(c, param);
}

// An unknown level is stored as 0 instead of being refused. layer must be a valid index into
// sSpatialLayers. Only the record changes; it takes effect through PikeEncoderParamAdjust.
void ApplyLevelSetting(PikeLogContext*, SPikeSvcCodingParam* param, int32_t layer, int32_t level) {
  param->sSpatialLayers[layer].uiLevelIdc = IsValidLevelIdc(level) ? level : 0;
}

void ApplyPresetSetting(PikeLogContext*, SPikeSvcCodingParam* p, int32_t preset) {
  // Choosing the current preset again does nothing, so single settings changed since then survive.
  if (preset == p->iPresetIdx) return;
  p->iPresetIdx = preset;
  const bool camera = p->iUsageType == CAMERA_VIDEO_REAL_TIME;
  // Not the opposite of camera: screen content without bSccOpt is neither, and with preset 2 it
  // gets the 8x8 transform and complexity mode 2 but the chroma offset -3.
  const bool scc_screen = p->iUsageType == SCREEN_CONTENT_REAL_TIME && p->bSccOpt;
  // Presets outside 0 to 2 are accepted and fall through to the plain value in each line below.
  // Preset 0 differs from them by the settings that depend on known.
  const bool known = preset >= 0 && preset <= 2;
  const bool p2 = preset == 2;
  const bool p12 = preset == 1 || p2;
  p->bEnableTransform8x8 = p2 && !scc_screen;
  p->iMeMethod = p2 ? 8 : 1;
  p->bMdIntraFirst = p2 ? 1 : 0;
  // NeedsRebuild compares this value, so switching between presets 1 and 2 asks for a new context
  // if validation leaves it unchanged.
  p->iSubPelRefine = p2 ? 4 : 1;
  p->iChromaQpOffset = p2 ? (camera ? -4 : -3) : 0;
  p->iMbTreeMode = p2 ? 1 : 0;
  p->bMeExtraCandidates = p12;
  p->bEnableSub8x8Partition = false;
  p->bAltTemporalWeights = false;
  // For camera content preset 0 sets only this flag, while presets 1 and 2 set the next one as
  // well.
  p->bTlWeightShift150 = known && camera;
  p->bTlWeightShift100 = p12 && camera;
  p->bSkipDecimation = p12 && camera;
  p->bLargeGom = known;
  p->bTrellis = p2;
  p->bEnableAdaptiveQuant = known;
  p->iLoopFilterBetaOffset = known && !camera ? -4 : 0;
  p->iComplexityMode = p12 && !scc_screen ? 2 : 0;
}

void ApplyReferenceNumSetting(PikeLogContext* log, SPikeSvcCodingParam* param, int32_t count) {
  const int32_t max_ref =
      param->iUsageType == SCREEN_CONTENT_REAL_TIME ? kMaxRefScreen : kMaxRefCamera;
  // An unsupported count is not clamped but turned into -1 with a warning. A count of 7 is kept
  // for screen content, whose limit is 8, and becomes -1 for camera content, whose limit is 6.
  if (count >= 1 && count <= max_ref) {
    param->iNumRefFrame = count;
    return;
  }
  param->iNumRefFrame = -1;
  PikeLog(log, kPikeLogWarning,
          "doesn't support the number of reference frame(%d) change to auto select mode", count);
}

void PikeEncoderApplyFrameRate(SPikeSvcCodingParam* param) {
  for (int32_t d = 0; d < param->iSpatialLayerNum; ++d) {
    SLayerParamInternal& layer = param->sLayerInternals[d];
    // A layer already running at the maximum rate keeps its own output rate.
    if (std::fabs(layer.fInputFrameRate - param->fMaxFrameRate) <= kRateEpsilon) continue;
    // A layer without an input rate yet takes the new rate as it is.
    float out = layer.fInputFrameRate > 0.0f
                    ? layer.fOutputFrameRate / layer.fInputFrameRate * param->fMaxFrameRate
                    : param->fMaxFrameRate;
    // Scaling keeps the layer's share of the input rate, but not below 6 frames per second. With
    // input 30 and output 15, a new maximum of 20 gives 10; a maximum of 10 would give 5, so the
    // layer gets the full 10.
    if (out < 6.0f) out = param->fMaxFrameRate;
    // Must come after the ratio above, which still needs the old input rate.
    layer.fInputFrameRate = param->fMaxFrameRate;
    layer.fOutputFrameRate = out;
    param->sSpatialLayers[d].fFrameRate = out;
  }
}

int32_t PikeEncoderApplyBitRate(PikeLogContext* log, SPikeSvcCodingParam* param, int32_t layer) {
  // For a single layer its rate must already be in the record; it is only checked here. Any index
  // outside the array selects the split of iTargetBitrate over all layers.
  if (layer >= 0 && layer < MAX_SPATIAL_LAYER_NUM) {
    return CheckLayerBitrateAndLevel(log, &param->sSpatialLayers[layer], layer);
  }
  const int32_t layers = std::clamp(param->iSpatialLayerNum, 1, MAX_SPATIAL_LAYER_NUM);
  // Summed in 64 bits, since several 32-bit rates can exceed the int32_t range. The sum must be
  // complete before the next loop starts to overwrite the rates.
  int64_t sum = 0;
  for (int32_t d = 0; d < layers; ++d) sum += param->sSpatialLayers[d].iSpatialBitrate;
  for (int32_t d = 0; d < layers; ++d) {
    SSpatialLayerSetting& l = param->sSpatialLayers[d];
    // Layers without a rate share the target equally: a zero sum would divide by zero.
    const float share = sum > 0 ? static_cast<float>(l.iSpatialBitrate) / static_cast<float>(sum)
                                : 1.0f / static_cast<float>(layers);
    // Keeps the old proportions: rates of 300000 and 900000 with a target of 2000000 become 500000
    // and 1500000. The cast drops fractions, so the parts can miss the target slightly.
    l.iSpatialBitrate = static_cast<int32_t>(static_cast<float>(param->iTargetBitrate) * share);
    // Layers handled before a failing one keep their new rates.
    if (CheckLayerBitrateAndLevel(log, &l, d) != 0) return ENC_RETURN_UNSUPPORTED_PARA;
  }
  return 0;
}

int32_t PikeEncoderApplyBitVaryRang(PikeLogContext* log, SPikeSvcCodingParam* param,
                                    int32_t percentage) {
  for (int32_t d = 0; d < param->iSpatialLayerNum; ++d) {
    SSpatialLayerSetting& l = param->sSpatialLayers[d];
    // The division by 100.0 keeps the fraction. A rate of 1000000 and 50 percent give a limit of
    // 1500000: a maximum of 2000000 drops to that, while a maximum of 1200000 stays, because the
    // limit can only lower it.
    const double limit = static_cast<double>(l.iSpatialBitrate) * (percentage / 100.0 + 1.0);
    l.iMaxSpatialBitrate =
        static_cast<int32_t>(std::min<double>(l.iMaxSpatialBitrate, std::min(limit, 2147483647.0)));
    if (CheckLayerBitrateAndLevel(log, &l, d) != 0) return ENC_RETURN_UNSUPPORTED_PARA;
    PikeLog(log, kPikeLogInfo,
            "PikeEncoderApplyBitVaryRang:UpdateMaxBitrate layerId= %d,iMaxSpatialBitrate = %d", d,
            l.iMaxSpatialBitrate);
  }
  return 0;
}

int32_t ApplyLtrSetting(PikeLogContext* log, SPikeEncoderContext** ctx, bool enable,
                        int32_t count) {
  if (ctx == nullptr || *ctx == nullptr) return 1;
  // Works on a copy because a rebuild destroys the running record while the new one is still being
  // read.
  SPikeSvcCodingParam copy = *(*ctx)->pSvcParam;
  copy.bEnableLongTermReference = enable;
  copy.iLTRRefNum = count;
  // The GOP length in frames: 1, 2, 4 or 8 for one to four temporal layers. The clamp keeps the
  // shift valid.
  const int32_t g = 1 << (std::clamp(copy.iTemporalLayerNum, 1, MAX_TEMPORAL_LAYER_NUM) - 1);
  int32_t n = 0;
  int32_t need = 0;
  if (copy.iUsageType == SCREEN_CONTENT_REAL_TIME) {
    if (enable && copy.bIsLosslessLink) {
      n = 4;
      int32_t bits = 0;
      // Counts the binary digits of g. For g = 8 that is 4, so need is 4 / 2 + 4 = 6; for g = 1 it
      // is 1, and the lower bound of 1 gives 5.
      for (int32_t v = g; v > 0; v >>= 1) ++bits;
      need = std::max(1, bits / 2) + 4;
    } else if (enable) {
      n = 2;
      // Half the GOP plus the two long-term references: 4 for g = 4, 6 for g = 8, and 3 for
      // shorter GOPs.
      need = std::min(g > 3 ? g / 2 + 2 : 3, kMaxRefCamera);
    } else {
      need = std::max(1, g / 2);
    }
  } else {
    n = enable ? 2 : 0;
    // With long-term references g = 8 needs 6 and g = 1 needs 3; without them the results are 4
    // and 1.
    need = g > 3 ? g / 2 + n : n + 1;
    need = std::min(need, kMaxRefCamera);
    if (need == 0) need = 1;
  }
  // The number derived from the content type and mode replaces the requested count.
  copy.iLTRRefNum = n;
  if (need > copy.iMaxNumRefFrame) {
    PikeLog(log, kPikeLogWarning,
            " CPikeH264SVCEncoder::SetOption LTR flag = %d and number = %d: Required number of "
            "reference increased to %d and iMaxNumRefFrame is adjusted (from %d)",
            enable, n, need, copy.iMaxNumRefFrame);
    // Raising this makes NeedsRebuild ask for a new context, as more reference pictures must be
    // allocated.
    copy.iMaxNumRefFrame = need;
  }
  // Counts are only raised here, so switching long-term references off leaves an earlier, larger
  // number in place.
  if (copy.iNumRefFrame < need) {
    PikeLog(log, kPikeLogWarning,
            " CPikeH264SVCEncoder::SetOption LTR flag = %d and number = %d, Required number of "
            "reference increased from Old = %d to New = %d because of LTR setting",
            enable, n, copy.iNumRefFrame, need);
    copy.iNumRefFrame = need;
  }
  PikeLog(log, kPikeLogInfo, "CPikeH264SVCEncoder::SetOption enable LTR = %d,ltrnum = %d", enable,
          n);
  return PikeEncoderParamAdjust(ctx, &copy);
}

// Encodes nothing itself: it resets the counters and sets a flag on each chosen layer.
int32_t ForceCodingIDR(SPikeEncoderContext* ctx, int32_t did) {
  if (ctx == nullptr) return 1;
  SPikeSvcCodingParam* param = ctx->pSvcParam;
  PikeLogContext* log = LogOf(&ctx->sLogCtx);
  const int32_t layers = std::clamp(param->iSpatialLayerNum, 1, MAX_SPATIAL_LAYER_NUM);
  auto reset = [&](int32_t d) {
    SLayerParamInternal& layer = param->sLayerInternals[d];
    layer.iCodingIndex = 0;
    layer.iPFramesSinceIdr = 0;
    layer.iFrameNum = 0;
    layer.iPoc = 0;
    layer.bEncCurFrmAsIdrFlag = true;
    // An IDR picture drops all earlier references, so a pending recovery request has no purpose
    // any more.
    if (ctx->pLtr != nullptr) ctx->pLtr[d].bRecoveryRequested = false;
  };
  // A single layer can restart alone only in simulcast, where each layer is an independent stream.
  // Otherwise, or with an index out of range such as -1, all layers restart.
  if (param->bSimulcastAVC && did >= 0 && did < layers) {
    reset(did);
    ++ctx->sEncoderStatistics[did].uIDRReqNum;
    PikeLog(log, kPikeLogInfo, "ForceCodingIDR(iDid %d)at InputFrameCount=%d\n", did,
            ctx->sEncoderStatistics[did].uiInputFrameCount);
  } else {
    for (int32_t d = 0; d < layers; ++d) reset(d);
    // The requests of all layers are booked on entry 0: three layers add 3 there and nothing to
    // the other entries.
    ctx->sEncoderStatistics[0].uIDRReqNum += layers;
    PikeLog(log, kPikeLogInfo, "ForceCodingIDR(iDid 0-%d)at InputFrameCount=%d\n", layers - 1,
            ctx->sEncoderStatistics[0].uiInputFrameCount);
  }
  // Kept once per context, so even a restart of one simulcast layer clears it for all.
  ctx->bMaxBrWindowStarted = false;
  return 0;
}

}  // namespace PikeEnc
